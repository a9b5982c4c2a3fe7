// The overlay's lower layer read back after the copy: what it records of the
// copy equals a hashing walk of the copy itself, it declines whatever the
// scan child could see otherwise, and the entries it completes an upper
// scan with are refused where they would not fit.

#include "snapshot/lower_layer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "random_snapshot_tree.h"
#include "snapshot/copy_backend.h"
#include "snapshot/overlay_backend.h"
#include "snapshot/tree_walk.h"
#include "snapshot_fixture.h"

namespace zenlow::testing {
namespace {

// A generated workspace copied as prepare copies it.
class CopiedTree : public ::testing::Test {
protected:
    void SetUp() override {
        generate_snapshot_tree(dir.make_dir("src"), 5);
        UniqueFd source = dir.open("src");
        auto copied = create_tree_copy(FileCopier(), source.get(), dir / "lower", kScanMaxEntries,
                                       kScanMaxBytes, never_cancelled());
        ASSERT_TRUE(copied) << copied.error().message;
        base = std::move(*copied);
        lower_fd = open_lower();
    }
    UniqueFd open_lower() const {
        return UniqueFd(::open((dir / "lower").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    // A regular file, a directory and a link of the copy.
    std::string copied(EntryKind kind) const {
        for (const auto& [path, entry] : base.entries) {
            if (entry.kind == kind) return path;
        }
        return "";
    }

    ScratchDir dir;
    Manifest base;
    UniqueFd lower_fd;
};

TEST_F(CopiedTree, TheRecordOfTheCopyIsWhatAHashingWalkOfItGives) {
    // Names the copy could not hold make the record decline; this tree has
    // some, so they are taken out of the source's manifest first.
    std::vector<std::string> lossy;
    for (const auto& [path, entry] : base.entries) {
        if (entry.unsupported && entry.unsupported->reason == UnsupportedReason::Name) lossy.push_back(path);
    }
    ASSERT_FALSE(lossy.empty());
    EXPECT_FALSE(read_lower_layer(lower_fd.get(), base));
    for (const std::string& path : lossy) base.entries.erase(path);

    auto lower = read_lower_layer(lower_fd.get(), base);
    ASSERT_TRUE(lower);
    std::vector<std::string> top;
    for (const auto& [path, entry] : base.entries) {
        if (path.find('/') == std::string::npos && entry.kind != EntryKind::Unsupported) top.push_back(path);
    }
    Manifest recorded;
    ASSERT_TRUE(add_lower_entries(base, *lower, top, recorded));
    auto walked = walk_manifest(lower_fd.get(), WalkOptions{never_cancelled(), true}, kScanMaxEntries,
                                kScanMaxBytes, never_cancelled());
    ASSERT_TRUE(walked) << walked.error().message;
    EXPECT_EQ(recorded, *walked);
    // The copy carries no attributes and has times of its own: the record is
    // not the source's manifest.
    EXPECT_NE(recorded, base);
}

TEST_F(CopiedTree, DeclinesWhatTheScanChildCouldSeeOtherwise) {
    std::erase_if(base.entries, [](const auto& item) {
        return item.second.unsupported && item.second.unsupported->reason == UnsupportedReason::Name;
    });
    ASSERT_TRUE(read_lower_layer(lower_fd.get(), base));
    const std::string file = dir / ("lower/" + copied(EntryKind::Regular));
    const std::string directory = dir / ("lower/" + copied(EntryKind::Directory));

    ASSERT_EQ(::setxattr(directory.c_str(), "user.late", "v", 1, 0), 0);
    EXPECT_FALSE(read_lower_layer(lower_fd.get(), base)) << "an attribute";
    ASSERT_EQ(::removexattr(directory.c_str(), "user.late"), 0);

    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(file.c_str(), ::getuid(), ::getgid() + 1), 0);
        EXPECT_FALSE(read_lower_layer(lower_fd.get(), base)) << "another group";
        ASSERT_EQ(::lchown(file.c_str(), ::getuid(), ::getgid()), 0);
    }

    ASSERT_EQ(::link(file.c_str(), (dir / "second-link").c_str()), 0);
    EXPECT_FALSE(read_lower_layer(lower_fd.get(), base)) << "a second link";
    ASSERT_EQ(::unlink((dir / "second-link").c_str()), 0);

    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    EXPECT_FALSE(read_lower_layer(lower_fd.get(), base)) << "another kind";
}

TEST_F(CopiedTree, TheUpperScanIsCompletedOnlyWhereTheRecordFits) {
    std::erase_if(base.entries, [](const auto& item) {
        return item.second.unsupported && item.second.unsupported->reason == UnsupportedReason::Name;
    });
    auto lower = read_lower_layer(lower_fd.get(), base);
    ASSERT_TRUE(lower);
    const std::string file = copied(EntryKind::Regular);
    const std::string directory = copied(EntryKind::Directory);
    std::string unsupported;
    for (const auto& [path, entry] : base.entries) {
        if (entry.kind == EntryKind::Unsupported) unsupported = path;
    }
    // The upper scan of a command that added one file of 10 bytes.
    Manifest upper;
    ManifestEntry added;
    added.path = "added";
    added.kind = EntryKind::Regular;
    added.revision.kind = EntryKind::Regular;
    added.size = 10;
    upper.entries.emplace("added", added);
    upper.regular_files = 1;
    upper.bytes = 10;

    auto whole = merge_lower_entries(UpperEntriesScan{upper, {file, directory}}, base, *lower,
                                     kScanMaxEntries, kScanMaxBytes);
    ASSERT_TRUE(whole);
    const std::uint64_t entries = whole->entries.size();
    const std::uint64_t bytes = whole->bytes;

    struct Case {
        const char* what;
        std::vector<std::string> lower_paths;
        std::uint64_t max_entries;
        std::uint64_t max_bytes;
        bool completed;
        std::string also_in_upper = "";
    } cases[] = {
        {"room for one more name", {file, directory}, entries + 1, bytes, true},
        {"no room for one more name", {file, directory}, entries, kScanMaxBytes, false},
        {"one byte over", {file, directory}, kScanMaxEntries, bytes - 1, false},
        {"a name the copy does not hold", {file, "not-copied"}, kScanMaxEntries, kScanMaxBytes, false},
        {"a name the copy refused", {file, unsupported}, kScanMaxEntries, kScanMaxBytes, false},
        {"a name the upper scan holds", {file, "added"}, kScanMaxEntries, kScanMaxBytes, false},
        {"a name twice", {file, file}, kScanMaxEntries, kScanMaxBytes, false},
        {"an entry both hold", {file}, kScanMaxEntries, kScanMaxBytes, false, file},
    };
    for (const Case& c : cases) {
        Manifest scanned = upper;
        if (!c.also_in_upper.empty()) scanned.entries.emplace(c.also_in_upper, added);
        auto merged = merge_lower_entries(UpperEntriesScan{scanned, c.lower_paths}, base, *lower,
                                          c.max_entries, c.max_bytes);
        EXPECT_EQ(merged.has_value(), c.completed) << c.what;
    }
    // A record that belongs to another manifest is refused too.
    Manifest other = base;
    other.entries.erase(file);
    EXPECT_FALSE(merge_lower_entries(UpperEntriesScan{upper, {directory}}, other, *lower, kScanMaxEntries,
                                     kScanMaxBytes));
}

}  // namespace
}  // namespace zenlow::testing
