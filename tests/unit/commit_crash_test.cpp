// A commit cut short at every point where a crash leaves a different state on
// disk, then recovered: nothing of the user's or of the command's is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "commit/commit_changeset.h"
#include "commit/commit_hook.h"
#include "commit/journal.h"
#include "commit/recovery.h"
#include "commit_fixture.h"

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
