// The overlay scan mode as a black box: the built helper started with
// "--overlay-scan" inside fresh user and mount namespaces made by unshare
// (never in the host's mount namespace), a scan spec on its
// standard input.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "sandbox_launch.h"
#include "snapshot/manifest_json.h"
#include "snapshot/tree_walk.h"

namespace zenlow::testing {
namespace {

// Filled by `scan`: `status` holds the raw wait status, and -1 remains only if the wait never
// stored one; `out` and `err` hold what the helper wrote to its redirected standard output and
// error.
struct ScanOutcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string, so a
// missing output shows up as "" rather than as an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// lower/, upper/, work/ and mnt/ in a /var/tmp directory owned by the
// identity that runs the scan.
class ScanLayers {
public:
    // mkdtemp makes the directory with mode 0700 and throws only if it fails; the five
    // subdirectories are made without checks, and io/ holds the files that stand in for the scan's
    // standard streams.
    explicit ScanLayers(Identity identity) : identity_(identity) {
        char pattern[] = "/var/tmp/zenlow-scan-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        root_ = pattern;
        chmod(root_.c_str(), 0755);
        for (const char* name : {"lower", "upper", "work", "mnt", "io"}) mkdir(path(name).c_str(), 0755);
    }
    ~ScanLayers() {
        // Every removal error is swallowed, so the destructor never throws even when part of the
        // tree stays behind.
        std::error_code ignored;
        // Overlay leaves work/work with mode 000.
        chmod(path("work/work").c_str(), 0700);
        std::filesystem::remove_all(root_, ignored);
    }
    std::string path(const std::string& name) const { return root_ + "/" + name; }
    // Builds the JSON by plain concatenation with no escaping, so the paths must hold no quotes or
    // backslashes, which the mkdtemp name keeps true; `lower_name` lets a test point the spec at a
    // directory that does not exist.
    std::string spec(const std::string& lower_name = "lower") const {
        return R"({"lower":")" + path(lower_name) + R"(","upper":")" + path("upper") + R"(","work":")" +
               path("work") + R"(","mount_point":")" + path("mnt") + R"(","uid":)" + std::to_string(uid()) +
               R"(,"gid":)" + std::to_string(uid()) + "}";
    }
    // The owner the spec names: uid 65534 for the Nobody identity, otherwise the test's own uid.
    unsigned uid() const { return identity_ == Identity::Nobody ? kNobody : getuid(); }

    // Runs the scan with `input` on standard input (files, so nothing can
    // block), after handing the layers to the identity.
    ScanOutcome scan(const std::string& input) const {
        // Ownership is handed over on every call, just before the scan, so files a test wrote
        // after construction, such as the device node made as the test's own user, are included;
        // lchown changes links themselves, never their targets.
        if (identity_ == Identity::Nobody) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
                lchown(entry.path().c_str(), kNobody, kNobody);
            }
            lchown(root_.c_str(), kNobody, kNobody);
        }
        write_file(path("io/in"), input);
        const std::string in = path("io/in"), out = path("io/out"), err = path("io/err");
        // unshare makes a user namespace that maps the current user and a mount namespace, and
        // --keep-caps keeps the namespace's capabilities across the exec so the helper can mount
        // the overlay.
        const char* argv[] = {"unshare", "--user",           "--map-current-user", "--keep-caps", "--mount",
                              "--",      ZENLOW_HELPER_PATH, "--overlay-scan",     nullptr};
        const pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            // Supplementary groups and the gid are dropped before the uid, because once the uid is
            // 65534 the child may no longer change its groups; exit codes 120 to 122 keep the
            // child's own failures apart from the helper's status 1.
            if (identity_ == Identity::Nobody &&
                (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                 setresuid(kNobody, kNobody, kNobody) != 0)) {
                _exit(120);
            }
            const int fds[] = {open(in.c_str(), O_RDONLY),
                               open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                               open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
            // The array index is the target descriptor, so in, out and err land on 0, 1 and 2; a
            // failed open or dup2 ends the child with 121.
            for (int target = 0; target < 3; ++target) {
                if (fds[target] < 0 || dup2(fds[target], target) != target) _exit(121);
            }
            execv("/usr/bin/unshare", const_cast<char* const*>(argv));
            _exit(122);
        }
        ScanOutcome outcome;
        // The output files are read only after the child has been reaped, so they hold everything
        // the helper wrote.
        waitpid(pid, &outcome.status, 0);
        outcome.out = read_file(out);
        outcome.err = read_file(err);
        return outcome;
    }

private:
    Identity identity_;
    std::string root_;
};

// Milliseconds with the nanoseconds truncated: 12 s plus 345678901 ns gives "12345".
std::string mtime_ms_of(const std::string& path) {
    struct stat status;
    stat(path.c_str(), &status);
    return std::to_string(static_cast<long long>(status.st_mtim.tv_sec) * 1000 +
                          status.st_mtim.tv_nsec / 1000000);
}

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class OverlayScan : public ::testing::TestWithParam<Identity> {
protected:
    void SetUp() override {
        if (!identity_can_run_helper(GetParam()))
            GTEST_SKIP() << "the identity cannot reach the built helper";
    }
};

TEST_P(OverlayScan, PrintsTheManifestOfTheMergedView) {
    ScanLayers layers(GetParam());
    write_file(layers.path("lower/a.txt"), "hello");
    chmod(layers.path("lower/a.txt").c_str(), 0644);
    const ScanOutcome outcome = layers.scan(layers.spec());
    EXPECT_EQ(outcome.err, "");
    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << describe_status(outcome.status);
    // Mode 420 is 0644 in decimal (6·64 + 4·8 + 4), size 5 is the length of "hello", and the mtime
    // is read from the lower file, since nothing was copied up.
    EXPECT_EQ(
        outcome.out,
        std::string(R"({"entries":{"a.txt":{"path":"a.txt","kind":"regular","revision":{"kind":"regular",)") +
            R"("content":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","mode":420,)" +
            R"("metadata":")" + kEmptyDigest + R"("},"size":5,"mtime_ms":)" +
            mtime_ms_of(layers.path("lower/a.txt")) + R"(,"extended":false}},"regular_files":1,"bytes":5})");
}

// Overlay treats a 0:0 character device in upper as a whiteout, so a.txt vanishes from the merged
// view; the remaining counts are kept.txt's 5 bytes plus b's 3, giving 2 files and 8 bytes.
TEST_P(OverlayScan, WhiteoutsHideLowerFilesAndUntouchedFilesKeepTheirDigests) {
    ScanLayers layers(GetParam());
    write_file(layers.path("lower/a.txt"), "hello");
    write_file(layers.path("lower/kept.txt"), "hello");
    write_file(layers.path("upper/b"), "new");
    // Made as the test's own user before the layers are handed over: an
    // ordinary user cannot make device nodes.
    ASSERT_EQ(mknod(layers.path("upper/a.txt").c_str(), S_IFCHR | 0000, makedev(0, 0)), 0);
    const ScanOutcome outcome = layers.scan(layers.spec());
    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.err;
    EXPECT_EQ(outcome.out.find(R"("a.txt")"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find(R"("b":{"path":"b","kind":"regular")"), std::string::npos) << outcome.out;
    EXPECT_NE(
        outcome.out.find(R"("kept.txt":{"path":"kept.txt","kind":"regular","revision":{"kind":"regular",)"
                         R"("content":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824")"),
        std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find(R"("regular_files":2,"bytes":8})"), std::string::npos) << outcome.out;
}

TEST_P(OverlayScan, AnEmptyViewGivesAnEmptyManifest) {
    ScanLayers layers(GetParam());
    const ScanOutcome outcome = layers.scan(layers.spec());
    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.err;
    EXPECT_EQ(outcome.out, R"({"entries":{},"regular_files":0,"bytes":0})");
}

TEST_P(OverlayScan, RefusalsEndWithOneLineAndStatusOne) {
    ScanLayers layers(GetParam());
    // Cuts from the last `,"gid"` to the end and closes the record again, so the gid member is the
    // only thing missing.
    std::string without_gid = layers.spec();
    without_gid.erase(without_gid.rfind(",\"gid\""));
    without_gid += "}";
    std::string big_uid = layers.spec();
    // The 6 skips the six characters of `"uid":`, and the uid's digits are replaced with
    // 4294967296, which is one past the largest 32-bit value.
    big_uid.replace(big_uid.find("\"uid\":") + 6, std::to_string(layers.uid()).size(), "4294967296");
    struct Case {
        const char* name;
        std::string input;
        std::string message_start;
    } cases[] = {
        {"empty input", "", "invalid scan spec: EOF while parsing a value at line 1 column 0"},
        {"missing gid", without_gid, "invalid scan spec: missing field `gid` at line 1 column "},
        {"uid beyond 32 bits", big_uid,
         "invalid scan spec: invalid value: integer `4294967296`, expected u32 at line 1 column "},
        {"array instead of a record", "[1]",
         "invalid scan spec: invalid type: integer `1`, expected path string"},
        {"missing lower layer", layers.spec("absent"),
         "could not mount overlay at " + layers.path("mnt") + ": No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScanOutcome outcome = layers.scan(c.input);
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 1)
            << describe_status(outcome.status);
        // rfind at position 0 is a starts-with test; the next check passes only when the first
        // newline is the last byte, so the error is exactly one line.
        EXPECT_EQ(outcome.err.rfind(c.message_start, 0), 0u) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
}

TEST_P(OverlayScan, UnknownMembersAreSkippedWhateverTheirValue) {
    ScanLayers layers(GetParam());
    std::string spec = layers.spec();
    // Inserted at index 1, right after the opening brace, with a value that nests an array and an
    // object.
    spec.insert(1, R"("extra":[1,{"a":[]}],)");
    const ScanOutcome outcome = layers.scan(spec);
    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.err;
    EXPECT_EQ(outcome.out, R"({"entries":{},"regular_files":0,"bytes":0})");
}

// Trees too large for the scan's first walk on one thread (by entries, or by
// bytes) are walked again on the pool: the manifest is still the whole one.
TEST_P(OverlayScan, TreesPastTheLoneWalkStillGiveTheWholeManifest) {
    const struct {
        const char* name;
        int files;
        std::size_t file_bytes;
    } cases[] = {{"many entries", 700, 3}, {"many bytes", 3, 1 << 20}};
    for (const auto& tree : cases) {
        SCOPED_TRACE(tree.name);
        ScanLayers layers(GetParam());
        mkdir(layers.path("lower/d").c_str(), 0755);
        for (int index = 0; index < tree.files; ++index) {
            write_file(layers.path("lower/d/f" + std::to_string(index)), std::string(tree.file_bytes, 'x'));
        }
        const ScanOutcome outcome = layers.scan(layers.spec());
        ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.err;

        // With an empty upper layer the merged view equals the lower directory, so walking lower/
        // directly gives the expected manifest, with one entry per file plus one for d.
        const UniqueFd lower(open(layers.path("lower").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        auto expected = walk_manifest(lower.get(), WalkOptions{never_cancelled(), true}, kScanMaxEntries,
                                      kScanMaxBytes, never_cancelled());
        ASSERT_TRUE(expected);
        EXPECT_EQ(expected->entries.size(), static_cast<std::size_t>(tree.files) + 1);
        // The JSON must match byte for byte, so the pooled walk must also keep the order and the
        // counts.
        EXPECT_EQ(outcome.out, write_manifest_json(*expected));
    }
}

// Each test runs once per identity; SetUp skips the Nobody run when that user cannot reach the
// built helper.
INSTANTIATE_TEST_SUITE_P(Identities, OverlayScan, ::testing::Values(Identity::Invoker, Identity::Nobody));

}  // namespace
}  // namespace zenlow::testing
