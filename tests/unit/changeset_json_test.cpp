#include "shell/ops/changeset_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zenlow {
namespace {

TEST(ChangesetJson, EntryFingerprints) {
    const std::string digest(64, 'a');
    const struct {
        Revision revision;
        std::string fingerprint;
    } cases[] = {
        {{EntryKind::Regular, digest, 0644, "m", std::nullopt}, "f:" + digest + ":420:m"},
        {{EntryKind::Regular, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "f::0:"},
        {{EntryKind::Directory, std::nullopt, 0755, "x", std::nullopt}, "d:493:x"},
        {{EntryKind::Directory, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "d:0:"},
        {{EntryKind::Symlink, std::nullopt, std::nullopt, std::nullopt, "../t"}, "l:../t"},
        {{EntryKind::Symlink, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "l:"},
        {{EntryKind::Unsupported, "c", 1, "m", "t"}, "u"},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_fingerprint(c.revision), c.fingerprint);
}

TEST(ChangesetJson, EmptySummaryAndSideTable) {
    EXPECT_EQ(serialize_changeset_summary(Changeset{}).dump(),
              R"({"added":[],"bytes":0,"deleted":[],"kind_changed":[],"modified":[],"unapplied":[]})");
    EXPECT_EQ(serialize_unsupported_entries({}).dump(), "[]");
}

TEST(ChangesetJson, SummaryWritesEveryListInOrderWithSortedKeys) {
    Revision directory;
    directory.kind = EntryKind::Directory;
    Revision regular;
    regular.kind = EntryKind::Regular;
    Changeset changeset;
    changeset.added = {
        {"b.txt", {EntryKind::Regular, "c", 0644, "m", std::nullopt}, std::nullopt, 2, EntryKind::Regular},
        {"a", directory, std::nullopt, 0, EntryKind::Directory}};
    changeset.modified = {{"l",
                           {EntryKind::Symlink, std::nullopt, std::nullopt, std::nullopt, "t"},
                           Revision{EntryKind::Symlink, std::nullopt, std::nullopt, std::nullopt, "u"},
                           1,
                           EntryKind::Symlink}};
    changeset.deleted = {{"gone", regular, std::nullopt, 0, EntryKind::Regular}};
    changeset.kind_changed = {{"k",
                               {EntryKind::Regular, "h", 0644, "m", std::nullopt},
                               {EntryKind::Directory, std::nullopt, 0755, "n", std::nullopt},
                               0}};
    changeset.unapplied = {{"p", "the entry is not supported"}};
    changeset.bytes = 2;
    EXPECT_EQ(
        serialize_changeset_summary(changeset).dump(),
        R"({"added":[{"kind":"regular","path":"b.txt","size":2},{"kind":"directory","path":"a","size":0}],)"
        R"("bytes":2,"deleted":[{"kind":"regular","path":"gone","size":0}],)"
        R"("kind_changed":[{"from":"f:h:420:m","path":"k","size":0,"to":"d:493:n"}],)"
        R"("modified":[{"kind":"symlink","path":"l","size":1}],)"
        R"("unapplied":[{"path":"p","reason":"the entry is not supported"}]})");
}

TEST(ChangesetJson, SideTableNamesEachReason) {
    const std::vector<UnsupportedPath> entries = {
        {"p", UnsupportedReason::Fifo},    {"h", UnsupportedReason::Hardlink},
        {"s", UnsupportedReason::Socket},  {"d", UnsupportedReason::Device},
        {"n", UnsupportedReason::Name},    {"u", UnsupportedReason::Unreadable},
        {"x", UnsupportedReason::Unknown},
    };
    EXPECT_EQ(
        serialize_unsupported_entries(entries).dump(),
        R"([{"path":"p","reason":"fifo"},{"path":"h","reason":"hardlink"},{"path":"s","reason":"socket"},)"
        R"({"path":"d","reason":"device"},{"path":"n","reason":"name"},{"path":"u","reason":"unreadable"},)"
        R"({"path":"x","reason":"unknown"}])");
}

}  // namespace
}  // namespace zenlow
