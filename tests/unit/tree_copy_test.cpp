/*
 * Tests copy_workspace_tree on scratch trees: each test builds a source directory, copies it into
 * a destination through copy_tree, then compares bytes, modes, times and the returned manifest
 * with the source and with a hashing walk_manifest of the source. RecordingCopier takes the place
 * of FileCopier to count clone attempts and to force either the streaming fallback (EOPNOTSUPP) or
 * a hard failure (EIO). ReflinkMount supplies a loop-mounted XFS so that the real clone path can
 * be compared with the streamed one. Tests that need it, or a file system that keeps holes, skip
 * when none is available.
 */
#include "snapshot/tree_copy.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "common/sha256.h"
#include "snapshot/tree_walk.h"
#include "snapshot_fixture.h"
#include "sparse_files.h"

namespace zenlow {
namespace {

using testing::ScratchDir;

// Counts clone attempts and can refuse them with a chosen error number.
class RecordingCopier : public FileCopier {
public:
    // With `injected` zero, every clone goes to FileCopier::clone_file. Any other value is
    // returned as the error number of every clone, and the files are never touched.
    explicit RecordingCopier(int injected = 0) : injected_(injected) {}
    // Counts clone attempts, whether or not they succeed. The counter is atomic and mutable
    // because clone_file is const, and the count stays correct if it is called from more than one
    // thread.
    mutable std::atomic<int> clones{0};
    // Counts clones that returned 0, so clones minus cloned is the number of files that fell back
    // to streaming or failed.
    mutable std::atomic<int> cloned{0};

protected:
    int clone_file(int dest, int source) const override {
        ++clones;
        // The base call is skipped when an error is injected, so an injected EOPNOTSUPP never
        // reflinks, even on a file system that could.
        const int error = injected_ != 0 ? injected_ : FileCopier::clone_file(dest, source);
        if (error == 0) ++cloned;
        return error;
    }

private:
    int injected_;
};

// copy_workspace_tree fills the manifest through an out parameter, so the manifest is kept next to
// the result of the same run.
struct CopyRun {
    ErrorResult<void> result;
    Manifest manifest;
};

// Opens both directories as descriptors that UniqueFd closes when the run ends, and copies the
// whole source with the default scan limits. `read_cancel` goes into the copy options while the
// entry predicate stays never_cancelled, so a test can stop the copy inside a file rather than
// between entries.
CopyRun copy_tree(const std::string& source, const std::string& dest, const FileCopier& copier,
                  CancelPredicate read_cancel = never_cancelled()) {
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd to(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    CopyOptions options{&copier, read_cancel, true};
    CopyRun run{{}, {}};
    run.result = copy_workspace_tree(from.get(), to.get(), "", 0, options, kScanMaxEntries, kScanMaxBytes,
                                     never_cancelled(), run.manifest);
    return run;
}

// Runs a hashing walk with the default limits. A failed walk is reported through EXPECT_TRUE and
// yields an empty Manifest, so the caller's comparison fails instead of the test dereferencing an
// error.
Manifest hashed_walk(const std::string& path) {
    UniqueFd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto manifest = walk_manifest(top.get(), WalkOptions{never_cancelled(), true}, kScanMaxEntries, kScanMaxBytes,
                                  never_cancelled());
    EXPECT_TRUE(manifest) << manifest.error().message;
    return manifest ? *manifest : Manifest{};
}

// Returns the permission and special bits of the entry itself, without following links. A failed
// lstat yields 07777, a mode no test expects, so a missing copy shows up as a mismatch.
mode_t copied_mode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Builds 3 MiB plus 17 bytes whose values vary with their offset. The size is not a whole number
// of 1 MiB blocks, so a copy ends with a partial block, and a block written in the wrong place
// changes the digest.
std::string large_content() {
    std::string bytes(3 * 1048576 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
}

// A small tree with every kind the copy handles.
void fill_source(const ScratchDir& dir) {
    // The tree holds five regular files in all (a.txt, empty, setuid, large.bin, ro/f), which the
    // clone count in the streamed test relies on.
    dir.make_dir("src");
    dir.write("src/a.txt", "hello");
    dir.write("src/empty", "");
    dir.write("src/setuid", "#!/bin/sh\n", 04755);
    dir.write("src/large.bin", large_content());
    dir.make_dir("src/ro");
    // The file is written before src/ro is made 0555, so the source holds an entry below a
    // read-only directory.
    dir.write("src/ro/f", "inside a read-only directory");
    ::chmod((dir / "src/ro").c_str(), 0555);
    ::symlink("a.txt", (dir / "src/link").c_str());
    ::symlink("t\xff" "rget", (dir / "src/odd-link").c_str());
}

// EOPNOTSUPP makes every clone attempt fall back to streaming, so each of the five regular files
// is tried once: clones ends at 5 while cloned stays 0.
TEST(TreeCopy, StreamedCopyMatchesItsSourceAndItsManifest) {
    ScratchDir dir;
    fill_source(dir);
    dir.make_dir("dest", 0700);
    RecordingCopier copier(EOPNOTSUPP);  // as on ext4: every file is streamed
    CopyRun run = copy_tree(dir / "src", dir / "dest", copier);
    ASSERT_TRUE(run.result) << run.result.error().message;

    // For each file, the bytes on both sides must match, and the manifest digest must equal sha256
    // of the source bytes, the empty file included.
    for (const char* file : {"a.txt", "empty", "setuid", "large.bin", "ro/f"}) {
        SCOPED_TRACE(file);
        const std::string bytes = testing::read_bytes(dir / (std::string("src/") + file));
        EXPECT_EQ(testing::read_bytes(dir / (std::string("dest/") + file)), bytes);
        EXPECT_EQ(run.manifest.entries.at(file).revision.content, sha256_hex(bytes));
    }
    EXPECT_EQ(run.manifest.entries.at("empty").revision.content,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The setuid bit survives both in the manifest mode and on disk.
    EXPECT_EQ(run.manifest.entries.at("setuid").revision.mode, 04755u);
    EXPECT_EQ(copied_mode(dir / "dest/setuid"), 04755u);
    EXPECT_EQ(copied_mode(dir / "dest/ro"), 0555u);
    EXPECT_EQ(copied_mode(dir / "dest"), 0700u);  // the top is the caller's
    EXPECT_EQ(testing::read_bytes(dir / "dest/ro/f"), "inside a read-only directory");

    // Link targets byte for byte on disk, lossy in the revision.
    char target[64];
    // readlink writes no terminator and returns -1 on failure; the max with 0 keeps a failure from
    // becoming a negative length.
    const ssize_t length = ::readlink((dir / "dest/odd-link").c_str(), target, sizeof target);
    EXPECT_EQ(std::string(target, static_cast<std::size_t>(std::max<ssize_t>(length, 0))), "t\xff" "rget");
    // In the manifest target, the byte that is not valid UTF-8 is replaced by a three-byte
    // replacement sequence, while the link on disk keeps the original byte.
    EXPECT_EQ(run.manifest.entries.at("odd-link").revision.target, "t\xEF\xBF\xBD" "rget");

    // The copy's manifest is what a hashing walk of the source records.
    EXPECT_EQ(run.manifest, hashed_walk(dir / "src"));
    EXPECT_EQ(copier.clones.load(), 5);
}

// Each sparse layout is first checked for holes in the source. If the scratch file system stores
// it densely, the test skips, since the copy could not keep holes either.
TEST(TreeCopy, StreamedCopiesKeepHoles) {
    ScratchDir dir;
    dir.make_dir("src");
    for (const auto& layout : testing::sparse_layouts()) {
        testing::write_sparse_file(dir / ("src/" + layout.name), layout);
        if (!testing::keeps_holes(dir / ("src/" + layout.name), layout))
            GTEST_SKIP() << "the file system under /var/tmp keeps no holes";
    }
    dir.make_dir("dest");
    RecordingCopier copier(EOPNOTSUPP);
    CopyRun run = copy_tree(dir / "src", dir / "dest", copier);
    ASSERT_TRUE(run.result) << run.result.error().message;
    for (const auto& layout : testing::sparse_layouts()) {
        SCOPED_TRACE(layout.name);
        testing::expect_sparse_copy(dir / ("src/" + layout.name), dir / ("dest/" + layout.name), layout);
    }
    // The digests are those of every byte, the holes' zeros included.
    EXPECT_EQ(run.manifest, hashed_walk(dir / "src"));
}

// The on-disk time 1700000000.123456789 is kept exactly, while the manifest stores whole
// milliseconds: 1700000000 × 1000 + 123456789 / 1000000 = 1700000000123, with the sub-millisecond
// part truncated. A time one day before the epoch is recorded as 0 ms and is not applied to the
// copy.
TEST(TreeCopy, ModificationTimesAreKeptToTheNanosecond) {
    ScratchDir dir;
    dir.make_dir("src");
    dir.write("src/recent", "r");
    dir.write("src/ancient", "a");
    // UTIME_OMIT leaves the access time alone, so only the modification time is set.
    const struct timespec recent[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    const struct timespec ancient[2] = {{0, UTIME_OMIT}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src/recent").c_str(), recent, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src/ancient").c_str(), ancient, 0), 0);
    dir.make_dir("dest");
    const FileCopier copier;
    CopyRun run = copy_tree(dir / "src", dir / "dest", copier);
    ASSERT_TRUE(run.result) << run.result.error().message;

    struct stat st;
    ASSERT_EQ(::stat((dir / "dest/recent").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(run.manifest.entries.at("recent").mtime_ms, 1700000000123u);
    ASSERT_EQ(::stat((dir / "dest/ancient").c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, 0);  // not copied: the copy keeps its creation time
    EXPECT_EQ(run.manifest.entries.at("ancient").mtime_ms, 0u);
}

// Root could set the time on any file. Running the copy as an ordinary user shows that the time
// still reaches a file whose copy ends up with mode 0444.
TEST(TreeCopy, ReadOnlyCopyKeepsItsTimeForAnOrdinaryUser) {
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    dir.make_dir("src");
    dir.write("src/ro", "read only", 0444);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src/ro").c_str(), times, 0), 0);
    dir.make_dir("dest");
    // The destination belongs to uid/gid 65534 so that the child running as that user can create
    // entries in it; the source stays root's but readable.
    ASSERT_EQ(::chown((dir / "dest").c_str(), 65534, 65534), 0);

    const std::string result = testing::run_as_nobody([&] {
        const FileCopier copier;
        CopyRun run = copy_tree(dir / "src", dir / "dest", copier);
        if (!run.result) return run.result.error().message;
        struct stat st;
        if (::stat((dir / "dest/ro").c_str(), &st) != 0) return std::string("no copy");
        return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
               std::to_string(st.st_mode & 07777);
    });
    // The result is seconds.nanoseconds, then the mode in decimal: the 5 ns survive, and 0444
    // prints as 292.
    EXPECT_EQ(result, "1600000000.5 292");
}

// Seven entries are recorded as Unsupported: the fifo, the socket, the character device, both
// names of the hard-linked file and the two names that are not valid text. bad\xfe/below never
// appears because its directory is not entered, and nothing is created in dest.
TEST(TreeCopy, UnsupportedEntriesAreRecordedButNotCreated) {
    ScratchDir dir;
    dir.make_dir("src");
    ASSERT_EQ(::mkfifo((dir / "src/fifo").c_str(), 0644), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    // The address is zeroed and at most its size minus one bytes are copied into sun_path, so the
    // path stays NUL-terminated.
    address.sun_family = AF_UNIX;
    (dir / "src/sock").copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(sock);
    ASSERT_EQ(::mknod((dir / "src/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    dir.write("src/h1", "linked");
    ASSERT_EQ(::link((dir / "src/h1").c_str(), (dir / "src/h2").c_str()), 0);
    dir.write("src/\xff", "bad name");
    dir.make_dir("src/bad\xfe");
    dir.write("src/bad\xfe/below", "never copied");
    dir.make_dir("dest");

    const FileCopier copier;
    CopyRun run = copy_tree(dir / "src", dir / "dest", copier);
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_EQ(run.manifest.entries.size(), 7u);
    for (const auto& [path, entry] : run.manifest.entries) {
        EXPECT_EQ(entry.kind, EntryKind::Unsupported) << path;
        EXPECT_TRUE(entry.unsupported) << path;
    }
    // ls -A prints nothing only when dest has no entries at all, hidden ones included.
    EXPECT_EQ(testing::command_output("ls -A " + (dir / "dest")), "");
}

// EIO is not among the errors that fall back to streaming. The copy fails with the OS text and
// error number in its message and must not leave a partial dest/f behind.
TEST(TreeCopy, CloneErrorOutsideTheFallbackListFailsAndLeavesNoFile) {
    ScratchDir dir;
    dir.make_dir("src");
    dir.write("src/f", "content");
    dir.make_dir("dest");
    RecordingCopier copier(EIO);
    CopyRun run = copy_tree(dir / "src", dir / "dest", copier);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(),
              make_error(ErrorCode::Internal, "could not clone file: Input/output error (os error 5)"));
    EXPECT_NE(::access((dir / "dest/f").c_str(), F_OK), 0);
}

// The read predicate returns true from its third call on. The expected 2 MiB size means the first
// two 1 MiB blocks were written before the third check cancelled, and that partial copy stays on
// disk.
TEST(TreeCopy, CancellationStopsAtABlockBoundaryAndLeavesThePartialCopy) {
    ScratchDir dir;
    dir.make_dir("src");
    dir.write("src/large.bin", large_content());
    dir.make_dir("dest");
    int reads = 0;
    const FileCopier copier;
    CopyRun run = copy_tree(dir / "src", dir / "dest", copier, [&] { return ++reads > 2; });
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), make_error(ErrorCode::Cancelled, "operation cancelled"));
    EXPECT_EQ(testing::read_bytes(dir / "dest/large.bin").size(), 2u * 1048576u);
}

// The clone path needs a file system with reflinks: a loop-mounted XFS image.
class ReflinkMount {
public:
    // One shell command creates a 320M image, formats it as XFS with reflinks and loop-mounts it
    // on dir/xfs. If any step fails, including mkfs.xfs being absent, mounted_ stays false and the
    // tests skip.
    explicit ReflinkMount(const ScratchDir& dir) : mount_point_(dir / "xfs") {
        const std::string image = dir / "xfs.img";
        dir.make_dir("xfs");
        if (std::system(("command -v mkfs.xfs >/dev/null && truncate -s 320M " + image +
                         " && mkfs.xfs -q -m reflink=1 " + image + " 2>/dev/null && mount -o loop " + image + " " +
                         mount_point_ + " 2>/dev/null")
                            .c_str()) == 0) {
            mounted_ = true;
        }
    }
    ~ReflinkMount() {
        // The unmount is a lazy detach, so a descriptor still open below the mount does not make
        // it fail. Because the mount is declared after the ScratchDir in the test, it is detached
        // before the scratch directory is removed.
        if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& path() const { return mount_point_; }

private:
    std::string mount_point_;
    bool mounted_ = false;
};

// The same three files are copied twice on the reflink mount, once cloned and once forced to
// stream. Both manifests must match, so a cloned file's digest is computed from its bytes just as
// a streamed file's is.
TEST(TreeCopy, ReflinkClonesHashToTheSameDigestsAsStreamedCopies) {
    ScratchDir dir;
    ReflinkMount xfs(dir);
    if (!xfs.mounted())
        GTEST_SKIP() << "no reflink file system: needs root, loop devices and mkfs.xfs (xfsprogs)";
    const std::string base = xfs.path();
    ASSERT_EQ(::mkdir((base + "/src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((base + "/cloned").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((base + "/streamed").c_str(), 0755), 0);
    const std::string large = large_content();
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"a.txt", "hello"}, {"empty", ""}, {"large.bin", large}}) {
        std::ofstream(base + "/src/" + name, std::ios::binary) << bytes;
    }
    RecordingCopier cloning;
    CopyRun cloned = copy_tree(base + "/src", base + "/cloned", cloning);
    RecordingCopier streaming(EOPNOTSUPP);
    CopyRun streamed = copy_tree(base + "/src", base + "/streamed", streaming);
    ASSERT_TRUE(cloned.result) << cloned.result.error().message;
    ASSERT_TRUE(streamed.result) << streamed.result.error().message;
    // All three files clone without error, the empty one included, while the streaming copier
    // never succeeds.
    EXPECT_EQ(cloning.cloned.load(), 3);
    EXPECT_EQ(streaming.cloned.load(), 0);
    EXPECT_EQ(cloned.manifest, streamed.manifest);
    EXPECT_EQ(cloned.manifest.entries.at("large.bin").revision.content, sha256_hex(large));
    EXPECT_EQ(testing::read_bytes(base + "/cloned/large.bin"), large);
}

}  // namespace
}  // namespace zenlow
