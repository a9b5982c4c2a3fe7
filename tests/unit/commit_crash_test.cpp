// A commit cut short at every point where a crash leaves a different state on
// disk, then recovered: nothing of the user's or of the command's is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "commit/commit_changeset.h"
#include "commit/commit_hook.h"
#include "commit/journal.h"
#include "commit/recovery.h"
#include "commit_fixture.h"
#include "shell/exec/state_dirs.h"

namespace zenlow {
namespace {

using testing::CommitFixture;

const std::map<std::string, std::string> kBase = {
    {"keep", "keep"}, {"m1", "base1"}, {"m2", "base2"}, {"del", "bye"}, {"chm", "mode"}};
const std::map<std::string, std::string> kCommand = {
    {"m1", "command1"}, {"m2", "command2"}, {"n1", "new1"}, {"sub/n2", "new2"}, {"ro/inner", "in"}};

void write_file(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::optional<std::string> bytes_at(const std::string& path) {
    if (testing::file_type(path) != S_IFREG) return std::nullopt;
    return testing::file_text(path);
}

void prepare(CommitFixture& fixture) {
    fixture.run().make_dir("sub");
    for (const auto& [path, bytes] : kBase) fixture.run().write(path, bytes);
    fixture.freeze([](const std::string& s) {
        ::mkdir((s + "/ro").c_str(), 0755);
        for (const auto& [path, bytes] : kCommand) write_file(s + "/" + path, bytes);
        ::chmod((s + "/ro").c_str(), 0555);
        ::unlink((s + "/del").c_str());
        ::chmod((s + "/chm").c_str(), 0600);
        ::symlink("m1", (s + "/link").c_str());
    });
}

// Runs the commit in a child that ends at the `occurrence`th time `point` is
// reached. Answers whether the cut happened.
bool commit_cut_at(const CommitFixture& fixture, CommitPoint point, int occurrence) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int seen = 0;
        ScopedCommitHook hook([&](CommitPoint reached, std::uint64_t) {
            if (reached == point && seen++ == occurrence) ::_exit(0);
        });
        (void)commit_changeset(fixture.context(), fixture.frozen().changeset);
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status) == 0;
}

void expect_nothing_lost(const CommitFixture& fixture) {
    for (const auto& [path, bytes] : kCommand) {
        SCOPED_TRACE(path);
        const auto live = bytes_at(fixture.workspace(path));
        if (live == bytes) continue;
        EXPECT_EQ(bytes_at(fixture.unapplied(path)), bytes);
        const auto base = kBase.find(path);
        EXPECT_EQ(live, base == kBase.end() ? std::nullopt : std::optional<std::string>(base->second));
    }
    for (const auto& [path, bytes] : kBase) {
        const auto live = bytes_at(fixture.workspace(path));
        const auto command = kCommand.find(path);
        EXPECT_TRUE(live == bytes || (command != kCommand.end() && live == command->second) ||
                    (path == "del" && !live))
            << path;
    }
    char target[8] = {};
    if (::readlink(fixture.workspace("link").c_str(), target, sizeof target) < 0) {
        ASSERT_GT(::readlink(fixture.unapplied("link").c_str(), target, sizeof target), 0);
    }
    EXPECT_STREQ(target, "m1");
    auto journal = read_commit_journal(commit_journal_path(fixture.state(), fixture.exec_id()));
    ASSERT_TRUE(journal);
    ASSERT_FALSE(journal->records.empty());
    const auto* terminal = std::get_if<TerminalRecord>(&journal->records.back());
    ASSERT_NE(terminal, nullptr);
    EXPECT_TRUE(terminal->recovered);
    EXPECT_TRUE(terminal->partial);
}

TEST(CommitCrash, RecoveryAfterACutAtEveryPoint) {
    for (CommitPoint point : {CommitPoint::JournalCreated, CommitPoint::PlanWritten, CommitPoint::OperationApplied,
                              CommitPoint::OutcomeWritten, CommitPoint::TemporaryFlushed}) {
        int occurrence = 0;
        for (;; ++occurrence) {
            SCOPED_TRACE("point " + std::to_string(static_cast<int>(point)) + " occurrence " +
                         std::to_string(occurrence));
            CommitFixture fixture;
            prepare(fixture);
            if (!commit_cut_at(fixture, point, occurrence)) break;
            const auto recovered = recover_interrupted_commits(fixture.state());
            ASSERT_EQ(recovered.size(), 1u);
            EXPECT_EQ(recovered[0].workspace_root, point == CommitPoint::JournalCreated ? "" : fixture.workspace());
            expect_nothing_lost(fixture);
            EXPECT_EQ(recover_interrupted_commits(fixture.state()), std::vector<RecoveredCommit>{});
        }
        EXPECT_GT(occurrence, 0) << "the commit never reached point " << static_cast<int>(point);
    }
}

}  // namespace
}  // namespace zenlow

namespace zenlow {
namespace {

// Runs `body` in a forked child in a mount namespace of its own; its text
// ("" when all went well) is returned.
std::string run_in_mount_namespace(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string result = "could not make a mount namespace";
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            try {
                result = body();
            } catch (const std::exception& e) {
                result = e.what();
            }
        }
        (void)!::write(fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) result += " (child died)";
    return result;
}

// The scratch parent fills up once the plan is written: the commit stops at
// the first journal write that fails, and recovery completes it once there
// is room again.
TEST(CommitCrash, AFullScratchParentStopsTheCommitForRecovery) {
    const std::string failure = run_in_mount_namespace([]() -> std::string {
        CommitFixture fixture;
        if (::mount("tmpfs", fixture.state().c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) return "mount failed";
        if (!create_state_dirs(fixture.state()) ||
            ::mkdir((fixture.state() + "/live/" + fixture.exec_id()).c_str(), 0700) != 0)
            return "state directories";
        fixture.freeze([](const std::string& s) {
            for (int i = 0; i < 200; ++i) write_file(s + "/added-" + std::to_string(i), "x");
        });
        const std::string filler = fixture.state() + "/filler";
        ScopedCommitHook hook([&](CommitPoint point, std::uint64_t) {
            if (point != CommitPoint::PlanWritten) return;
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const std::string block(4096, 'f');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            ::close(fd);
        });
        auto report = commit_changeset(fixture.context(), fixture.frozen().changeset);
        if (report) return "the commit did not stop";
        if (report.error() != "could not write the commit journal: No space left on device (os error 28)")
            return report.error();
        ::unlink(filler.c_str());
        const auto recovered = recover_interrupted_commits(fixture.state());
        if (recovered.size() != 1) return "nothing recovered";
        std::uint64_t in_workspace = 0;
        for (int i = 0; i < 200; ++i) {
            const std::string name = "added-" + std::to_string(i);
            if (bytes_at(fixture.workspace(name)) == "x") {
                ++in_workspace;
            } else if (bytes_at(fixture.unapplied(name)) != "x") {
                return name + " is lost";
            }
        }
        // The operation in flight may be applied without its record.
        if (in_workspace != recovered[0].applied && in_workspace != recovered[0].applied + 1)
            return "applied " + std::to_string(recovered[0].applied) + ", found " + std::to_string(in_workspace);
        auto journal = read_commit_journal(commit_journal_path(fixture.state(), fixture.exec_id()));
        if (!journal || !journal_finished(*journal)) return "the journal is not finished";
        if (!recover_interrupted_commits(fixture.state()).empty()) return "recovered twice";
        return "";
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace zenlow
