// A commit cut short at every point where a crash leaves a different state on
// disk, then recovered: nothing of the user's or of the command's is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commit/commit_changeset.h"
#include "commit/commit_hook.h"
#include "commit/journal.h"
#include "commit/recovery.h"
#include "commit_crash_check.h"
#include "commit_fixture.h"
#include "pool_free_fork.h"
#include "shell/exec/state_dirs.h"

namespace zenlow {
namespace {

using testing::CommitFixture;

// The copy strategy's changeset of the shared crash scenario.
class CopyCrashSubject : public testing::CrashSubject {
public:
    CopyCrashSubject() {
        testing::write_crash_base(fixture_.workspace());
        fixture_.freeze(testing::make_crash_changes);
    }
    CommitContext context() const override { return fixture_.context(); }
    const Changeset& changeset() const override { return fixture_.frozen().changeset; }
    std::string workspace() const override { return fixture_.workspace(); }
    std::string state() const override { return fixture_.state(); }
    std::string exec_id() const override { return fixture_.exec_id(); }

private:
    CommitFixture fixture_;
};

TEST(CommitCrash, RecoveryAfterACutAtEveryPoint) {
    testing::recover_after_every_cut([] { return std::make_unique<CopyCrashSubject>(); });
}

// Runs `body` in a forked child in a mount namespace of its own; its text
// ("" when all went well) is returned.
std::string run_in_mount_namespace(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = testing::fork_without_pool_threads();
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
        // Gone before the fixture removes its directory.
        struct Unmount {
            std::string path;
            ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } unmount{fixture.state()};
        if (!create_state_dirs(fixture.state()) ||
            ::mkdir((fixture.state() + "/live/" + fixture.exec_id()).c_str(), 0700) != 0)
            return "state directories";
        fixture.freeze([](const std::string& s) {
            for (int i = 0; i < 200; ++i) testing::write_crash_file(s + "/added-" + std::to_string(i), "x");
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
        const auto recovered = recover_interrupted_commits(fixture.state()).value();
        if (recovered.size() != 1) return "nothing recovered";
        std::uint64_t in_workspace = 0;
        for (int i = 0; i < 200; ++i) {
            const std::string name = "added-" + std::to_string(i);
            if (testing::crash_bytes_at(fixture.workspace(name)) == "x") {
                ++in_workspace;
            } else if (testing::crash_bytes_at(fixture.unapplied(name)) != "x") {
                return name + " is lost";
            }
        }
        // The operation in flight may be applied without its record.
        if (in_workspace != recovered[0].applied && in_workspace != recovered[0].applied + 1)
            return "applied " + std::to_string(recovered[0].applied) + ", found " + std::to_string(in_workspace);
        auto journal = read_commit_journal(commit_journal_path(fixture.state(), fixture.exec_id()));
        if (!journal || !journal_finished(*journal)) return "the journal is not finished";
        if (!recover_interrupted_commits(fixture.state()).value().empty()) return "recovered twice";
        return "";
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace zenlow
