#pragma once

// Cuts a commit short at every point where a crash leaves a different state
// on disk, recovers, and checks that nothing of the user's or the command's
// was lost. Shared by the copy strategy's test and the overlay's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "commit/commit_changeset.h"
#include "commit/commit_hook.h"
#include "commit/journal.h"
#include "commit/recovery.h"
#include "pool_free_fork.h"
#include "snapshot/snapshot_dirs.h"

namespace zenlow::testing {

inline const std::map<std::string, std::string> kCrashBase = {
    {"keep", "keep"}, {"m1", "base1"}, {"m2", "base2"}, {"del", "bye"}, {"chm", "mode"}};
inline const std::map<std::string, std::string> kCrashCommand = {
    {"m1", "command1"}, {"m2", "command2"}, {"n1", "new1"}, {"sub/n2", "new2"}, {"ro/inner", "in"}};

inline void write_crash_file(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

// The workspace before the command (sub/ is a directory).
inline void write_crash_base(const std::string& workspace) {
    ::mkdir((workspace + "/sub").c_str(), 0755);
    for (const auto& [path, bytes] : kCrashBase) write_crash_file(workspace + "/" + path, bytes);
}

// What the command does where it sees the workspace.
inline void make_crash_changes(const std::string& root) {
    ::mkdir((root + "/ro").c_str(), 0755);
    for (const auto& [path, bytes] : kCrashCommand) write_crash_file(root + "/" + path, bytes);
    ::chmod((root + "/ro").c_str(), 0555);
    ::unlink((root + "/del").c_str());
    ::chmod((root + "/chm").c_str(), 0600);
    ::symlink("m1", (root + "/link").c_str());
}

// One frozen changeset ready to commit.
class CrashSubject {
public:
    virtual ~CrashSubject() = default;
    virtual CommitContext context() const = 0;
    virtual const Changeset& changeset() const = 0;
    virtual std::string workspace() const = 0;
    virtual std::string state() const = 0;
    virtual std::string exec_id() const = 0;
};

inline std::optional<std::string> crash_bytes_at(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the commit in a child that ends at the `occurrence`th time `point` is
// reached; whether the cut happened.
inline bool commit_cut_at(const CrashSubject& subject, CommitPoint point, int occurrence) {
    const pid_t pid = fork_without_pool_threads();
    if (pid == 0) {
        int seen = 0;
        ScopedCommitHook hook([&](CommitPoint reached, std::uint64_t) {
            if (reached == point && seen++ == occurrence) ::_exit(0);
        });
        try {
            (void)commit_changeset(subject.context(), subject.changeset());
        } catch (...) {
            ::_exit(4);  // never back into the test framework
        }
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << "the commit threw";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline void expect_nothing_lost(const CrashSubject& subject) {
    const std::string workspace = subject.workspace() + "/";
    const std::string unapplied = unapplied_exec_dir(subject.state(), subject.exec_id()) + "/";
    for (const auto& [path, bytes] : kCrashCommand) {
        SCOPED_TRACE(path);
        const auto live = crash_bytes_at(workspace + path);
        if (live == bytes) continue;
        EXPECT_EQ(crash_bytes_at(unapplied + path), bytes);
        const auto base = kCrashBase.find(path);
        EXPECT_EQ(live, base == kCrashBase.end() ? std::nullopt : std::optional<std::string>(base->second));
    }
    for (const auto& [path, bytes] : kCrashBase) {
        const auto live = crash_bytes_at(workspace + path);
        const auto command = kCrashCommand.find(path);
        EXPECT_TRUE(live == bytes || (command != kCrashCommand.end() && live == command->second) ||
                    (path == "del" && !live))
            << path;
    }
    char target[8] = {};
    if (::readlink((workspace + "link").c_str(), target, sizeof target) < 0) {
        ASSERT_GT(::readlink((unapplied + "link").c_str(), target, sizeof target), 0);
    }
    EXPECT_STREQ(target, "m1");
    auto journal = read_commit_journal(commit_journal_path(subject.state(), subject.exec_id()));
    ASSERT_TRUE(journal);
    ASSERT_FALSE(journal->records.empty());
    const auto* terminal = std::get_if<TerminalRecord>(&journal->records.back());
    ASSERT_NE(terminal, nullptr);
    EXPECT_TRUE(terminal->recovered);
    EXPECT_TRUE(terminal->partial);
}

// For every point and every time the commit reaches it: a fresh subject, a
// commit cut there, recovery, the checks, and a second recovery that finds
// nothing left.
inline void recover_after_every_cut(const std::function<std::unique_ptr<CrashSubject>()>& make_subject) {
    for (CommitPoint point : {CommitPoint::JournalCreated, CommitPoint::PlanWritten, CommitPoint::OperationApplied,
                              CommitPoint::OutcomeWritten, CommitPoint::TemporaryFlushed}) {
        int occurrence = 0;
        for (;; ++occurrence) {
            SCOPED_TRACE("point " + std::to_string(static_cast<int>(point)) + " occurrence " +
                         std::to_string(occurrence));
            const std::unique_ptr<CrashSubject> subject = make_subject();
            if (!subject) return;  // the maker has failed the test
            if (!commit_cut_at(*subject, point, occurrence)) break;
            const auto recovered = recover_interrupted_commits(subject->state()).value();
            ASSERT_EQ(recovered.size(), 1u);
            EXPECT_EQ(recovered[0].workspace_root, point == CommitPoint::JournalCreated ? "" : subject->workspace());
            expect_nothing_lost(*subject);
            EXPECT_EQ(recover_interrupted_commits(subject->state()).value(), std::vector<RecoveredCommit>{});
        }
        EXPECT_GT(occurrence, 0) << "the commit never reached point " << static_cast<int>(point);
    }
}

}  // namespace zenlow::testing
