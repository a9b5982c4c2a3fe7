/*
 * Tests the artifact store, whose calls all resolve paths against a directory descriptor opened on
 * a TempTree. Inspection hashes a regular file, optionally with a prefix. Chunk reads return a
 * base64 window checked against a revision. Chunk writes store a bounded chunk and never replace
 * one, and publication concatenates a recipe of stored chunks into a new file. Failures are
 * compared as the code and message the application derives, and race hooks inject changes at fixed
 * points to show that refused writes leave neither a target nor a temporary behind.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "temp_tree.h"
#include "workspace/artifact/chunks.h"
#include "workspace/artifact/inspect.h"
#include "workspace/artifact/publish.h"
#include "workspace/error_codes.h"
#include "workspace/race_hook.h"
#include "workspace/write_lock.h"

namespace zenlow {
namespace {

using testing::TempTree;

constexpr const char* kTenDigest = "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882";
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A failure as the application sees it: the code derived from the message.
struct Failure {
    std::string code;
    std::string message;
    bool operator==(const Failure&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Failure& f) { return out << f.code << " \"" << f.message << "\""; }

// A success is folded into the same shape with code OK and the dumped JSON, so an unexpected
// success shows its answer in the test output.
Failure failure_of(const MessageResult<nlohmann::json>& outcome) {
    if (outcome) return {"OK", outcome->dump()};
    return {std::string(error_code_name(error_code_for(outcome.error()))), outcome.error()};
}

class ArtifactStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Every store call resolves paths against this descriptor, not against the tree's absolute
        // path.
        root_.reset(::open(tree_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root_);
        // A fixed umask keeps modes independent of the environment; since 022 alone would leave a
        // 0644 file as it is, the 0600 checks below show the store sets the mode itself.
        old_umask_ = ::umask(022);
    }
    void TearDown() override { ::umask(old_umask_); }

    int root() const { return root_.get(); }

    MessageResult<nlohmann::json> inspect(const std::string& path, std::optional<std::uint64_t> prefix = std::nullopt) {
        return inspect_artifact(root(), path, prefix, never_cancelled());
    }
    MessageResult<nlohmann::json> chunk_read(const std::string& path, const std::string& revision, std::uint64_t offset,
                                             std::uint64_t count) {
        return read_artifact_chunk(root(), path, revision, offset, count, never_cancelled());
    }
    MessageResult<nlohmann::json> chunk_write(const std::string& path, const std::string& content) {
        // Content is base64-encoded here; tests needing raw text, such as invalid or over-long
        // input, call write_artifact_chunk directly.
        return write_artifact_chunk(root(), path, base64_encode(content), never_cancelled());
    }
    MessageResult<nlohmann::json> publish(const std::vector<ArtifactPart>& parts, const std::string& target,
                                          std::uint64_t size, const std::string& digest,
                                          const CancelPredicate& cancel = never_cancelled()) {
        return publish_artifact(root(), parts, target, size, digest, cancel);
    }

    std::string content(const std::string& name) const {
        std::ifstream in(tree_ / name, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    bool exists(const std::string& name) const {
        struct stat st;
        return ::lstat((tree_ / name).c_str(), &st) == 0;
    }
    struct stat look(const std::string& name) const {
        struct stat st {};
        EXPECT_EQ(::lstat((tree_ / name).c_str(), &st), 0) << name;
        return st;
    }
    // Names in a directory that look like the store's temporaries.
    std::vector<std::string> temporaries(const std::string& directory) const {
        std::vector<std::string> found;
        DIR* dir = ::opendir((tree_ / directory).c_str());
        if (!dir) return found;
        while (dirent* entry = ::readdir(dir)) {
            if (std::string(entry->d_name).starts_with(".zenlow-artifact-")) found.push_back(entry->d_name);
        }
        ::closedir(dir);
        return found;
    }

    TempTree tree_;
    UniqueFd root_;
    mode_t old_umask_ = 0;
};

// Without a prefix both prefix fields are null, and the revision equals the content digest.
nlohmann::json artifact_object(std::uint64_t size, const std::string& digest) {
    return {{"prefix_sha256", nullptr}, {"prefix_size", nullptr}, {"revision", digest}, {"sha256", digest},
            {"size", size}};
}

TEST_F(ArtifactStore, InspectWithAndWithoutPrefix) {
    tree_.write("a.bin", "0123456789");
    EXPECT_EQ(*inspect("a.bin"), artifact_object(10, kTenDigest));
    // The dump pins the serialized form: keys in alphabetical order and nulls written out.
    EXPECT_EQ(inspect("a.bin")->dump(),
              std::string(R"({"prefix_sha256":null,"prefix_size":null,"revision":")") + kTenDigest +
                  R"(","sha256":")" + kTenDigest + R"(","size":10})");

    const struct {
        std::uint64_t prefix;
        const char* digest;
    } prefixes[] = {
        {10, kTenDigest},
        {0, kEmptyDigest},
        {4, "1be2e452b46d7a0d9656bbb1f768e8248eba1b75baed65f5d99eafa948899a6a"},
    };
    // A prefix of the whole size gives the full digest, a prefix of zero gives the empty digest,
    // and sha256 always covers the whole file.
    for (const auto& row : prefixes) {
        auto answer = inspect("a.bin", row.prefix);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["prefix_size"], row.prefix);
        EXPECT_EQ((*answer)["prefix_sha256"], row.digest) << row.prefix;
        EXPECT_EQ((*answer)["sha256"], kTenDigest);
    }
    // A prefix of 11 is one past the ten-byte size and is refused.
    EXPECT_EQ(failure_of(inspect("a.bin", 11)),
              (Failure{"INVALID_ARGUMENTS", "requested prefix or offset is beyond the artifact size"}));
}

TEST_F(ArtifactStore, ChunkWindows) {
    tree_.write("a.bin", "0123456789");
    // Each row asks for 4 bytes: from offset 8 only two remain, so next_offset is 10 and eof is
    // set; at offset 10, equal to the size, the window is empty but still valid.
    const struct {
        std::uint64_t offset;
        const char* bytes;
        std::uint64_t next_offset;
        bool eof;
    } windows[] = {
        {0, "MDEyMw==", 4, false},
        {8, "ODk=", 10, true},
        {10, "", 10, true},
    };
    for (const auto& row : windows) {
        auto answer = chunk_read("a.bin", kTenDigest, row.offset, 4);
        ASSERT_TRUE(answer) << answer.error();
        const nlohmann::json expected = {{"bytes", row.bytes},       {"eof", row.eof},  {"next_offset", row.next_offset},
                                         {"revision", kTenDigest}, {"size", 10}};
        EXPECT_EQ(*answer, expected) << row.offset;
    }
    // Offset 11 is past the end, unlike offset 10, which equals the size.
    EXPECT_EQ(failure_of(chunk_read("a.bin", kTenDigest, 11, 4)),
              (Failure{"INVALID_ARGUMENTS", "requested offset is beyond the artifact size"}));

    const Failure bad_count{"INVALID_ARGUMENTS", "artifact chunk count must be positive and bounded to 262144 bytes"};
    EXPECT_EQ(failure_of(chunk_read("a.bin", kTenDigest, 0, 0)), bad_count);
    EXPECT_EQ(failure_of(chunk_read("a.bin", kTenDigest, 0, 262145)), bad_count);
    // The largest count is accepted and clamped to the file: from offset 2 only the eight
    // remaining bytes come back.
    auto largest = chunk_read("a.bin", kTenDigest, 2, 262144);
    ASSERT_TRUE(largest) << largest.error();
    EXPECT_EQ((*largest)["bytes"], base64_encode("23456789"));

    // A count reaching past the largest offset saturates instead of wrapping.
    auto far = chunk_read("a.bin", kTenDigest, 9, 262144);
    ASSERT_TRUE(far);
    EXPECT_EQ((*far)["bytes"], base64_encode("9"));

    // An empty file read at offset 0 answers with no bytes, next_offset 0 and eof.
    tree_.write("empty", "");
    auto empty = chunk_read("empty", kEmptyDigest, 0, 1);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ((*empty)["bytes"], "");
    EXPECT_EQ((*empty)["next_offset"], 0);
    EXPECT_EQ((*empty)["eof"], true);
}

TEST_F(ArtifactStore, ChunkReadChecksTheRevisionBeforeTheOffset) {
    tree_.write("a.bin", "0123456789");
    // Revisions compare exactly, so the uppercase form of the right digest is stale; with a wrong
    // revision, the bad offset 11 still answers CONFLICT rather than INVALID_ARGUMENTS.
    std::string upper = kTenDigest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Failure stale{"CONFLICT", "revision conflict: the artifact changed before its chunk was read"};
    EXPECT_EQ(failure_of(chunk_read("a.bin", upper, 0, 4)), stale);
    EXPECT_EQ(failure_of(chunk_read("a.bin", kEmptyDigest, 11, 4)), stale);
}

TEST_F(ArtifactStore, ReadsRefuseWhatIsNoSingleRegularFile) {
    tree_.write("file", "x");
    tree_.symlink("file", "link");
    tree_.mkdir("dir");
    tree_.write("twice", "y");
    // A second hard link raises the link count to 2, which is refused even though the file is
    // regular.
    ASSERT_EQ(::link((tree_ / "twice").c_str(), (tree_ / "second").c_str()), 0);
    const struct {
        const char* path;
        Failure failure;
    } rows[] = {
        {"link", {"LINK_REFUSED", "symbolic links and junctions are not available"}},
        {"dir", {"NOT_A_FILE", "requested path is not a regular file"}},
        {"twice", {"LINK_REFUSED", "files with multiple hard links are not available"}},
        {"missing", {"NOT_FOUND", "could not inspect file: not found"}},
    };
    // Inspection and chunk reads refuse alike, and the refusal comes before any revision check.
    for (const auto& row : rows) {
        EXPECT_EQ(failure_of(inspect(row.path)), row.failure) << row.path;
        EXPECT_EQ(failure_of(chunk_read(row.path, kEmptyDigest, 0, 1)), row.failure) << row.path;
    }
}

TEST_F(ArtifactStore, CancelledReadAnswersCancelled) {
    // The read consults the predicate repeatedly while hashing 200000 bytes, and the predicate
    // reports cancellation on its third call.
    tree_.write("a.bin", std::string(200000, 'a'));
    int asked = 0;
    const CancelPredicate on_third = [&] { return ++asked >= 3; };
    EXPECT_EQ(failure_of(inspect_artifact(root(), "a.bin", std::nullopt, on_third)),
              (Failure{"CANCELLED", "operation cancelled"}));
}

TEST_F(ArtifactStore, ChunkSizeLimits) {
    // At 262144 bytes, the largest chunk's base64 text is exactly kArtifactChunkTextLimit
    // characters long.
    const std::string largest(262144, 'x');
    auto stored = chunk_write("c/big", largest);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, artifact_object(262144, sha256_hex(largest)));
    EXPECT_EQ(look("c/big").st_mode & 07777, 0600u);
    EXPECT_EQ(content("c/big"), largest);
    ASSERT_EQ(base64_encode(largest).size(), kArtifactChunkTextLimit);

    const Failure too_large{"FILE_TOO_LARGE", "artifact chunk exceeds the 262144-byte limit"};
    EXPECT_EQ(failure_of(chunk_write("c/over", std::string(262145, 'x'))), too_large);
    // Refused on its length alone: this text would not even decode.
    EXPECT_EQ(failure_of(write_artifact_chunk(root(), "c/bang", std::string(349529, '!'), never_cancelled())),
              too_large);
    // 349528 characters without padding decode to 262146 bytes.
    EXPECT_EQ(failure_of(write_artifact_chunk(root(), "c/unpadded", std::string(349528, 'A'), never_cancelled())),
              too_large);
    // Text within the length limit that is not base64 is answered INTERNAL, not FILE_TOO_LARGE.
    EXPECT_EQ(failure_of(write_artifact_chunk(root(), "c/bad", "!!!!", never_cancelled())),
              (Failure{"INTERNAL", "artifact chunk must be valid base64"}));
    // No refused write leaves a file behind.
    EXPECT_FALSE(exists("c/over") || exists("c/bang") || exists("c/unpadded") || exists("c/bad"));

    auto empty = chunk_write("c/empty", "");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, artifact_object(0, kEmptyDigest));
    EXPECT_EQ(content("c/empty"), "");
    EXPECT_TRUE(temporaries("c").empty());
}

TEST_F(ArtifactStore, ChunkWritesCreateButNeverReplace) {
    auto first = chunk_write("c/1", "abc");
    ASSERT_TRUE(first) << first.error();
    const struct stat before = look("c/1");
    // Writing identical content again answers the same; the unchanged inode and modification time
    // show the file was not rewritten.
    auto again = chunk_write("c/1", "abc");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    const struct stat after = look("c/1");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // Different content under an existing name is refused, and the stored bytes are kept.
    EXPECT_EQ(failure_of(chunk_write("c/1", "abd")),
              (Failure{"CONFLICT", "revision conflict: an artifact with different content already exists"}));
    EXPECT_EQ(content("c/1"), "abc");

    tree_.mkdir("c/dir");
    EXPECT_EQ(failure_of(chunk_write("c/dir", "abc")), (Failure{"NOT_A_FILE", "requested path is not a regular file"}));
    EXPECT_TRUE(temporaries("c").empty());
}

class ArtifactPublish : public ArtifactStore {
protected:
    void SetUp() override {
        ArtifactStore::SetUp();
        ASSERT_TRUE(chunk_write("c/1", "abc"));
        ASSERT_TRUE(chunk_write("c/2", "def"));
    }
    // A recipe entry records the path with the size and digest the given bytes have.
    static ArtifactPart part(const std::string& path, const std::string& bytes) {
        return {path, bytes.size(), sha256_hex(bytes)};
    }
    static constexpr const char* kNineDigest = "83857f640dc7bc18669afe95875cdb3f63aac4ae7537253518ab686d252bc09e";
};

TEST_F(ArtifactPublish, ConcatenatesTheRecipeOnce) {
    // A part may appear more than once, and its bytes are copied each time it appears.
    const std::vector<ArtifactPart> recipe = {part("c/1", "abc"), part("c/1", "abc"), part("c/2", "def")};
    ASSERT_EQ(sha256_hex("abcabcdef"), kNineDigest);
    auto published = publish(recipe, "out/a.bin", 9, kNineDigest);
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(*published, artifact_object(9, kNineDigest));
    EXPECT_EQ(content("out/a.bin"), "abcabcdef");
    EXPECT_EQ(look("out/a.bin").st_mode & 07777, 0600u);
    // Publication copies the parts and leaves them in place.
    EXPECT_TRUE(exists("c/1") && exists("c/2"));

    const struct stat before = look("out/a.bin");
    // Republishing to a target whose content already matches answers the same and keeps the
    // existing inode.
    auto again = publish(recipe, "out/a.bin", 9, kNineDigest);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *published);
    EXPECT_EQ(look("out/a.bin").st_ino, before.st_ino);

    // The parts are not looked at once the artifact exists.
    ASSERT_EQ(::unlink((tree_ / "c/2").c_str()), 0);
    auto without_parts = publish(recipe, "out/a.bin", 9, kNineDigest);
    ASSERT_TRUE(without_parts) << without_parts.error();

    // A different recipe for an existing target is a conflict.
    EXPECT_EQ(failure_of(publish({part("c/1", "abc")}, "out/a.bin", 3, sha256_hex("abc"))),
              (Failure{"CONFLICT", "revision conflict: an artifact with different content already exists"}));
    tree_.symlink("a.bin", "out/link");
    // A symbolic link at the target path is refused.
    EXPECT_EQ(failure_of(publish({}, "out/link", 0, kEmptyDigest)).code, "LINK_REFUSED");
    EXPECT_TRUE(temporaries("out").empty());
}

TEST_F(ArtifactPublish, EmptyAndLongestRecipes) {
    auto empty = publish({}, "out/empty", 0, kEmptyDigest);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, artifact_object(0, kEmptyDigest));
    EXPECT_EQ(content("out/empty"), "");

    // A recipe of exactly kArtifactRecipeLimit parts is still accepted.
    std::vector<ArtifactPart> longest(kArtifactRecipeLimit, part("c/1", "abc"));
    std::string whole;
    for (std::size_t i = 0; i < longest.size(); ++i) whole += "abc";
    auto published = publish(longest, "out/long", whole.size(), sha256_hex(whole));
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(content("out/long"), whole);

    // Refused before the lock: it answers while another writer holds it.
    longest.push_back(part("c/1", "abc"));
    // While this thread holds the workspace write lock, the over-long recipe can answer only if
    // its length check comes before taking the lock.
    auto hold = workspace_write_lock().take();
    ASSERT_TRUE(hold);
    auto refused = std::async(std::launch::async, [&] { return publish(longest, "out/longer", 0, kEmptyDigest); });
    const bool answered = refused.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Released before the assertion, so a publish stuck on the lock can still finish and the
    // future's destructor, which waits for the task, cannot block forever.
    hold->release();
    ASSERT_TRUE(answered);
    EXPECT_EQ(failure_of(refused.get()), (Failure{"INTERNAL", "artifact recipe exceeds the 4096-chunk limit"}));
}

TEST_F(ArtifactPublish, FailuresLeaveNoTargetAndNoTemporary) {
    tree_.write("c/grown", "abc");
    tree_.write("c/rewritten", "abc");
    tree_.write("c/large", std::string(262145, 'z'));
    tree_.symlink("1", "c/link");
    // Both parts record three bytes, then the files change: grown becomes four bytes, rewritten
    // keeps three bytes with other content.
    const ArtifactPart grown = part("c/grown", "abc");
    const ArtifactPart rewritten = part("c/rewritten", "abc");
    tree_.write("c/grown", "abcd");
    tree_.write("c/rewritten", "xyz");
    std::string upper = kNineDigest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<ArtifactPart> good = {part("c/1", "abc"), part("c/1", "abc"), part("c/2", "def")};

    const Failure size_changed{"CONFLICT", "revision conflict: artifact chunk size changed"};
    const Failure mismatch{"CONFLICT", "revision conflict: assembled artifact does not match its recipe"};
    // A part whose recorded size differs from its file answers size_changed, and equal size with
    // other bytes is caught by the part's digest. A correct part list with a wrong total or digest
    // is caught only when the assembled result is compared, for example 10 against the nine copied
    // bytes. A part over the 262144-byte chunk limit is refused as size_changed even with its true
    // size recorded.
    const struct {
        const char* name;
        std::vector<ArtifactPart> recipe;
        std::uint64_t size;
        std::string digest;
        Failure failure;
    } rows[] = {
        {"recorded size wrong", {{"c/1", 4, sha256_hex("abc")}}, 4, sha256_hex("abc"), size_changed},
        {"appended after upload", {grown}, 3, sha256_hex("abc"), size_changed},
        {"rewritten same size",
         {rewritten},
         3,
         sha256_hex("abc"),
         {"CONFLICT", "revision conflict: artifact chunk changed during publication"}},
        {"uppercase digest", good, 9, upper, mismatch},
        {"size off by one", good, 10, kNineDigest, mismatch},
        {"missing part", {part("c/none", "abc")}, 3, sha256_hex("abc"), {"NOT_FOUND", "could not inspect file: not found"}},
        {"part is a link",
         {part("c/link", "abc")},
         3,
         sha256_hex("abc"),
         {"LINK_REFUSED", "symbolic links and junctions are not available"}},
        {"part above the limit", {{"c/large", 262145, sha256_hex(std::string(262145, 'z'))}}, 262145, "", size_changed},
        // A missing part is reported even though the sizes could not add up.
        {"missing before the total", {part("c/1", "abc"), part("c/none", "x")}, 1, kEmptyDigest,
         {"NOT_FOUND", "could not inspect file: not found"}},
    };
    // Each refusal leaves neither the target nor a temporary in out.
    for (const auto& row : rows) {
        EXPECT_EQ(failure_of(publish(row.recipe, "out/a.bin", row.size, row.digest)), row.failure) << row.name;
        EXPECT_FALSE(exists("out/a.bin")) << row.name;
        EXPECT_TRUE(temporaries("out").empty()) << row.name;
    }
}

TEST_F(ArtifactPublish, CancelledPublicationLeavesNothing) {
    // Eight full-size parts, 2 MiB in all, so publication consults the predicate many times.
    const std::string block(262144, 'q');
    ASSERT_TRUE(chunk_write("c/big", block));
    const std::vector<ArtifactPart> recipe(8, part("c/big", block));
    std::string whole;
    for (int i = 0; i < 8; ++i) whole += block;
    // Fires during the copy, or (60) during the read-back of the temporary.
    for (int fire_at : {5, 20, 40, 60}) {
        // asked restarts at zero in each round, so each round cancels at a different point of the
        // work.
        int asked = 0;
        const CancelPredicate cancel = [&] { return ++asked >= fire_at; };
        EXPECT_EQ(failure_of(publish(recipe, "out/big", whole.size(), sha256_hex(whole), cancel)),
                  (Failure{"CANCELLED", "operation cancelled"}))
            << fire_at;
        EXPECT_FALSE(exists("out/big"));
        EXPECT_TRUE(temporaries("out").empty());
    }
}

TEST_F(ArtifactPublish, TargetAppearingBeforePublicationIsNeverReplaced) {
    // The hook creates the target after the temporary is verified but before it is moved into
    // place.
    const ScopedRaceHook hook([&](RacePoint point) {
        if (point == RacePoint::BeforeMove) tree_.write("out/a.bin", "intruder");
    });
    // The move is exclusive: it fails with EEXIST instead of replacing the newcomer, whose content
    // stays.
    EXPECT_EQ(failure_of(publish({part("c/1", "abc")}, "out/a.bin", 3, sha256_hex("abc"))),
              (Failure{"CONFLICT", "revision conflict: exclusive artifact publication failed: File exists (os error 17)"}));
    EXPECT_EQ(content("out/a.bin"), "intruder");
    EXPECT_TRUE(temporaries("out").empty());
}

TEST_F(ArtifactPublish, TemporaryChangedDuringVerificationIsRefused) {
    // Just before the recheck, the hook rewrites every temporary in c with three other bytes.
    const ScopedRaceHook hook([&](RacePoint point) {
        if (point != RacePoint::BeforeRecheck) return;
        for (const std::string& name : temporaries("c")) tree_.write("c/" + name, "abX", 0600);
    });
    EXPECT_EQ(failure_of(chunk_write("c/3", "abc")),
              (Failure{"CONFLICT", "revision conflict: artifact temporary changed during verification"}));
    EXPECT_FALSE(exists("c/3"));
    EXPECT_TRUE(temporaries("c").empty());
}

TEST_F(ArtifactPublish, DirectoryMovedDuringPublicationIsRefused) {
    const ScopedRaceHook hook([&](RacePoint point) {
        if (point != RacePoint::BeforeRecheck) return;
        // With out renamed away and a fresh out made, the directory at the path is no longer the
        // one the publication started in.
        ASSERT_EQ(::rename((tree_ / "out").c_str(), (tree_ / "moved").c_str()), 0);
        tree_.mkdir("out");
    });
    EXPECT_EQ(failure_of(publish({part("c/1", "abc")}, "out/a.bin", 3, sha256_hex("abc"))),
              (Failure{"CONFLICT", "revision conflict: artifact directory moved during publication"}));
    // Nothing lands in either directory, and no temporary is left in the moved one.
    EXPECT_FALSE(exists("out/a.bin") || exists("moved/a.bin"));
    EXPECT_TRUE(temporaries("moved").empty());
}

}  // namespace
}  // namespace zenlow
