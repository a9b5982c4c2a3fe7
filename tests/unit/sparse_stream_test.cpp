// The hole-keeping stream on its own: file systems that cannot seek data,
// destinations that must get the zeros written, offsets other than 0,
// cancellation inside a hole, and sources that change size during the copy
// (which must end where the plain read loop ends).

#include "snapshot/sparse_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "common/sha256.h"
#include "snapshot/content_hash.h"
#include "snapshot_fixture.h"
#include "sparse_files.h"

namespace zenlow {
namespace {

using testing::kMiB;
using testing::file_bytes;
using testing::ScratchDir;
using testing::SparseLayout;

// A file system without SEEK_DATA and SEEK_HOLE: they fail with this error.
thread_local int refused_with = EINVAL;
thread_local int refused_seeks = 0;
off_t seek_without_data(int fd, off_t offset, int whence) {
    if (whence == SEEK_DATA || whence == SEEK_HOLE) {
        ++refused_seeks;
        errno = refused_with;
        return -1;
    }
    return ::lseek(fd, offset, whence);
}

UniqueFd open_source(const ScratchDir& dir) { return dir.open("src", O_RDONLY); }

UniqueFd create_copy(const ScratchDir& dir, int extra_flags = 0) {
    ::unlink((dir / "copy").c_str());
    return UniqueFd(::open((dir / "copy").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | extra_flags, 0644));
}

TEST(SparseStream, FileSystemsThatCannotSeekDataAreReadPlainly) {
    ScratchDir dir;
    for (int error : {EINVAL, EOPNOTSUPP}) {
        for (const SparseLayout& layout : testing::sparse_layouts()) {
            SCOPED_TRACE(layout.name + " " + std::to_string(error));
            testing::write_sparse_file(dir / "src", layout);
            UniqueFd source = open_source(dir);
            UniqueFd copy = create_copy(dir);
            refused_with = error;
            refused_seeks = 0;
            auto digest = stream_and_hash(source.get(), copy.get(), never_cancelled(), seek_without_data);
            ASSERT_TRUE(digest) << digest.error().message;
            const std::string bytes = file_bytes(dir / "src");
            EXPECT_EQ(*digest, sha256_hex(bytes));
            EXPECT_TRUE(file_bytes(dir / "copy") == bytes);
            // Dense files never ask; files with holes asked once and gave up.
            EXPECT_EQ(refused_seeks, testing::has_holes(layout) ? 1 : 0);
        }
    }
}

// Where the destination is not a fresh file at its end, a skipped hole would
// leave its old bytes or land elsewhere: the zeros are written instead.
TEST(SparseStream, DestinationsThatWouldNotReadZerosGetThemWritten) {
    struct Destination {
        std::string name;
        std::string before;  // the destination's bytes before the copy
        off_t offset;        // where the copy starts in it
        int flags;
    };
    const off_t gap = 4 * kMiB + 3;
    ScratchDir dir;
    for (const SparseLayout& layout : testing::sparse_layouts()) {
        testing::write_sparse_file(dir / "src", layout);
        const std::string bytes = file_bytes(dir / "src");
        for (const Destination& d : {
                 Destination{"fresh", "", 0, 0},
                 Destination{"past_its_end", "head", gap, 0},
                 Destination{"holding_bytes", std::string(static_cast<std::size_t>(layout.size) + 100, 'x'), 0, 0},
                 Destination{"appending", "head", 4, O_APPEND},
             }) {
            SCOPED_TRACE(layout.name + " into " + d.name);
            UniqueFd source = open_source(dir);
            UniqueFd copy = create_copy(dir, d.flags);
            ASSERT_EQ(::write(copy.get(), d.before.data(), d.before.size()), static_cast<ssize_t>(d.before.size()));
            ASSERT_EQ(::lseek(copy.get(), d.offset, SEEK_SET), d.offset);
            auto digest = stream_and_hash(source.get(), copy.get(), never_cancelled());
            ASSERT_TRUE(digest) << digest.error().message;
            EXPECT_EQ(*digest, sha256_hex(bytes));
            std::string expected = d.before;
            expected.resize(std::max(expected.size(), static_cast<std::size_t>(d.offset + layout.size)), '\0');
            expected.replace(static_cast<std::size_t>(d.offset), bytes.size(), bytes);
            EXPECT_TRUE(file_bytes(dir / "copy") == expected);
        }
    }
}

TEST(SparseStream, StartsAtTheSourcesOffset) {
    struct Case {
        std::size_t layout;  // index in sparse_layouts
        off_t from;
    };
    ScratchDir dir;
    for (const Case& c : {Case{1, 2 * kMiB + 5}, Case{1, 3 * kMiB + 7}, Case{2, 2 * kMiB}, Case{4, 2 * kMiB + 1000},
                          Case{3, 8 * kMiB}}) {
        const SparseLayout& layout = testing::sparse_layouts().at(c.layout);
        SCOPED_TRACE(layout.name + " from " + std::to_string(c.from));
        testing::write_sparse_file(dir / "src", layout);
        UniqueFd source = open_source(dir);
        ASSERT_EQ(::lseek(source.get(), c.from, SEEK_SET), c.from);
        UniqueFd copy = create_copy(dir);
        auto digest = stream_and_hash(source.get(), copy.get(), never_cancelled());
        ASSERT_TRUE(digest) << digest.error().message;
        const std::string rest = file_bytes(dir / "src").substr(static_cast<std::size_t>(c.from));
        EXPECT_EQ(*digest, sha256_hex(rest));
        EXPECT_TRUE(file_bytes(dir / "copy") == rest);
        EXPECT_EQ(::lseek(source.get(), 0, SEEK_CUR), layout.size);  // read to its end, as the plain loop leaves it
    }
}

TEST(SparseStream, CancellationIsAskedBeforeEachBlockOfAHole) {
    ScratchDir dir;
    testing::write_sparse_file(dir / "src", testing::sparse_layouts().at(3));  // all hole, 8 MiB
    UniqueFd source = open_source(dir);
    UniqueFd copy = create_copy(dir);
    int asked = 0;
    auto digest = stream_and_hash(source.get(), copy.get(), [&] { return ++asked > 3; });
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), make_error(ErrorCode::Cancelled, "operation cancelled"));
    EXPECT_EQ(asked, 4);
}

// The loop the stream replaces: 1 MiB reads until one returns 0, the predicate
// asked before each.
std::string plain_copy(int source, int dest, const std::function<void()>& before_read) {
    std::uint8_t* block = thread_content_block();
    Sha256 hasher;
    for (;;) {
        before_read();
        const ssize_t got = ::read(source, block, kContentBlockSize);
        if (got <= 0) break;
        hasher.update(block, static_cast<std::size_t>(got));
        if (::write(dest, block, static_cast<std::size_t>(got)) != got) return "short write";
    }
    return hasher.finish_hex();
}

// A source that shrinks or grows at the n-th block ends where the plain loop
// would have ended with the same change before its n-th read: on 1 MiB-aligned
// holes the two take the same blocks.
TEST(SparseStream, ASourceThatChangesSizeEndsWhereThePlainLoopWould) {
    const SparseLayout layout{"aligned", {{kMiB, static_cast<std::size_t>(kMiB)}}, 3 * kMiB};
    struct Change {
        std::string name;
        std::function<void(int fd)> apply;
    };
    const std::vector<Change> changes{
        {"truncated_into_the_first_hole", [](int fd) { ASSERT_EQ(::ftruncate(fd, kMiB / 2 + 3), 0); }},
        {"truncated_into_the_run", [](int fd) { ASSERT_EQ(::ftruncate(fd, kMiB + 100), 0); }},
        {"emptied", [](int fd) { ASSERT_EQ(::ftruncate(fd, 0), 0); }},
        {"appended_to", [](int fd) { ASSERT_EQ(::pwrite(fd, "grown", 5, 3 * kMiB), 5); }},
        {"grown_past_a_new_hole", [](int fd) { ASSERT_EQ(::pwrite(fd, "grown", 5, 5 * kMiB), 5); }},
    };
    ScratchDir dir;
    for (const Change& change : changes) {
        for (int at_block = 1; at_block <= 7; ++at_block) {
            SCOPED_TRACE(change.name + " before block " + std::to_string(at_block));
            std::string copies[2];
            std::string digests[2];
            for (int plain = 0; plain < 2; ++plain) {
                testing::write_sparse_file(dir / "src", layout);
                UniqueFd source = open_source(dir);
                UniqueFd writer = dir.open("src", O_WRONLY);
                UniqueFd copy = create_copy(dir);
                int blocks = 0;
                auto before_block = [&] {
                    if (++blocks == at_block) change.apply(writer.get());
                };
                if (plain == 1) {
                    digests[plain] = plain_copy(source.get(), copy.get(), before_block);
                } else {
                    auto digest = stream_and_hash(source.get(), copy.get(), [&] {
                        before_block();
                        return false;
                    });
                    ASSERT_TRUE(digest) << digest.error().message;
                    digests[plain] = *digest;
                }
                copies[plain] = file_bytes(dir / "copy");
            }
            EXPECT_EQ(copies[0].size(), copies[1].size());
            EXPECT_TRUE(copies[0] == copies[1]);
            EXPECT_EQ(digests[0], digests[1]);
            EXPECT_EQ(digests[0], sha256_hex(copies[0]));
        }
    }
}

}  // namespace
}  // namespace zenlow
