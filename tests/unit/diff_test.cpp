/*
 * Tests diff_manifests and check_symlink_target, which turn a base and a current manifest into a
 * changeset of added, modified, deleted and kind-changed records plus unapplied refusals with
 * fixed sentences. Small builders make entries of each kind, and table-driven cases compare the
 * path list of each changeset bucket. Separate tests pin the revisions and byte totals that
 * records carry, the count and size limits at their boundaries, the purely textual link-target
 * check, and the refusal of link chains that leave the workspace through other links.
 */
#include "snapshot/diff.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace zenlow {
namespace {

// Two distinct 64-character digests; the tests only rely on them being equal or different.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
// Attribute digest for entries without extended attributes; file() uses kDigestB when extended is
// true, so the attribute digests differ.
const std::string kNoAttributes = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Builds a regular-file entry; after the revision come the size, a zero field, the extended flag
// and no unsupported detail.
ManifestEntry file(const std::string& path, const std::string& content = kDigestA, std::uint32_t mode = 0644,
                   std::uint64_t size = 1, bool extended = false) {
    return ManifestEntry{path, EntryKind::Regular,
                         Revision{EntryKind::Regular, content, mode, extended ? kDigestB : kNoAttributes, {}},
                         size, 0, extended, {}};
}
// Directory entries carry a mode and the no-attributes digest but no content.
ManifestEntry dir(const std::string& path, std::uint32_t mode = 0755) {
    return ManifestEntry{path, EntryKind::Directory, Revision{EntryKind::Directory, {}, mode, kNoAttributes, {}},
                         0, 0, false, {}};
}
// A nullopt target is the empty target, which the diff refuses as empty.
ManifestEntry link(const std::string& path, std::optional<std::string> target) {
    return ManifestEntry{path, EntryKind::Symlink, Revision{EntryKind::Symlink, {}, {}, {}, std::move(target)},
                         0, 0, false, {}};
}
// Unsupported entries have an empty revision; with no reason there is no detail, which yields the
// generic not-supported sentence.
ManifestEntry special(const std::string& path, std::optional<UnsupportedReason> reason) {
    std::optional<UnsupportedDetail> detail;
    if (reason) detail = UnsupportedDetail{*reason, 1, 2};
    return ManifestEntry{path, EntryKind::Unsupported, Revision{}, 0, 0, false, detail};
}
// Entries go through insert_manifest_entry, so the manifest is keyed by path as diff_manifests
// expects.
Manifest manifest(std::initializer_list<ManifestEntry> entries) {
    Manifest m;
    for (const ManifestEntry& entry : entries) insert_manifest_entry(m, entry);
    return m;
}

// Works for every record type that has a path field, so one helper serves added, modified, deleted
// and kind_changed.
template <typename T>
std::vector<std::string> paths(const std::vector<T>& list) {
    std::vector<std::string> out;
    for (const T& item : list) out.push_back(item.path);
    return out;
}
// Pairs each path with its sentence so the expected refusals are checked together and in order.
std::vector<std::pair<std::string, std::string>> refusals(const Changeset& changeset) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const UnappliedEntry& entry : changeset.unapplied) out.emplace_back(entry.path, entry.reason);
    return out;
}

using Paths = std::vector<std::string>;
using Refused = std::vector<std::pair<std::string, std::string>>;

// One table row: the manifests, the extra unsupported list passed to diff_manifests, and each
// expected bucket as an ordered path list.
struct DiffCase {
    const char* name;
    Manifest base;
    Manifest current;
    std::vector<UnsupportedPath> unsupported;
    Paths added, modified, deleted, kind_changed;
    Refused unapplied;
};

TEST(Diff, CasesOfRecordingAndRefusal) {
    // The table pins these rules: a mode change modifies but an attribute change only refuses;
    // unsupported entries are neither added nor deleted; a path replaced by, or replacing, an
    // unsupported entry is refused rather than deleted; a directory replaced by a file is one kind
    // change plus deletions of its contents; nothing below an unreadable directory is deleted; in
    // the unsupported list the first reason for a path wins and a manifest sentence beats it;
    // refusals come sorted by path.
    const std::vector<DiffCase> cases = {
        {"equal manifests refuse only attributes and unsupported entries",
         manifest({file("a"), file("x", kDigestA, 0644, 1, true), special("p", UnsupportedReason::Fifo)}),
         manifest({file("a"), file("x", kDigestA, 0644, 1, true), special("p", UnsupportedReason::Fifo)}),
         {}, {}, {}, {}, {},
         {{"p", "the entry is a named pipe"}, {"x", "extended attributes set by the command were not applied"}}},
        {"every unsupported reason has its sentence",
         manifest({}),
         manifest({special("1", UnsupportedReason::Hardlink), special("2", UnsupportedReason::Fifo),
                   special("3", UnsupportedReason::Socket), special("4", UnsupportedReason::Device),
                   special("5", UnsupportedReason::Name), special("6", UnsupportedReason::Unreadable),
                   special("7", UnsupportedReason::Unknown), special("8", std::nullopt)}),
         {}, {}, {}, {}, {},
         {{"1", "the file has more than one hard link"},
          {"2", "the entry is a named pipe"},
          {"3", "the entry is a socket"},
          {"4", "the entry is a device node"},
          {"5", "the entry's name is not valid text"},
          {"6", "the entry could not be read"},
          {"7", "the entry has an unknown type"},
          {"8", "the entry is not supported"}}},
        {"a new mode alone modifies; new attributes alone do not",
         manifest({file("mode"), file("meta")}),
         manifest({file("mode", kDigestA, 0755), file("meta", kDigestA, 0644, 1, true)}),
         {}, {}, {"mode"}, {}, {},
         {{"meta", "extended attributes set by the command were not applied"}}},
        {"an added file with attributes is recorded and refused",
         manifest({}), manifest({file("f", kDigestA, 0644, 1, true)}),
         {}, {"f"}, {}, {}, {},
         {{"f", "extended attributes set by the command were not applied"}}},
        {"a base FIFO removed gives nothing; replaced by a file it is refused",
         manifest({special("gone", UnsupportedReason::Fifo), special("p", UnsupportedReason::Fifo)}),
         manifest({file("p")}),
         {}, {}, {}, {}, {},
         {{"p", "the path held an unsupported entry when the snapshot was taken"}}},
        {"a file replaced by a FIFO is refused and not deleted",
         manifest({file("f")}), manifest({special("f", UnsupportedReason::Fifo)}),
         {}, {}, {}, {}, {},
         {{"f", "the entry is a named pipe"}}},
        {"link targets: empty, absolute, NUL, leaving, and accepted ones",
         manifest({link("moved", std::string("ok"))}),
         manifest({link("a/b/in", std::string("../../x")), link("a/b/out", std::string("../../../x")),
                   link("dot", std::string("./x")), link("empty", std::nullopt),
                   link("moved", std::string("/etc/passwd")), link("nul", std::string("x\0y", 3))}),
         {}, {"a/b/in", "dot"}, {}, {}, {},
         {{"a/b/out", "symbolic link target leaves the workspace"},
          {"empty", "symbolic link target is empty"},
          {"moved", "symbolic link target is absolute"},
          {"nul", "symbolic link target contains a NUL"}}},
        {"a file replaced by an absolute link is neither deleted nor a kind change",
         manifest({file("f")}), manifest({link("f", std::string("/etc"))}),
         {}, {}, {}, {}, {},
         {{"f", "symbolic link target is absolute"}}},
        {"a refused target replaces the attribute refusal of a changed link",
         manifest({link("l", std::string("a"))}),
         [] {
             // A link changed to an absolute target that also gained attributes gets a single
             // refusal, the target's.
             ManifestEntry changed = link("l", std::string("/abs"));
             changed.extended = true;
             return manifest({changed});
         }(),
         {}, {}, {}, {}, {},
         {{"l", "symbolic link target is absolute"}}},
        {"the unsupported list adds refusals; a pass-one sentence wins",
         manifest({}), manifest({special("a/b", UnsupportedReason::Fifo)}),
         {{"a/b", UnsupportedReason::Socket}, {"a.txt", UnsupportedReason::Device},
          {"a.txt", UnsupportedReason::Hardlink}},
         {}, {}, {}, {},
         {{"a.txt", "the entry is a device node"}, {"a/b", "the entry is a named pipe"}}},
        {"a directory replaced by a file: one kind change, its contents deleted",
         manifest({dir("d"), file("d/x"), file("d/y")}), manifest({file("d", kDigestA, 0644, 10)}),
         {}, {}, {}, {"d/x", "d/y"}, {"d"}, {}},
        {"deletions in byte order, unsupported base entries never",
         manifest({file("a"), file("a.txt"), dir("a/b"), file("a/b/c"), special("s", UnsupportedReason::Socket)}),
         manifest({}),
         {}, {}, {}, {"a", "a.txt", "a/b", "a/b/c"}, {}, {}},
        {"nothing below a directory the new walk could not read is deleted",
         manifest({dir("d"), file("d/x"), dir("d/y"), file("d/y/z"), file("other")}),
         manifest({special("d", UnsupportedReason::Unreadable)}),
         {}, {}, {}, {"other"}, {}, {{"d", "the entry could not be read"}}},
    };
    // Every case uses default limits; SCOPED_TRACE names the case in any failure.
    for (const DiffCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto changeset = diff_manifests(c.base, c.current, c.unsupported, ChangesetLimits{});
        ASSERT_TRUE(changeset) << changeset.error().message;
        EXPECT_EQ(paths(changeset->added), c.added);
        EXPECT_EQ(paths(changeset->modified), c.modified);
        EXPECT_EQ(paths(changeset->deleted), c.deleted);
        EXPECT_EQ(paths(changeset->kind_changed), c.kind_changed);
        EXPECT_EQ(refusals(*changeset), c.unapplied);
    }
}

TEST(Diff, RecordsCarryTheirRevisionsAndSizes) {
    // d goes from directory to file, so d/x under it is deleted; m changes mode only and keeps its
    // size 7.
    const Manifest base = manifest({file("m", kDigestA, 0644, 7), dir("d"), file("d/x", kDigestA, 0600, 3)});
    const Manifest current = manifest({file("m", kDigestA, 0755, 7), file("d", kDigestB, 0644, 10),
                                       file("new", kDigestB, 0644, 5)});
    auto changeset = diff_manifests(base, current, {}, ChangesetLimits{});
    ASSERT_TRUE(changeset);
    // A modified record holds the path, the new revision, the old revision, the new size and the
    // kind.
    EXPECT_EQ(changeset->modified,
              (std::vector<ChangedEntry>{{"m", current.entries.at("m").revision, base.entries.at("m").revision, 7,
                                          EntryKind::Regular}}));
    EXPECT_EQ(changeset->added, (std::vector<ChangedEntry>{{"new", current.entries.at("new").revision, std::nullopt,
                                                            5, EntryKind::Regular}}));
    // A deleted record keeps the base revision with size 0.
    EXPECT_EQ(changeset->deleted, (std::vector<ChangedEntry>{{"d/x", base.entries.at("d/x").revision, std::nullopt,
                                                              0, EntryKind::Regular}}));
    // The kind change carries both revisions and the new size 10.
    EXPECT_EQ(changeset->kind_changed,
              (std::vector<KindChange>{{"d", base.entries.at("d").revision, current.entries.at("d").revision, 10}}));
    // 7 from m, 10 from d's new file and 5 from new; the deletion adds nothing.
    EXPECT_EQ(changeset->bytes, 7u + 10u + 5u);  // the unchanged content of m counts in full
}

TEST(Diff, LimitsAtTheirBoundaries) {
    // Large manifests are built once, of bare entries: this test runs under
    // the sanitizers too.
    const auto many = [](char prefix, int count, std::initializer_list<ManifestEntry> more = {}) {
        Manifest m;
        for (int i = 0; i < count; ++i) {
            // Names are the prefix plus a six-digit number from 100000, so string order matches
            // insertion order and each emplace_hint at end lands in place.
            const std::string name = prefix + std::to_string(100000 + i);
            m.entries.emplace_hint(m.entries.end(), name,
                                   ManifestEntry{name, EntryKind::Directory, Revision{EntryKind::Directory, {}, 0755, {}, {}},
                                                 0, 0, false, {}});
        }
        // Extra entries go through the normal insert after the bulk ones.
        for (const ManifestEntry& entry : more) insert_manifest_entry(m, entry);
        return m;
    };
    const Manifest empty;
    const Manifest just_zz = manifest({dir("zz")});
    // just_zz has a directory zz and these currents have a file zz, so zz becomes a kind change.
    const Manifest added_49999_and_zz = many('n', 49999, {file("zz")});
    const Manifest added_50000_and_zz = many('n', 50000, {file("zz")});
    const Manifest added_50000 = many('n', 50000);
    const Manifest added_50001 = many('n', 50001);
    const Manifest added_49999 = many('n', 49999);
    const Manifest gone_50000 = many('o', 50000);
    const Manifest gone_50001 = many('o', 50001);
    const Manifest gone_2 = many('o', 2);
    // 536870912 bytes is 512 MiB, the single-file limit named in the error; one byte more crosses
    // it.
    const Manifest one_file = manifest({file("big.bin", kDigestA, 0644, 536870912)});
    const Manifest one_file_too_big = manifest({file("big.bin", kDigestA, 0644, 536870913)});
    // Eight 512 MiB files total 4294967296 bytes, exactly the content limit; a further one-byte
    // file exceeds it.
    Manifest four_gib;
    for (const char* name : {"1", "2", "3", "4", "5", "6", "7", "8"})
        insert_manifest_entry(four_gib, file(name, kDigestA, 0644, 536870912));
    Manifest four_gib_and_one = four_gib;
    insert_manifest_entry(four_gib_and_one, file("9", kDigestA, 0644, 1));

    // Sentences for the two totals; the single-file error names the path and the limit instead.
    const std::string kCount = "the command changed more entries than a single shell command may apply";
    const std::string kContent = "the command produced more file content than a single shell command may apply";
    struct Case {
        const char* name;
        const Manifest* base;
        const Manifest* current;
        std::string error;  // empty: passes
        std::uint64_t weight = 0;
    };
    // The count limit counts a kind change once, up to 50000 changed paths: 49999 additions plus
    // zz is 50000 and passes, though its weight here, which counts a kind change twice, is 50001;
    // 50000 additions plus zz is 50001 and fails, as do 49999 additions plus two deletions.
    const std::vector<Case> cases = {
        {"a file of exactly 512 MiB", &empty, &one_file, "", 1},
        {"one byte more", &empty, &one_file_too_big,
         "big.bin is larger than the 536870912-byte limit for a single applied file"},
        {"exactly 4 GiB in all", &empty, &four_gib, "", 8},
        {"4 GiB and one byte", &empty, &four_gib_and_one, kContent},
        {"49,999 additions", &empty, &added_49999, "", 49999},
        {"50,000 additions", &empty, &added_50000, "", 50000},
        {"50,001 additions", &empty, &added_50001, kCount},
        {"49,999 additions and a kind change weigh 50,001", &just_zz, &added_49999_and_zz, "", 50001},
        {"50,000 additions and a kind change", &just_zz, &added_50000_and_zz, kCount},
        {"50,000 deletions", &gone_50000, &empty, "", 50000},
        {"50,001 deletions", &gone_50001, &empty, kCount},
        {"49,999 additions and two deletions fail in the second pass", &gone_2, &added_49999, kCount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto changeset = diff_manifests(*c.base, *c.current, {}, ChangesetLimits{});
        // An empty error string marks a case that must pass.
        if (c.error.empty()) {
            ASSERT_TRUE(changeset) << changeset.error().message;
            // This weight counts a kind change as two records, so it is not the figure the count
            // limit checks.
            EXPECT_EQ(changeset->added.size() + changeset->modified.size() + changeset->deleted.size() +
                          2 * changeset->kind_changed.size(),
                      c.weight);
        } else {
            ASSERT_FALSE(changeset);
            // Each limit failure is a LimitExceeded error with its exact sentence.
            EXPECT_EQ(changeset.error(), make_error(ErrorCode::LimitExceeded, c.error));
        }
    }
}

TEST(Diff, TextualLinkCheck) {
    struct Case {
        const char* link;
        std::string target;
        const char* refusal;  // nullptr: accepted
    };
    // The target is read from the link's directory: climbing above the workspace root leaves,
    // empty components do not count, and .. after a name gives its own refusal unless the text
    // read as a path already leaves. Empty is checked before absolute, and absolute before NUL, so
    // the first check that applies names the refusal.
    for (const Case& c : {
             Case{"a/b/l", "../../x", nullptr},
             Case{"a/b/l", "../../../x", kLinkTargetLeaves},
             Case{"l", "./x", nullptr},
             Case{"l", "..", kLinkTargetLeaves},
             Case{"l", "x/../..", kLinkTargetLeaves},
             Case{"a//b/l", "../../x", nullptr},  // empty components do not count
             // `..` after a name: the name may be a link, so where it climbs
             // from is not known from the text. Said to leave only when the
             // text read as a path leaves.
             Case{"a/l", "x/../../y", kLinkTargetClimbsAfterName},
             Case{"l", "x/../ESC", kLinkTargetClimbsAfterName},
             Case{"a/b/l", "y/../z", kLinkTargetClimbsAfterName},
             Case{"l", "a/b/../c", kLinkTargetClimbsAfterName},
             Case{"l", "./x/./../y", kLinkTargetClimbsAfterName},
             Case{"a/l", "a/b/../../a/t.txt", kLinkTargetClimbsAfterName},
             Case{"a/l", "x/../../../y", kLinkTargetLeaves},
             Case{"a/l", "x/../../y/../..", kLinkTargetLeaves},
             Case{"a/l", "../x", nullptr},
             Case{"a/b/l", "../../x/y", nullptr},
             Case{"l", "x/./y", nullptr},
             Case{"a/l", ".././../x", kLinkTargetLeaves},
             Case{"l", "", kLinkTargetEmpty},
             Case{"l", "/x", kLinkTargetAbsolute},
             Case{"l", std::string("/x\0", 3), kLinkTargetAbsolute},  // the first check that applies
             Case{"l", std::string("x\0", 2), kLinkTargetNul},
         }) {
        SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
        // The refusal is compared as a string_view to the named sentence constant, or to nullopt
        // when accepted.
        const auto refusal = check_symlink_target(c.link, c.target);
        if (c.refusal)
            EXPECT_EQ(refusal, std::optional<std::string_view>(c.refusal));
        else
            EXPECT_EQ(refusal, std::nullopt);
    }
}

TEST(Diff, ChainedLinksThatLeaveTheWorkspaceAreRefused) {
    struct Case {
        const char* name;
        Manifest base, current;
        Paths added, kind_changed;
        Refused unapplied;
    };
    // Beyond the text, targets are followed through links in the current manifest: a new or
    // changed link is refused as leaving when a path through it leaves the workspace or reaches an
    // absolute link, while a link unchanged from the base is not itself refused, and loops are
    // accepted.
    const std::vector<Case> cases = {
        {"a new link through an existing harmless one",
         manifest({dir("a"), dir("a/b"), link("a/b/up", std::string("../.."))}),
         manifest({dir("a"), dir("a/b"), link("a/b/up", std::string("../..")),
                   link("a/b/esc", std::string("up/../../x"))}),
         {}, {}, {{"a/b/esc", kLinkTargetClimbsAfterName}}},
        {"both links new: each is on the escaping path",
         manifest({dir("a"), dir("a/b")}),
         manifest({dir("a"), dir("a/b"), link("a/b/up", std::string("../..")),
                   link("a/b/esc", std::string("up/../../x"))}),
         {}, {}, {{"a/b/esc", kLinkTargetClimbsAfterName}, {"a/b/up", kLinkTargetLeaves}}},
        {"a directory turned into a link under an existing link",
         manifest({dir("d"), dir("d/q"), link("p", std::string("d/q/../.."))}),
         manifest({dir("d"), link("d/q", std::string("..")), link("p", std::string("d/q/../.."))}),
         {}, {}, {{"d/q", kLinkTargetLeaves}}},
        {"a new link through an existing absolute link",
         manifest({link("sys", std::string("/usr/lib"))}),
         manifest({link("sys", std::string("/usr/lib")), link("via", std::string("sys/x"))}),
         {}, {}, {{"via", kLinkTargetLeaves}}},
        {"chains that stay inside and loops are accepted",
         manifest({dir("a")}),
         manifest({dir("a"), link("a/up", std::string("..")), link("a/in", std::string("up/b")),
                   link("l1", std::string("l2")), link("l2", std::string("l1"))}),
         {"a/in", "a/up", "l1", "l2"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto changeset = diff_manifests(c.base, c.current, {}, ChangesetLimits{});
        ASSERT_TRUE(changeset) << changeset.error().message;
        EXPECT_EQ(paths(changeset->added), c.added);
        EXPECT_EQ(paths(changeset->kind_changed), c.kind_changed);
        // Nothing here is modified in place; the directory d/q that became a refused link is in
        // neither modified nor kind_changed.
        EXPECT_TRUE(changeset->modified.empty());
        // Refusals come sorted by path, with each link's own sentence where the text alone already
        // refuses it.
        EXPECT_EQ(refusals(*changeset), c.unapplied);
    }
}

}  // namespace
}  // namespace zenlow
