// Interference by another process at the exact points write_atomic guards,
// made deterministic through the race points, and the create fallback for file
// systems without hard links, made real by a seccomp filter in a child.

#include <fcntl.h>
#include <seccomp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/base64.h"
#include "common/cancel.h"
#include "common/unique_fd.h"
#include "temp_tree.h"
#include "workspace/race_hook.h"
#include "workspace/revision_text.h"
#include "workspace/temporary_name.h"
#include "workspace/write_atomic.h"

namespace zenlow {
namespace {

using testing::TempTree;

// Reads the whole file as bytes; a missing file gives empty text, which the fallback test relies
// on when no file should exist.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// rfind at position 0 matches only at the start, so this finds any entry whose name begins with
// the write temporary prefix.
bool has_write_temporary(const std::string& directory) {
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().filename().string().rfind(kWriteTemporaryPrefix, 0) == 0) return true;
    return false;
}

// Runs `check` in a forked child (the unit test binary is single-threaded) and
// returns its failure description, empty on success.
std::string check_in_child(const std::function<std::string()>& check) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    // A seccomp filter cannot be removed once loaded, so it is installed only in this child, and
    // the parent and later cases run unfiltered.
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        // The child reports through the pipe and then leaves with _exit, which skips the atexit
        // handlers and stdio buffers it copied from the parent.
        const std::string failure = check();
        (void)!::write(fds[1], failure.data(), failure.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string failure;
    char buffer[1024];
    // Reads until end of file, which comes once the child has exited, because the parent closed
    // its own write end first.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) failure.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal or exiting nonzero adds a note, so an empty result means the
    // check ran to its end and passed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failure += " (child ended abnormally)";
    return failure;
}

// Makes the calls fail as on a file system without hard links (or, for
// renameat2, without RENAME_NOREPLACE).
bool refuse_calls(std::initializer_list<std::pair<int, int>> syscalls_and_errors) {
    // Any call not listed stays allowed; each listed call returns its paired errno instead of
    // running.
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) return false;
    bool ok = true;
    // ok short-circuits, so after the first failing rule no further rules are added and the filter
    // is not loaded.
    for (const auto& [syscall, error] : syscalls_and_errors)
        ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(error), syscall, 0) == 0;
    ok = ok && seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}

// Gives each test an empty temporary tree and a directory descriptor that write_atomic resolves
// paths against; write base64-encodes content, and leaving out expected makes the call a create.
class WriteAtomicRace : public ::testing::Test {
protected:
    void SetUp() override {
        root_.reset(::open(tree_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root_);
    }

    MessageResult<std::string> write(const std::string& path, const std::string& content,
                                     const std::optional<std::string>& expected = std::nullopt,
                                     const CancelPredicate& cancel = never_cancelled()) {
        return write_atomic(root_.get(), path, base64_encode(content), expected, cancel);
    }

    // Another process puts a file with new content (a new inode) at `name`.
    void replace_behind(const std::string& name, const std::string& content) {
        // Writing under another name and then renaming means the target name never shows a missing
        // or half-written file.
        tree_.write("other.tmp", content);
        ASSERT_EQ(::rename((tree_ / "other.tmp").c_str(), (tree_ / name).c_str()), 0);
    }

    TempTree tree_;
    UniqueFd root_;
};

TEST_F(WriteAtomicRace, TargetReplacedBetweenVerificationAndReplace) {
    tree_.write("f", "hello");
    ScopedRaceHook hook([&](RacePoint point) {
        if (point == RacePoint::BeforeRecheck) replace_behind("f", "theirs");
    });
    // Expecting the revision of "hello" passes the first check, so only the swap made at
    // BeforeRecheck can cause the refusal, and the other process's file must survive.
    const auto written = write("f", "mine", revision_text("hello"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kTargetChangedBeforeReplace);
    EXPECT_EQ(read_text(tree_ / "f"), "theirs");
    EXPECT_FALSE(has_write_temporary(tree_.path()));
}

TEST_F(WriteAtomicRace, FileAppearingBeforeCreateIsNeverReplaced) {
    for (const RacePoint point : {RacePoint::BeforeRecheck, RacePoint::BeforeMove}) {
        ::unlink((tree_ / "new").c_str());
        ScopedRaceHook hook([&](RacePoint reached) {
            if (reached == point) tree_.write("new", "theirs");
        });
        const auto written = write("new", "mine");
        ASSERT_FALSE(written);
        // A file that appears at BeforeRecheck is reported as a changed target, one that appears
        // at BeforeMove as a file that appeared before the create; either way it is kept.
        EXPECT_EQ(written.error(), point == RacePoint::BeforeMove ? kFileAppearedBeforeCreate : kTargetChangedBeforeReplace);
        EXPECT_EQ(read_text(tree_ / "new"), "theirs");
        EXPECT_FALSE(has_write_temporary(tree_.path()));
    }
}

TEST_F(WriteAtomicRace, CancelAtTheLastCheckLeavesTargetAndNoTemporary) {
    tree_.write("f", "hello");
    const CancelFlag flag = make_cancel_flag();
    ScopedRaceHook hook([&](RacePoint point) {
        if (point == RacePoint::BeforeRecheck) flag->store(true);
    });
    // The flag is set only after the earlier checks have passed, so this shows cancellation is
    // still honoured just before the replace.
    const auto written = write("f", "mine", revision_text("hello"), cancel_flag_is_set(flag));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kOperationCancelled);
    EXPECT_EQ(read_text(tree_ / "f"), "hello");
    EXPECT_FALSE(has_write_temporary(tree_.path()));
}

TEST_F(WriteAtomicRace, CreateWithoutHardLinksFallsBackToRenameThatReplacesNothing) {
    struct Case {
        const char* name;
        std::initializer_list<std::pair<int, int>> refused;
        bool file_appears;
        std::string expected;  // empty: success
    };
    const Case cases[] = {
        {"link refused", {{SCMP_SYS(linkat), EPERM}, {SCMP_SYS(link), EPERM}}, false, ""},
        {"link unsupported", {{SCMP_SYS(linkat), EOPNOTSUPP}}, false, ""},
        {"file appears", {{SCMP_SYS(linkat), EPERM}, {SCMP_SYS(link), EPERM}}, true, kFileAppearedBeforeCreate},
        {"no RENAME_NOREPLACE", {{SCMP_SYS(linkat), EPERM}, {SCMP_SYS(renameat2), EINVAL}}, false, ""},
        {"link fails otherwise", {{SCMP_SYS(linkat), EIO}}, false, "could not create file: Input/output error (os error 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((tree_ / "new").c_str());
        // The lambda runs in the forked child; its file changes land in the shared tree, so the
        // parent can inspect the outcome below.
        const std::string failure = check_in_child([&]() -> std::string {
            if (!refuse_calls(c.refused)) return "could not install the seccomp filter";
            ScopedRaceHook hook([&](RacePoint point) {
                if (c.file_appears && point == RacePoint::BeforeMove) tree_.write("new", "theirs");
            });
            const auto written = write("new", "mine");
            const std::string outcome = written ? "" : written.error();
            return outcome == c.expected ? "" : "answer: " + outcome;
        });
        EXPECT_EQ(failure, "");
        // The expected content is the other process's text when a file appears, "mine" when the
        // write succeeds, and empty, with no file, when the link fails with EIO.
        EXPECT_EQ(read_text(tree_ / "new"), c.file_appears ? "theirs" : c.expected.empty() ? "mine" : "");
        EXPECT_FALSE(has_write_temporary(tree_.path()));
    }
}

}  // namespace
}  // namespace zenlow
