// End to end: write_atomic, remove and rename through the built helper.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <seccomp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/sha256.h"
#include "helper_process.h"

namespace zenlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HelperProcess;
using testing::bind_root_request;

// The largest byte count a write accepts, matching the limit named in the error messages.
constexpr std::size_t kLimit = 5242880;

// failed and success build answers without an id, for comparing with outcome().
json failed(const std::string& code, const std::string& message) {
    return {{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}
json success(const json& result) { return {{"ok", true}, {"result", result}}; }
// A successful write echoes the content as base64 and gives the hex SHA-256 of the content as its
// revision.
json written(const std::string& bytes) {
    return success({{"bytes", base64_encode(bytes)}, {"revision", sha256_hex(bytes)}});
}
// The answer without its id, for comparing with the tables.
json outcome(json answer) {
    if (answer.is_object()) answer.erase("id");
    return answer;
}

// Uses lstat, so links are not followed. On failure only st_ino is set to 0 and the rest stays
// zeroed.
struct stat lstat_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) st.st_ino = 0;
    return st;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every ".zenlow-write-" entry anywhere below `directory`.
std::vector<std::string> write_temporaries(const std::string& directory) {
    std::vector<std::string> found;
    // The iterator does not follow directory symlinks, so only real entries below the directory
    // are searched.
    for (auto it = fs::recursive_directory_iterator(directory); it != fs::recursive_directory_iterator(); ++it)
        if (it->path().filename().string().rfind(".zenlow-write-", 0) == 0) found.push_back(it->path());
    return found;
}

// A bound workspace (and a sibling directory outside it) under /var/tmp,
// served by one helper that runs with umask 022.
class WriteOps : public ::testing::Test {
protected:
    // ws is the bound root and outside is its sibling, so "../outside" from ws reaches files
    // beyond the root.
    WriteOps() {
        char pattern[] = "/var/tmp/zenlow-write-ops.XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        base_ = pattern;
        dir_ = base_ + "/ws";
        outside_ = base_ + "/outside";
        fs::create_directories(dir_);
        fs::create_directories(outside_);
    }
    ~WriteOps() override { fs::remove_all(base_); }

    void SetUp() override { start_helper(); }

    // The umask is set before the helper process starts so new files get a known mode. When this
    // runs on another thread, the helper also gets that thread's filters.
    void start_helper() {
        ::umask(022);
        helper_ = std::make_unique<HelperProcess>();
        const json answer = helper_->request(bind_root_request("bind", dir_));
        ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
        root_ = answer["result"]["root_handle"];
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // The ofstream temporary is closed at the end of its statement. chmod then sets the exact
    // mode, whatever the umask.
    void write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
        fs::create_directories(fs::path(path(name)).parent_path());
        std::ofstream(path(name), std::ios::binary) << bytes;
        ::chmod(path(name).c_str(), mode);
    }

    json write_request(const std::string& id, const std::string& name, const std::string& base64,
                       const std::optional<std::string>& expected = std::nullopt) const {
        json request = {{"op", "write_atomic"}, {"id", id}, {"root_handle", root_}, {"path", name}, {"bytes", base64}};
        // expected_revision is always sent, as null when no revision is expected.
        request["expected_revision"] = expected ? json(*expected) : json(nullptr);
        return request;
    }
    json write_atomic(const std::string& name, const std::string& bytes,
                      const std::optional<std::string>& expected = std::nullopt) {
        // Every write uses the id "w". outcome() strips the id, so the answer can be compared with
        // the helper-built tables.
        return outcome(helper_->request(write_request("w", name, base64_encode(bytes), expected)));
    }
    json remove(const std::string& name, const std::string& kind) {
        return outcome(helper_->request(
            {{"op", "remove"}, {"id", "rm"}, {"root_handle", root_}, {"path", name}, {"kind", kind}}));
    }
    // Kept apart from rename() so the concurrency test can send requests with distinct ids.
    json rename_request(const std::string& id, const std::string& from, const std::string& to) const {
        return {{"op", "rename"}, {"id", id}, {"root_handle", root_}, {"from", from}, {"to", to}};
    }
    json rename(const std::string& from, const std::string& to) {
        return outcome(helper_->request(rename_request("mv", from, to)));
    }

    std::string base_, dir_, outside_;
    std::unique_ptr<HelperProcess> helper_;
    std::string root_;
};

TEST_F(WriteOps, CreatesWithMissingParentsAndAnswersTheWrittenContent) {
    // The base64 content decodes to the "hello" that read_text then checks. The missing parents d
    // and e are created on the way.
    EXPECT_EQ(outcome(helper_->request(write_request("w", "d/e/new.txt", "aGVsbG8="))),
              success({{"bytes", "aGVsbG8="},
                       {"revision", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}}));
    EXPECT_EQ(read_text(path("d/e/new.txt")), "hello");
    // A new file ends up with mode 0644 under the umask 022 set in start_helper.
    EXPECT_EQ(lstat_of(path("d/e/new.txt")).st_mode & 07777, 0644u);
    // Empty content still creates a regular file and gets a revision.
    EXPECT_EQ(outcome(helper_->request(write_request("w", "empty", ""))),
              success({{"bytes", ""},
                       {"revision", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}));
    EXPECT_TRUE(fs::is_regular_file(path("empty")));
    EXPECT_TRUE(write_temporaries(dir_).empty());
}

TEST_F(WriteOps, ReplacesOnlyTheExpectedRevisionAndKeepsTheMode) {
    write("f", "hello", 0755);
    const ino_t before = lstat_of(path("f")).st_ino;
    std::string upper = sha256_hex("hello");
    // Builds the correct digest in uppercase hex.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const json changed = failed("CONFLICT", "revision conflict: the file changed before commit");
    const struct {
        const char* name;
        std::optional<std::string> expected;
        json answer;
    } cases[] = {
        {"no expectation", std::nullopt, changed},
        {"uppercase", upper, changed},
        {"stale", sha256_hex("hell"), changed},
        {"current", sha256_hex("hello"), written("new")},
    };
    // Runs in order: the three refusals leave "hello" in place, so the last case's revision still
    // matches. Writing to an existing file with no expectation is a conflict, and an uppercase
    // digest does not match.
    for (const auto& c : cases) EXPECT_EQ(write_atomic("f", "new", c.expected), c.answer) << c.name;
    EXPECT_EQ(read_text(path("f")), "new");
    // The replacement keeps the old mode 0755 although it has a new inode.
    EXPECT_EQ(lstat_of(path("f")).st_mode & 07777, 0755u);
    EXPECT_NE(lstat_of(path("f")).st_ino, before);
    // Expecting any revision of a file that does not exist is a conflict, and nothing is created.
    EXPECT_EQ(write_atomic("missing", "x", sha256_hex("")),
              failed("CONFLICT", "revision conflict: the file no longer exists"));
    EXPECT_FALSE(fs::exists(path("missing")));
    EXPECT_TRUE(write_temporaries(dir_).empty());
}

TEST_F(WriteOps, SizeLimitsOfNewAndCurrentContent) {
    const std::string largest(kLimit, 'a');
    // Content of exactly kLimit bytes is accepted.
    EXPECT_EQ(write_atomic("largest", largest), written(largest));
    EXPECT_EQ(fs::file_size(path("largest")), kLimit);
    // Refused before the lock and the path: the parent is not even created.
    EXPECT_EQ(write_atomic("nodir/big", largest + "b"),
              failed("FILE_TOO_LARGE", "file exceeds the 5242880-byte limit"));
    EXPECT_FALSE(fs::exists(path("nodir")));
    write("big", largest + "b");
    // Even with the matching revision, a current file over the limit cannot be replaced, and it
    // stays untouched.
    EXPECT_EQ(write_atomic("big", "small", sha256_hex(largest + "b")),
              failed("CONFLICT", "revision conflict: the current file exceeds the write limit"));
    EXPECT_EQ(fs::file_size(path("big")), kLimit + 1);
    EXPECT_TRUE(write_temporaries(dir_).empty());
}

TEST_F(WriteOps, RefusalsLeaveTargetsAndNoTemporaries) {
    write("f.txt", "hello");
    write("real.txt", "real");
    fs::create_symlink("real.txt", path("link.txt"));
    fs::create_directories(path("dir"));
    write("shared.txt", "shared");
    ASSERT_EQ(::link(path("shared.txt").c_str(), (outside_ + "/second-name").c_str()), 0);
    const struct {
        const char* name;
        std::string target;
        std::string base64;
        std::optional<std::string> expected;
        json answer;
    } cases[] = {
        {"symbolic link", "link.txt", "eA==", sha256_hex("real"),
         failed("LINK_REFUSED", "symbolic links and junctions are not available")},
        {"directory", "dir", "eA==", std::nullopt, failed("NOT_A_FILE", "requested path is not a regular file")},
        {"second hard link outside", "shared.txt", "eA==", sha256_hex("shared"),
         failed("LINK_REFUSED", "files with multiple hard links are not available")},
        {"protected", ".git/x", "eA==", std::nullopt, failed("PROTECTED_PATH", "Git object database paths are protected")},
        {"file as directory", "f.txt/x", "eA==", std::nullopt,
         failed("NOT_A_DIRECTORY", "path component is not a directory")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(helper_->request(write_request("w", c.target, c.base64, c.expected))), c.answer) << c.name;
    }
    // "!!!!" is not valid base64. Only the message prefix is fixed, so only that is checked.
    const json invalid = helper_->request(write_request("w", "new", "!!!!"));
    EXPECT_EQ(invalid["error"]["code"], "INTERNAL");
    EXPECT_EQ(invalid["error"]["message"].get<std::string>().rfind("invalid write bytes: ", 0), 0u) << invalid;
    EXPECT_FALSE(fs::exists(path("new")));
    EXPECT_TRUE(fs::is_symlink(path("link.txt")));
    EXPECT_EQ(read_text(path("real.txt")), "real");
    EXPECT_EQ(read_text(path("shared.txt")), "shared");
    EXPECT_FALSE(fs::exists(path(".git")));
    // Searching base_ also covers the sibling directory outside the root.
    EXPECT_TRUE(write_temporaries(base_).empty());
}

TEST_F(WriteOps, ConcurrentCreatesOfOnePathHaveOneWinner) {
    // All eight creates are sent before any answer is read, so the helper may handle them
    // together. None expects a revision, so each is a create.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(helper_->send(write_request("w" + std::to_string(i), "race", base64_encode("writer " + std::to_string(i)))));
    int winners = 0;
    std::string winner;
    for (int i = 0; i < 8; ++i) {
        const json answer = helper_->wait_for("w" + std::to_string(i));
        if (answer.value("ok", false)) {
            ++winners;
            winner = "writer " + std::to_string(i);
            continue;
        }
        const std::string message = answer["error"]["message"];
        EXPECT_EQ(answer["error"]["code"], "CONFLICT");
        // A loser either finds the file already there when it creates, or finds it changed when it
        // commits.
        EXPECT_TRUE(message == "revision conflict: a file appeared before create" ||
                    message == "revision conflict: the file changed before commit")
            << message;
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(read_text(path("race")), winner);
    EXPECT_TRUE(write_temporaries(dir_).empty());
}

// Installs, on the calling thread only, a filter that makes hard links fail
// as on a file system without them; a helper started from this thread keeps it.
bool refuse_hard_links() {
    // Allows every system call except link and linkat, which fail with EPERM.
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) return false;
    const bool ok = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(linkat), 0) == 0 &&
                    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(link), 0) == 0 && seccomp_load(ctx) == 0;
    // Releasing the context keeps a filter that is already loaded.
    seccomp_release(ctx);
    return ok;
}

TEST_F(WriteOps, CreatesWithoutHardLinksThroughARenameThatReplacesNothing) {
    // The old helper is stopped so the new one can be started from the filtered thread.
    helper_.reset();
    write("d/probe", "");
    bool filtered = false;
    std::thread([&] {
        // The filter holds for this thread: a hard link made here fails as it will in the helper.
        filtered = refuse_hard_links() && ::link(path("d/probe").c_str(), path("never").c_str()) != 0 && errno == EPERM;
        if (filtered) start_helper();
    }).join();
    ASSERT_TRUE(filtered);
    ASSERT_TRUE(helper_);
    // Creating a file still succeeds and returns the written content while links are refused.
    EXPECT_EQ(write_atomic("d/created", "made by rename"), written("made by rename"));
    EXPECT_EQ(read_text(path("d/created")), "made by rename");
    // Without an expected revision, writing to the now existing file is a conflict.
    EXPECT_EQ(write_atomic("d/created", "again"), failed("CONFLICT", "revision conflict: the file changed before commit"));
    EXPECT_TRUE(write_temporaries(dir_).empty());
}

TEST_F(WriteOps, RemoveRefusals) {
    write("f", "x");
    fs::create_directories(path("dir"));
    fs::create_symlink("f", path("link"));
    fs::create_directory_symlink("dir", path("dirlink"));
    write("shared", "s");
    ASSERT_EQ(::link(path("shared").c_str(), (outside_ + "/shared").c_str()), 0);
    // The kind must be exactly "file" or "directory". "File", "dir" and the empty string are
    // rejected.
    const json kind = failed("INTERNAL", "invalid workspace entry kind");
    const json links = failed("LINK_REFUSED", "symbolic links and junctions are not available");
    const struct {
        const char* path;
        const char* kind;
        json answer;
    } cases[] = {
        {"f", "File", kind},
        {"dir", "dir", kind},
        {"f", "", kind},
        {"missing", "file", failed("NOT_FOUND", "could not inspect entry: No such file or directory (os error 2)")},
        {"missing", "directory", failed("NOT_FOUND", "could not inspect entry: No such file or directory (os error 2)")},
        {"dir", "file", failed("NOT_A_FILE", "requested path is not a regular file")},
        {"f", "directory", failed("NOT_A_DIRECTORY", "requested path is not a directory")},
        {"link", "file", links},
        {"link", "directory", links},
        {"dirlink", "file", links},
        {"dirlink", "directory", links},
        {"shared", "file", failed("LINK_REFUSED", "files with multiple hard links are not available")},
        {"nodir/x", "file", failed("NOT_FOUND", "could not inspect directory: not found")},
        {".git", "directory", failed("PROTECTED_PATH", "Git object database paths are protected")},
    };
    for (const auto& c : cases) EXPECT_EQ(remove(c.path, c.kind), c.answer) << c.path << " as " << c.kind;
    // symlink_status counts the links themselves, so each refused entry must still exist.
    for (const char* name : {"f", "dir", "link", "dirlink", "shared"}) EXPECT_TRUE(fs::exists(fs::symlink_status(path(name)))) << name;
}

TEST_F(WriteOps, RemovesFilesAndWholeTreesWithoutFollowingLinks) {
    write("f", "x");
    EXPECT_EQ(remove("f", "file"), success(json::object()));
    EXPECT_FALSE(fs::exists(path("f")));

    write("../outside/outside.txt", "kept");
    fs::create_directories(outside_ + "/target-dir");
    write("../outside/target-dir/inner", "kept");
    write("d/f", "1");
    write("d/sub/g", "2");
    // The links inside d point outside the root and to /etc. Removing d must delete the links and
    // leave their targets.
    fs::create_symlink("../../outside/outside.txt", path("d/l"));
    fs::create_directory_symlink("/etc", path("d/ld"));
    fs::create_directory_symlink(outside_ + "/target-dir", path("d/sub/out"));
    ASSERT_EQ(::mkfifo(path("d/sub/fifo").c_str(), 0644), 0);
    EXPECT_EQ(remove("d", "directory"), success(json::object()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("d"))));
    EXPECT_EQ(read_text(outside_ + "/outside.txt"), "kept");
    EXPECT_EQ(read_text(outside_ + "/target-dir/inner"), "kept");
    EXPECT_TRUE(fs::exists("/etc/passwd"));

    // 2000 levels: deeper than any path the kernel resolves at once.
    fs::create_directories(path("deep"));
    // Each level is made and opened relative to its parent's descriptor, so no long path is ever
    // resolved.
    int current = ::open(path("deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 2000 && current >= 0; ++i) {
        ASSERT_EQ(::mkdirat(current, "level", 0755), 0);
        const int next = ::openat(current, "level", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(current);
        current = next;
    }
    ASSERT_GE(current, 0);
    ::close(current);
    EXPECT_EQ(remove("deep", "directory"), success(json::object()));
    EXPECT_FALSE(fs::exists(path("deep")));
}

TEST_F(WriteOps, RenameRefusals) {
    write("a", "a");
    write("b", "b");
    fs::create_symlink("a", path("s"));
    const struct {
        const char* from;
        const char* to;
        json answer;
    } cases[] = {
        {"./a", "a", failed("INTERNAL", "destination is the same as the source")},
        {"a", "./a", failed("INTERNAL", "destination is the same as the source")},
        {"a", "a/b", failed("INTERNAL", "cannot move an entry inside itself")},
        {"a", "b", failed("CONFLICT", "destination already exists: b")},
        {"a", "./b", failed("CONFLICT", "destination already exists: b")},
        {"a", "nodir/b", failed("NOT_FOUND", "could not inspect directory: not found")},
        {"s", "t", failed("LINK_REFUSED", "symbolic links and junctions are not available")},
        {"m", "t", failed("NOT_FOUND", "could not inspect entry: No such file or directory (os error 2)")},
        {"a", ".git", failed("PROTECTED_PATH", "Git object database paths are protected")},
    };
    for (const auto& c : cases) EXPECT_EQ(rename(c.from, c.to), c.answer) << c.from << " -> " << c.to;
    EXPECT_EQ(read_text(path("a")), "a");
    EXPECT_EQ(read_text(path("b")), "b");
    EXPECT_TRUE(fs::is_symlink(path("s")));
    EXPECT_FALSE(fs::exists(path("nodir")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("t"))));
}

TEST_F(WriteOps, RenameMovesEveryKindButLinks) {
    write("a", "a");
    EXPECT_EQ(rename("a", "ab"), success(json::object()));
    EXPECT_EQ(read_text(path("ab")), "a");

    write("tree/sub/file", "inside");
    fs::create_directories(path("to"));
    EXPECT_EQ(rename("tree", "to/tree"), success(json::object()));
    EXPECT_EQ(read_text(path("to/tree/sub/file")), "inside");
    EXPECT_FALSE(fs::exists(path("tree")));

    write("linked", "l");
    ASSERT_EQ(::link(path("linked").c_str(), (outside_ + "/linked").c_str()), 0);
    // Unlike write and remove, rename moves a file with several hard links. The link count of 2
    // shows it was moved, not copied.
    EXPECT_EQ(rename("linked", "to/linked"), success(json::object()));
    EXPECT_EQ(lstat_of(path("to/linked")).st_nlink, 2u);

    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    // A FIFO moves too, and it keeps its type.
    EXPECT_EQ(rename("fifo", "to/fifo"), success(json::object()));
    EXPECT_TRUE(S_ISFIFO(lstat_of(path("to/fifo")).st_mode));
}

TEST_F(WriteOps, ConcurrentRenamesOntoOneNameHaveOneWinner) {
    for (int i = 0; i < 8; ++i) write("src" + std::to_string(i), std::to_string(i));
    // All eight renames onto "t" are sent before any answer is read.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(helper_->send(rename_request("m" + std::to_string(i), "src" + std::to_string(i), "t")));
    int winners = 0;
    for (int i = 0; i < 8; ++i) {
        const json answer = outcome(helper_->wait_for("m" + std::to_string(i)));
        if (answer.value("ok", false)) {
            ++winners;
            // Only the winner's source is gone. Each loser keeps its source and gets a conflict
            // naming t.
            EXPECT_FALSE(fs::exists(path("src" + std::to_string(i))));
        } else {
            EXPECT_EQ(answer, failed("CONFLICT", "destination already exists: t"));
            EXPECT_TRUE(fs::exists(path("src" + std::to_string(i))));
        }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_TRUE(fs::exists(path("t")));
}

}  // namespace
}  // namespace zenlow
