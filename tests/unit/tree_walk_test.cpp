/*
 * Tests walk_manifest and its helpers on scratch trees: each test builds entries with system
 * calls, walks the top directory through a descriptor and checks the Manifest's keys, kinds,
 * revisions, counters and errors. Keys come out in byte order. Entries the snapshot cannot
 * represent (hard links, fifos, sockets, devices, names that are not valid text, unreadable
 * entries) are kept as Unsupported with a reason plus their device and inode. Later tests pin the
 * entry, byte and depth limits, the two cancellation predicates, the extended-attribute digest
 * format and which directory-open failures count as unreadable; two tests run their check as an
 * unprivileged user.
 */
#include "snapshot/tree_walk.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <atomic>
#include <vector>

#include "common/sha256.h"
#include "snapshot/walk_steps.h"
#include "snapshot_fixture.h"

namespace zenlow {
namespace {

using testing::ScratchDir;

// This is the metadata digest of an entry with no extended attributes: digest_extended_attributes
// of an empty set yields it.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The entry predicate never fires, and the second field turns content hashing on;
// ReadCancelStopsHashing shows that with it off no content is read.
WalkOptions hashing() { return WalkOptions{never_cancelled(), true}; }

// Walks a fresh descriptor of the scratch top, using the default scan limits unless a test narrows
// them.
ErrorResult<Manifest> walk(const ScratchDir& dir, const WalkOptions& options = hashing(),
                           std::uint64_t max_entries = kScanMaxEntries, std::uint64_t max_bytes = kScanMaxBytes) {
    UniqueFd top = dir.open();
    return walk_manifest(top.get(), options, max_entries, max_bytes, never_cancelled());
}

// Returns the keys in the manifest's iteration order, which the first test expects to be plain
// byte order.
std::vector<std::string> keys(const Manifest& manifest) {
    std::vector<std::string> out;
    for (const auto& [key, entry] : manifest.entries) out.push_back(key);
    return out;
}

// Binding creates the socket node at `path`, and the zeroed address with at most size minus one
// bytes copied keeps sun_path terminated. The descriptor is closed at once, which leaves only the
// node for the walk to find.
void bind_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Keys sort by raw bytes: "a.txt" comes before "a/b" because '.' (0x2E) is below '/' (0x2F), and
// the replaced names, which begin with byte 0xEF, come after every ASCII name. Only a.txt counts
// as regular: h and h2 share an inode, and the file named \xff is rejected for its name, so
// regular_files is 1 and bytes is 5.
TEST(TreeWalk, MixedTreeIsClassifiedAndOrderedByBytes) {
    ScratchDir dir;
    dir.write("a.txt", "hello");
    dir.make_dir("a/b");
    ASSERT_EQ(::symlink("../a.txt", (dir / "a/b/l").c_str()), 0);
    ASSERT_EQ(::symlink("x\xff", (dir / "a/bad-target").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0644), 0);
    dir.write("h", "linked");
    ASSERT_EQ(::link((dir / "h").c_str(), (dir / "h2").c_str()), 0);
    dir.write("\xff", "not text");
    bind_socket(dir / "s");
    ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    dir.make_dir("\xfe" "dir");
    dir.write("\xfe" "dir/inside", "x");

    auto manifest = walk(dir);
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(keys(*manifest), (std::vector<std::string>{"a", "a.txt", "a/b", "a/b/l", "a/bad-target", "h", "h2",
                                                          "null", "p", "s", "\xEF\xBF\xBD", "\xEF\xBF\xBD" "dir"}));
    EXPECT_EQ(manifest->regular_files, 1u);
    EXPECT_EQ(manifest->bytes, 5u);

    const ManifestEntry& text = manifest->entries.at("a.txt");
    EXPECT_EQ(text.kind, EntryKind::Regular);
    EXPECT_EQ(text.revision.content, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    // The content digest is the same hex string that sha256sum prints for the file, followed there
    // by two spaces and the path.
    EXPECT_EQ(text.revision.content.value() + "  " + (dir / "a.txt") + "\n",
              testing::command_output("sha256sum " + (dir / "a.txt")));
    EXPECT_EQ(text.revision.mode, 0644u);
    EXPECT_EQ(text.revision.metadata, kEmptySha256);
    EXPECT_EQ(text.size, 5u);
    EXPECT_FALSE(text.extended);
    EXPECT_FALSE(text.unsupported);

    // A directory has no content digest and a size of 0, but it still carries a mode and an
    // attribute digest.
    const ManifestEntry& a = manifest->entries.at("a");
    EXPECT_EQ(a.kind, EntryKind::Directory);
    EXPECT_EQ(a.revision.mode, 0755u);
    EXPECT_EQ(a.revision.metadata, kEmptySha256);
    EXPECT_FALSE(a.revision.content);
    EXPECT_EQ(a.size, 0u);

    // A symlink's revision carries only its kind and its target, stored as read and not resolved.
    EXPECT_EQ(manifest->entries.at("a/b/l").revision, (Revision{EntryKind::Symlink, {}, {}, {}, "../a.txt"}));
    // The target byte that is not valid UTF-8 is replaced by the same three-byte sequence used for
    // bad names.
    EXPECT_EQ(manifest->entries.at("a/bad-target").revision.target, "x\xEF\xBF\xBD");

    // name_on_disk differs from path wherever the manifest key had a byte replaced, so lstat must
    // use the original bytes.
    struct Expected {
        const char* path;
        const char* name_on_disk;
        UnsupportedReason reason;
    };
    for (const Expected& expected : {Expected{"h", "h", UnsupportedReason::Hardlink},
                                     Expected{"h2", "h2", UnsupportedReason::Hardlink},
                                     Expected{"p", "p", UnsupportedReason::Fifo},
                                     Expected{"s", "s", UnsupportedReason::Socket},
                                     Expected{"null", "null", UnsupportedReason::Device},
                                     Expected{"\xEF\xBF\xBD", "\xff", UnsupportedReason::Name},
                                     Expected{"\xEF\xBF\xBD" "dir", "\xfe" "dir", UnsupportedReason::Name}}) {
        SCOPED_TRACE(expected.path);
        const ManifestEntry& entry = manifest->entries.at(expected.path);
        struct stat st;
        ASSERT_EQ(::lstat((dir / expected.name_on_disk).c_str(), &st), 0);
        EXPECT_EQ(entry.kind, EntryKind::Unsupported);
        EXPECT_EQ(entry.revision, Revision{});
        EXPECT_EQ(entry.size, 0u);
        // Device and inode come from lstat of the entry itself, so h and h2 report the same inode.
        EXPECT_EQ(entry.unsupported, (UnsupportedDetail{expected.reason, st.st_dev, st.st_ino}));
    }
}

// The entry predicate is asked only once there is an entry to process. An empty top with limits of
// 10 finishes without a single call, while one file with a predicate that always returns true
// cancels the walk.
TEST(TreeWalk, EmptyTopDirectoryNeverAsksTheEntryPredicate) {
    ScratchDir dir;
    UniqueFd top = dir.open();
    int asked = 0;
    // `++asked, true` counts the call and then returns true, so any call at all would cancel the
    // walk.
    auto manifest = walk_manifest(top.get(), hashing(), 10, 10, [&] { return ++asked, true; });
    ASSERT_TRUE(manifest);
    EXPECT_EQ(*manifest, Manifest{});
    EXPECT_EQ(asked, 0);

    dir.write("f", "x");
    auto cancelled = walk_manifest(top.get(), hashing(), 10, 10, [] { return true; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), make_error(ErrorCode::Cancelled, "operation cancelled"));
}

// With hashing on, the read predicate is asked before the file's content is read, and it cancels.
// With hashing off, the content field is the empty string, while the mode and attribute digest are
// still recorded.
TEST(TreeWalk, ReadCancelStopsHashing) {
    ScratchDir dir;
    dir.write("f", "x");
    auto manifest = walk(dir, WalkOptions{[] { return true; }, true});
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().code, ErrorCode::Cancelled);
    // Without hashing no content is read, so the predicate is never asked.
    auto unhashed = walk(dir, WalkOptions{[] { return true; }, false});
    ASSERT_TRUE(unhashed);
    EXPECT_EQ(unhashed->entries.at("f").revision.content, "");
    EXPECT_EQ(unhashed->entries.at("f").revision.mode, 0644u);
    EXPECT_EQ(unhashed->entries.at("f").revision.metadata, kEmptySha256);
}

// The tree has four entries (one, two, sub, sub/pipe) and 8 bytes (5 + 3; the fifo adds none).
// Limits equal to those counts pass, and one less on either limit fails with that limit's message:
// 3 entries fails on entries, and 7 bytes fails on bytes.
TEST(TreeWalk, LimitsPassAtTheLimitAndFailOneBeyond) {
    ScratchDir dir;
    dir.write("one", "12345");
    dir.write("two", "123");
    dir.make_dir("sub");
    ASSERT_EQ(::mkfifo((dir / "sub/pipe").c_str(), 0644), 0);  // counted as an entry, not in bytes

    const std::string kEntries = "this workspace has too many entries to snapshot for a shell command";
    const std::string kBytes = "this workspace is too large to snapshot for a shell command";
    struct Case {
        std::uint64_t max_entries, max_bytes;
        std::string error;
    };
    for (const Case& c : {Case{4, 8, ""}, Case{3, 8, kEntries}, Case{4, 7, kBytes}}) {
        SCOPED_TRACE(std::to_string(c.max_entries) + "/" + std::to_string(c.max_bytes));
        auto manifest = walk(dir, hashing(), c.max_entries, c.max_bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(manifest) << manifest.error().message;
            EXPECT_EQ(manifest->entries.size(), 4u);
            EXPECT_EQ(manifest->bytes, 8u);
        } else {
            ASSERT_FALSE(manifest);
            EXPECT_EQ(manifest.error(), make_error(ErrorCode::LimitExceeded, c.error));
        }
    }
}

// 256 nested directories plus one file at the bottom give 257 entries and pass. A 257th level
// fails with the depth error, even with no file below it.
TEST(TreeWalk, DepthLimitAllows256LevelsAndFilesBelowThem) {
    for (int levels : {256, 257}) {
        SCOPED_TRACE(levels);
        ScratchDir dir;
        // Built with *at calls: the path grows past PATH_MAX.
        UniqueFd current = dir.open();
        for (int i = 0; i < levels; ++i) {
            ASSERT_EQ(::mkdirat(current.get(), "d", 0755), 0);
            current.reset(::openat(current.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(current);
        }
        // The descriptor returned for the new empty leaf is closed at once, since only the file's
        // existence matters.
        if (levels == 256) ::close(::openat(current.get(), "leaf", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        auto manifest = walk(dir);
        if (levels == 256) {
            ASSERT_TRUE(manifest) << manifest.error().message;
            EXPECT_EQ(manifest->entries.size(), 257u);
        } else {
            ASSERT_FALSE(manifest);
            EXPECT_EQ(manifest.error(),
                      make_error(ErrorCode::LimitExceeded, "the workspace nests deeper than the 256-level limit"));
        }
    }
}

// one and two get the same two attributes in opposite orders and must share one metadata digest,
// so the digest does not depend on the order of setting. Attributes leave content digests
// unchanged, and d's digest equals that of the single attribute user.a=1 in the next test.
TEST(TreeWalk, ExtendedAttributesEnterTheMetadataDigestOnly) {
    ScratchDir dir;
    dir.write("one", "same");
    dir.write("two", "same");
    dir.write("plain", "same");
    dir.make_dir("d");
    // The same two attributes, set in opposite orders.
    const std::string set = "setfattr -n user.a -v 1 " + (dir / "one") + " && setfattr -n user.b -v '' " +
                            (dir / "one") + " && setfattr -n user.b -v '' " + (dir / "two") +
                            " && setfattr -n user.a -v 1 " + (dir / "two") + " && setfattr -n user.a -v 1 " +
                            (dir / "d");
    // The test skips when setfattr is missing or the scratch file system refuses user attributes.
    if (std::system(set.c_str()) != 0) GTEST_SKIP() << "setfattr (attr package) or user attributes unavailable";

    auto manifest = walk(dir);
    ASSERT_TRUE(manifest) << manifest.error().message;
    const auto& one = manifest->entries.at("one");
    const auto& plain = manifest->entries.at("plain");
    EXPECT_EQ(one.revision.metadata, "98b1ba925ac0c4e067433e3026b2a4782f7754ea027d0f05f4782b997a78c590");
    EXPECT_EQ(manifest->entries.at("two").revision.metadata, one.revision.metadata);
    EXPECT_TRUE(one.extended);
    EXPECT_FALSE(plain.extended);
    EXPECT_EQ(one.revision.content, plain.revision.content);
    EXPECT_EQ(manifest->entries.at("d").revision.metadata,
              "01af29989236a417512ccb105e5af7c971d11f9876a347ccafabcdf8f4799cc6");
    EXPECT_TRUE(manifest->entries.at("d").extended);
}

TEST(TreeWalk, AttributeDigestIsTheSpecifiedRecordStream) {
    EXPECT_EQ(digest_extended_attributes({}), kEmptySha256);
    EXPECT_EQ(digest_extended_attributes({{"user.a", "1"}}),
              "01af29989236a417512ccb105e5af7c971d11f9876a347ccafabcdf8f4799cc6");
    EXPECT_EQ(digest_extended_attributes({{"user.a", "1"}, {"user.b", ""}}),
              "98b1ba925ac0c4e067433e3026b2a4782f7754ea027d0f05f4782b997a78c590");
    // One attribute's record is the tag "xattr", a NUL, the name, a NUL, the value length as eight
    // bytes with the low byte first, then the value. For user.a=1 that is 13 + 8 + 1 = 22 bytes,
    // and the digest is SHA-256 of that stream.
    const std::string record = std::string("xattr\0user.a\0", 13) + std::string("\x01\0\0\0\0\0\0\0", 8) + "1";
    EXPECT_EQ(digest_extended_attributes({{"user.a", "1"}}), sha256_hex(record));

    // Only these exact names and the empty name are ignored. A longer name, a prefixed one or a
    // shorter one still enters the digest.
    for (const char* name : {"", "com.apple.macl", "com.apple.provenance", "com.apple.lastuseddate#PS"})
        EXPECT_TRUE(is_ignored_attribute_name(name)) << name;
    for (const char* name : {"com.apple.provenance2", "user.com.apple.macl", "com.apple", "security.selinux"})
        EXPECT_FALSE(is_ignored_attribute_name(name)) << name;
}

// The walk runs unprivileged because root ignores modes. secret (mode 0000) cannot be opened and
// closed (mode 0000) cannot be entered, so both become unsupported/unreadable, and closed/inside
// never appears.
TEST(TreeWalk, UnreadableEntriesAsAnOrdinaryUser) {
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    dir.write("secret", "x", 0000);
    dir.make_dir("closed");
    dir.write("closed/inside", "x");
    ::chmod((dir / "closed").c_str(), 0000);
    dir.write("open", "x");

    const std::string result = testing::run_as_nobody([&] {
        auto manifest = walk(dir);
        if (!manifest) return "error: " + manifest.error().message;
        std::string out;
        for (const auto& [path, entry] : manifest->entries) {
            out += path + "=" + std::string(entry_kind_name(entry.kind));
            if (entry.unsupported) out += "/" + std::string(unsupported_reason_name(entry.unsupported->reason));
            out += " ";
        }
        return out + "files=" + std::to_string(manifest->regular_files);
    });
    // The unreadable file was classified regular before it failed to open, so
    // it stays counted.
    EXPECT_EQ(result, "closed=unsupported/unreadable open=regular secret=unsupported/unreadable files=2");
}

// A directory that fails to open for lack of descriptors must surface as an error, not be reported
// as unreadable and skipped.
TEST(TreeWalk, DescriptorExhaustionFailsInsteadOfHidingADirectory) {
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    dir.make_dir("sub");
    UniqueFd top = dir.open();
    const std::string result = testing::run_as_nobody([&] {
        // Fill the descriptor table so that opening the subdirectory fails with EMFILE.
        rlimit limit{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // top was opened before the child started, so it can be duplicated there. The loop stops
        // at the first failing dup, which leaves no free slot under the limit of 64.
        while (::dup(top.get()) >= 0) {
        }
        auto opened = open_entry_directory(top.get(), "sub");
        if (opened) return std::string(opened->unreadable ? "unreadable" : "opened");
        return opened.error().message;
    });
    // The OS text and error number must appear in the message, whatever prefix names the failing
    // step.
    EXPECT_NE(result.find("Too many open files (os error 24)"), std::string::npos) << result;
}

}  // namespace
}  // namespace zenlow

namespace zenlow {
namespace {

// Only failures meaning the directory is gone, closed to this user, or replaced by a link or a
// non-directory count as unreadable. Running out of descriptors or memory, and I/O errors, do not
// count, so the walk fails instead of hiding the directory.
TEST(TreeWalk, OnlyClosedVanishedOrReplacedDirectoriesCountAsUnreadable) {
    struct Case {
        const char* message;
        bool unreadable;
    };
    for (const Case& c : {
             Case{"could not inspect directory: not found", true},
             Case{"could not open directory without following links: Permission denied", true},
             Case{"symbolic links and junctions are not available", true},
             Case{"path component is not a directory", true},
             Case{"opened path component is not a regular directory", true},
             Case{"could not open directory without following links: Not a directory (os error 20)", true},
             Case{"could not open directory without following links: Too many levels of symbolic links (os error 40)",
                  true},
             Case{"could not clone directory: Too many open files (os error 24)", false},
             Case{"could not open directory without following links: Too many open files in system (os error 23)",
                  false},
             Case{"could not open directory without following links: Cannot allocate memory (os error 12)", false},
             Case{"could not inspect opened directory: Input/output error (os error 5)", false},
         }) {
        EXPECT_EQ(is_unreadable_directory_failure(c.message), c.unreadable) << c.message;
    }
}

}  // namespace
}  // namespace zenlow
