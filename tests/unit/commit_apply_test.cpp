#include "commit/apply_operation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <set>

#include "commit/commit_hook.h"
#include "commit_fixture.h"

namespace zenlow {
namespace {

constexpr off_t kLimit = 536870912;

using testing::CommitFixture;

}  // namespace

void PrintTo(const ApplyOutcome& outcome, std::ostream* out) {
    static const char* const kinds[] = {"Conflict", "Unapplied", "Error", "Applied"};
    *out << kinds[static_cast<int>(outcome.kind)] << "(" << outcome.reason << ")";
}

namespace {
using testing::file_text;
using testing::file_type;
using testing::mode_bits;

using UserAction = std::function<void(CommitFixture&)>;

void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

std::vector<ApplyOutcome> apply_plan(const CommitFixture& fixture) {
    std::vector<ApplyOutcome> outcomes;
    const CommitContext context = fixture.context();
    for (const Operation& operation : fixture.plan()) outcomes.push_back(apply_operation(operation, context));
    return outcomes;
}

std::string get_xattr(const std::string& path, const std::string& name) {
    char value[256];
    const ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    return length < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(length));
}

void make_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// One change of the command's, one interference of the user's after the
// snapshot, and what the single operation of the plan must answer; the
// workspace must then still hold the user's state.
TEST(ApplyOperation, RacesWithTheUser) {
    const auto edit = [](const std::string& bytes) {
        return [bytes](CommitFixture& f) { write_file(f.workspace("f"), bytes); };
    };
    const auto modify = [](const std::string& snapshot) { write_file(snapshot + "/f", "command"); };
    struct Case {
        std::string name;
        CommitFixture::Command command;
        UserAction user;
        ApplyOutcome expected;
        std::string user_bytes;  // what W/f holds afterwards ("" to skip)
    };
    const std::string changed = "the file changed after the snapshot";
    const std::string not_regular = "the path is no longer a regular file";
    const std::vector<Case> cases = {
        {"edit before ModifyFile", modify, edit("user"), ApplyOutcome::conflict(changed), "user"},
        {"edit before DeleteFile", [](const std::string& s) { ::unlink((s + "/f").c_str()); }, edit("user"),
         ApplyOutcome::conflict(changed), "user"},
        {"edit before Chmod", [](const std::string& s) { ::chmod((s + "/f").c_str(), 0600); }, edit("user"),
         ApplyOutcome::conflict(changed), "user"},
        {"new xattr, same bytes and mode", modify,
         [](CommitFixture& f) { ::setxattr(f.workspace("f").c_str(), "user.t", "v", 1, 0); },
         ApplyOutcome::conflict(changed), "base"},
        {"second hard link", modify,
         [](CommitFixture& f) { ::link(f.workspace("f").c_str(), f.workspace("f2").c_str()); },
         ApplyOutcome::conflict("the file now has multiple hard links"), "base"},
        {"FIFO at the path", modify,
         [](CommitFixture& f) {
             ::unlink(f.workspace("f").c_str());
             ::mkfifo(f.workspace("f").c_str(), 0644);
         },
         ApplyOutcome::conflict(not_regular), ""},
        {"link at the path", modify,
         [](CommitFixture& f) {
             ::unlink(f.workspace("f").c_str());
             ::symlink("g", f.workspace("f").c_str());
         },
         ApplyOutcome::conflict(not_regular), ""},
        {"socket at the path", modify,
         [](CommitFixture& f) {
             ::unlink(f.workspace("f").c_str());
             make_socket(f.workspace("f"));
         },
         ApplyOutcome::conflict(not_regular), ""},
        {"file removed", modify, [](CommitFixture& f) { ::unlink(f.workspace("f").c_str()); },
         ApplyOutcome::conflict("the file no longer exists"), ""},
        {"file in a directory the command deleted",
         [](const std::string& s) {
             ::unlink((s + "/d/inner").c_str());
             ::rmdir((s + "/d").c_str());
         },
         [](CommitFixture& f) {
             ::unlink(f.workspace("d/inner").c_str());
             write_file(f.workspace("d/user"), "u");
         },
         ApplyOutcome::conflict("the directory is not empty"), "base"},
        {"frozen file edited", modify, [](CommitFixture& f) { write_file(f.frozen_tree("f"), "tampered"); },
         ApplyOutcome::unapplied("the frozen version changed after it was scanned"), "base"},
        {"added file whose name the user took", [](const std::string& s) { write_file(s + "/n", "command"); },
         [](CommitFixture& f) { write_file(f.workspace("n"), "user"); },
         ApplyOutcome::conflict("an entry already exists at this path"), "base"},
        {"frozen added file edited", [](const std::string& s) { write_file(s + "/n", "command"); },
         [](CommitFixture& f) { write_file(f.frozen_tree("n"), "tampered"); },
         ApplyOutcome::unapplied("the frozen version changed after it was scanned"), "base"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommitFixture fixture;
        fixture.run().write("f", "base");
        fixture.run().make_dir("d");
        fixture.run().write("d/inner", "i");
        fixture.freeze(c.command);
        c.user(fixture);
        const std::vector<ApplyOutcome> outcomes = apply_plan(fixture);
        ASSERT_FALSE(outcomes.empty());
        // The case's operation is the last one that was not applied.
        ApplyOutcome last = ApplyOutcome::applied();
        for (const ApplyOutcome& outcome : outcomes)
            if (outcome.kind != ApplyOutcome::Kind::Applied) last = outcome;
        EXPECT_EQ(last.reason, c.expected.reason);
        EXPECT_EQ(last.kind, c.expected.kind);
        if (!c.user_bytes.empty()) {
            EXPECT_EQ(file_text(fixture.workspace("f")), c.user_bytes);
        }
        if (c.name.find("took") != std::string::npos) {
            EXPECT_EQ(file_text(fixture.workspace("n")), "user");
        }
    }
}

TEST(ApplyOperation, NothingIsWrittenThroughASwappedParent) {
    CommitFixture fixture;
    fixture.run().make_dir("p");
    fixture.run().write("p/f", "base");
    fixture.run().make_dir("elsewhere");
    fixture.run().write("elsewhere/f", "base");
    fixture.freeze([](const std::string& s) {
        write_file(s + "/p/f", "command");
        write_file(s + "/p/new", "command");
        ::symlink("x", (s + "/p/l").c_str());
    });
    ASSERT_EQ(std::system(("mv " + fixture.workspace("p") + " " + fixture.workspace("moved")).c_str()), 0);
    ASSERT_EQ(::symlink("elsewhere", fixture.workspace("p").c_str()), 0);
    for (const ApplyOutcome& outcome : apply_plan(fixture)) {
        EXPECT_EQ(outcome, ApplyOutcome::conflict("the parent directory is missing or changed: symbolic links and "
                                                  "junctions are not available"));
    }
    EXPECT_EQ(file_text(fixture.workspace("elsewhere/f")), "base");
    EXPECT_EQ(file_type(fixture.workspace("elsewhere/new")), 0u);
    EXPECT_EQ(file_type(fixture.workspace("elsewhere/l")), 0u);
}

TEST(ApplyOperation, AWriteWhileTheFileIsHashedIsKept) {
    CommitFixture fixture;
    fixture.run().write("f", "base");
    fixture.freeze([](const std::string& s) { write_file(s + "/f", "command"); });
    const std::string path = fixture.workspace("f");
    ScopedCommitHook hook([&](CommitPoint point, std::uint64_t) {
        if (point != CommitPoint::LiveFileHashed) return;
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        (void)!::write(fd, "+user", 5);
        ::close(fd);
    });
    EXPECT_EQ(apply_plan(fixture), std::vector<ApplyOutcome>{ApplyOutcome::conflict("the file changed before replacement")});
    EXPECT_EQ(file_text(path), "base+user");
}

TEST(ApplyOperation, AppliesEveryKindOfChange) {
    CommitFixture fixture;
    fixture.run().write("modify", "base");
    ::setxattr(fixture.workspace("modify").c_str(), "user.tag", "kept", 4, 0);
    fixture.run().write("delete", "base");
    fixture.run().write("chmod", "base", 0644);
    fixture.run().make_dir("gone/deeper");
    fixture.run().make_dir("dmode");
    ::symlink("modify", fixture.workspace("l").c_str());
    ::symlink("modify", fixture.workspace("dl").c_str());
    fixture.freeze([](const std::string& s) {
        write_file(s + "/modify", "command", 0600);
        ::unlink((s + "/delete").c_str());
        ::chmod((s + "/chmod").c_str(), 0640);
        ::rmdir((s + "/gone/deeper").c_str());
        ::rmdir((s + "/gone").c_str());
        ::chmod((s + "/dmode").c_str(), 0711);
        ::unlink((s + "/l").c_str());
        ::symlink("chmod", (s + "/l").c_str());
        ::unlink((s + "/dl").c_str());
        ::mkdir((s + "/ro").c_str(), 0500);
        ::mkdir((s + "/new").c_str(), 0755);
        write_file(s + "/new/file", "added", 0750);
        ::symlink("file", (s + "/new/link").c_str());
        ::symlink("/etc/passwd", (s + "/new/abs").c_str());
    });
    for (const ApplyOutcome& outcome : apply_plan(fixture)) {
        if (outcome.kind != ApplyOutcome::Kind::Applied) {
            EXPECT_EQ(outcome, ApplyOutcome::unapplied("symbolic link target is absolute"));
        }
    }
    EXPECT_EQ(file_text(fixture.workspace("modify")), "command");
    EXPECT_EQ(mode_bits(fixture.workspace("modify")), 0600u);
    EXPECT_EQ(get_xattr(fixture.workspace("modify"), "user.tag"), "kept");
    EXPECT_EQ(file_type(fixture.workspace("delete")), 0u);
    EXPECT_EQ(mode_bits(fixture.workspace("chmod")), 0640u);
    EXPECT_EQ(file_type(fixture.workspace("gone")), 0u);
    EXPECT_EQ(mode_bits(fixture.workspace("dmode")), 0711u);
    EXPECT_EQ(file_type(fixture.workspace("dl")), 0u);
    char target[16] = {};
    ASSERT_GT(::readlink(fixture.workspace("l").c_str(), target, sizeof target), 0);
    EXPECT_STREQ(target, "chmod");
    EXPECT_EQ(mode_bits(fixture.workspace("ro")), 0500u);
    EXPECT_EQ(file_text(fixture.workspace("new/file")), "added");
    EXPECT_EQ(mode_bits(fixture.workspace("new/file")), 0750u);
    EXPECT_EQ(file_type(fixture.workspace("new/link")), static_cast<mode_t>(S_IFLNK));
    EXPECT_EQ(file_type(fixture.workspace("new/abs")), 0u);
    EXPECT_EQ(testing::command_output("ls -a " + fixture.workspace() + " | grep -c zenlow-"), "0\n");
}

TEST(ApplyOperation, AddedDirectoryKeepsTheOwnerBitsUntilItsFinalization) {
    CommitFixture fixture;
    fixture.freeze([](const std::string& s) {
        ::mkdir((s + "/d").c_str(), 0500);
    });
    const CommitPlan plan = fixture.plan();
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(apply_operation(plan[0], fixture.context()), ApplyOutcome::applied());
    EXPECT_EQ(mode_bits(fixture.workspace("d")), 0700u);
    EXPECT_EQ(apply_operation(plan[1], fixture.context()), ApplyOutcome::applied());
    EXPECT_EQ(mode_bits(fixture.workspace("d")), 0500u);
}

TEST(ApplyOperation, SetIdBitsAndCapabilitiesOfTheCommandAreNotApplied) {
    CommitFixture fixture;
    fixture.run().write("cap", "base", 0755);
    fixture.run().write("keeps", "base", 04755);
    fixture.run().write("gains", "base", 0755);
    ASSERT_EQ(std::system(("setcap cap_net_raw+ep " + fixture.workspace("cap")).c_str()), 0);
    fixture.freeze([](const std::string& s) {
        write_file(s + "/cap", "command", 0755);
        write_file(s + "/added", "command", 06755);
        ::chmod((s + "/keeps").c_str(), 06755);
        ::chmod((s + "/gains").c_str(), 04755);
    });
    for (const ApplyOutcome& outcome : apply_plan(fixture)) EXPECT_EQ(outcome, ApplyOutcome::applied());
    EXPECT_EQ(file_text(fixture.workspace("cap")), "command");
    EXPECT_EQ(get_xattr(fixture.workspace("cap"), "security.capability"), "<none>");
    EXPECT_EQ(mode_bits(fixture.workspace("added")), 0755u);
    EXPECT_EQ(mode_bits(fixture.workspace("keeps")), 04755u);
    EXPECT_EQ(mode_bits(fixture.workspace("gains")), 0755u);
}

TEST(ApplyOperation, FrozenFilesUpToTheSizeLimit) {
    CommitFixture fixture;
    fixture.freeze([](const std::string& s) {
        const int fd = ::open((s + "/exact").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(::ftruncate(fd, kLimit), 0);
        ::close(fd);
    });
    const CommitPlan plan = fixture.plan();
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(apply_operation(plan[0], fixture.context()), ApplyOutcome::applied());
    struct stat status;
    ASSERT_EQ(::stat(fixture.workspace("exact").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, kLimit);
    // The capture refuses such a file before; only a plan can name one.
    const int fd = ::open(fixture.frozen_tree("over").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::ftruncate(fd, kLimit + 1), 0);
    ::close(fd);
    EXPECT_EQ(apply_operation(AddFile{"over", Revision{EntryKind::Regular, "0", 0644, {}, {}}}, fixture.context()),
              ApplyOutcome::unapplied("the file is larger than the 536870912-byte limit for a single applied file"));
    EXPECT_EQ(file_type(fixture.workspace("over")), 0u);
}

TEST(ApplyOperation, ErrorsUnderAnImmutableDirectory) {
    CommitFixture fixture;
    fixture.run().make_dir("sub");
    fixture.run().write("sub/f", "base");
    fixture.freeze([](const std::string& s) {
        write_file(s + "/sub/a", "command");
        write_file(s + "/sub/f", "command");
        ::mkdir((s + "/sub/d").c_str(), 0755);
    });
    ASSERT_EQ(std::system(("chattr +i " + fixture.workspace("sub")).c_str()), 0);
    const std::vector<ApplyOutcome> outcomes = apply_plan(fixture);
    (void)std::system(("chattr -i " + fixture.workspace("sub")).c_str());
    const std::string eperm = ": Operation not permitted (os error 1)";
    EXPECT_EQ(outcomes, (std::vector<ApplyOutcome>{ApplyOutcome::error("could not create a temporary file" + eperm),
                                                   ApplyOutcome::error("could not create the file" + eperm),
                                                   ApplyOutcome::error("could not create the directory" + eperm)}));
    EXPECT_EQ(file_text(fixture.workspace("sub/f")), "base");
}

TEST(ApplyOperation, LinkAndModeRefusals) {
    CommitFixture fixture;
    ::symlink("a", fixture.workspace("l").c_str());
    ::symlink("a", fixture.workspace("gone").c_str());
    fixture.run().write("plain", "x");
    fixture.freeze([](const std::string& s) { ::unlink((s + "/gone").c_str()); });
    ::unlink(fixture.workspace("gone").c_str());
    EXPECT_EQ(apply_plan(fixture), std::vector<ApplyOutcome>{ApplyOutcome::conflict("the link no longer exists")});
    // The diff refuses such targets already; the commit checks them again.
    const Revision link_to_a{EntryKind::Symlink, {}, {}, {}, "a"};
    struct Case {
        Operation operation;
        ApplyOutcome expected;
    };
    for (const Case& c : {
             Case{ReplaceSymlink{"l", link_to_a, "../../out"},
                  ApplyOutcome::unapplied("symbolic link target leaves the workspace")},
             Case{AddSymlink{"x", "/etc/passwd"}, ApplyOutcome::unapplied("symbolic link target is absolute")},
             Case{Chmod{"l", link_to_a, 0644}, ApplyOutcome::unapplied("mode changes apply only to files and directories")},
             Case{DeleteSymlink{"l", Revision{EntryKind::Symlink, {}, {}, {}, "b"}},
                  ApplyOutcome::conflict("the link changed after the snapshot")},
             Case{DeleteSymlink{"l", Revision{EntryKind::Symlink, {}, {}, {}, {}}},
                  ApplyOutcome::conflict("the link changed after the snapshot")},
             Case{DeleteSymlink{"plain", link_to_a}, ApplyOutcome::conflict("the path is no longer a symbolic link")},
             Case{AddSymlink{"plain", "a"}, ApplyOutcome::conflict("an entry already exists at this path")},
             Case{ReplaceSymlink{"l", link_to_a, "plain"}, ApplyOutcome::applied()},
         }) {
        EXPECT_EQ(apply_operation(c.operation, fixture.context()), c.expected);
    }
    char target[16] = {};
    ASSERT_GT(::readlink(fixture.workspace("l").c_str(), target, sizeof target), 0);
    EXPECT_STREQ(target, "plain");
}

TEST(ApplyOperation, TemporaryNamesCountFromOneAndNeverRepeat) {
    // The first name of a fresh process: the statement runs in the test binary
    // started anew, where nothing has taken a name yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto first_counts_from_one = [] {
        return temporary_entry_name("apply") == ".zenlow-apply-" + std::to_string(::getpid()) + "-1";
    };
    EXPECT_EXIT(::_exit(first_counts_from_one() ? 0 : 1), ::testing::ExitedWithCode(0), "");
    std::set<std::string> names;
    for (int i = 0; i < 100; ++i) {
        const std::string name = temporary_entry_name(i % 2 ? "apply" : "link");
        names.insert(name.substr(name.rfind('-')));
    }
    EXPECT_EQ(names.size(), 100u);
}

}  // namespace
}  // namespace zenlow
