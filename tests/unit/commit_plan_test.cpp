/*
 * Checks build_commit_plan, which turns a Changeset of added, modified, deleted and kind-changed
 * entries into an ordered CommitPlan. The helpers build revisions and changesets tersely, and
 * describe renders each operation as one text line, so a whole plan compares as a vector of
 * strings. The table cases pin the order: deletions deepest first, then modifications, then
 * additions shallowest first, then directory-mode finalizations deepest first, with the byte order
 * of paths breaking ties at equal depth. The last two tests check the revisions each operation
 * carries and the segment counting behind the depth comparisons.
 */
#include "commit/commit_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zenlow {
namespace {

// A regular-file revision with mode 0644 unless one is given; passing {} leaves the mode unset.
Revision file_rev(const std::string& content, std::optional<std::uint32_t> mode = 0644) {
    return Revision{EntryKind::Regular, content, mode, "m", {}};
}
Revision dir_rev(std::optional<std::uint32_t> mode = 0755) { return Revision{EntryKind::Directory, {}, mode, "m", {}}; }
// A symlink revision carries only its target; an unset target still yields an add_symlink, shown
// as "s ->".
Revision link_rev(std::optional<std::string> target) { return Revision{EntryKind::Symlink, {}, {}, {}, target}; }

// Only path, revision and base vary; the trailing number and kind are fixed at 0 and Regular for
// every entry built here.
ChangedEntry changed(const std::string& path, Revision revision, std::optional<Revision> base = {}) {
    return ChangedEntry{path, std::move(revision), std::move(base), 0, EntryKind::Regular};
}

Changeset changes(std::vector<ChangedEntry> added, std::vector<ChangedEntry> modified = {},
                    std::vector<ChangedEntry> deleted = {}, std::vector<KindChange> kind_changed = {}) {
    Changeset changeset;
    changeset.added = std::move(added);
    changeset.modified = std::move(modified);
    changeset.deleted = std::move(deleted);
    changeset.kind_changed = std::move(kind_changed);
    return changeset;
}

// "op path" or "op path mode" (octal), one per operation.
std::vector<std::string> describe(const CommitPlan& plan) {
    std::vector<std::string> out;
    for (const Operation& operation : plan) {
        // Each line starts with the operation's name, looked up by its variant index, and its
        // path; for example, AddDirectory for a with mode 0555 becomes "add_directory a 555".
        std::string line = std::string(operation_name(operation.index())) + " " + operation_path(operation);
        std::visit(
            [&](const auto& op) {
                // The requires-expression lets each branch compile only for operation types that
                // have the member, so one generic lambda serves every alternative.
                if constexpr (requires { op.mode; }) {
                    char octal[16];
                    std::snprintf(octal, sizeof octal, " %o", op.mode);
                    line += octal;
                }
                // An empty target still appends " ->", which is how an unset symlink target shows
                // in the expectations.
                if constexpr (requires { op.target; }) line += " ->" + op.target;
            },
            operation);
        out.push_back(line);
    }
    return out;
}

// Among the cases, a file added without a mode shows no mode and a directory without one gets 755.
// Directories whose mode lacks an owner bit (0555, 0500, unlike 0750) are added and then get
// finalize_directory_mode at the end, deepest first. A kind change puts its delete with the
// deletions and its add among the additions, ordered by path beside z.
TEST(CommitPlan, ChangesetToOperations) {
    struct Case {
        std::string name;
        Changeset changeset;
        std::vector<std::string> plan;
    };
    // In the modifications case every path has depth 1, so the lines follow byte order d, l, new,
    // nobase, nomode, same. Equal content with a new mode gives chmod, new content or no base
    // gives modify_file, and two empty revisions give nothing. The nomode file gets "chmod nomode
    // 644" even against a 0644 base. In the byte-order case "B" precedes "a" because uppercase
    // ASCII sorts first, "a" precedes "a-b" as its prefix, and the first byte of "é" is above all
    // ASCII.
    const std::vector<Case> cases = {
        {"nothing", Changeset{}, {}},
        {"deleted tree deepest first",
         changes({}, {}, {changed("a", dir_rev()), changed("a/b", dir_rev()), changed("a/b/c", file_rev("x")), changed("l", link_rev("t"))}),
         {"delete_file a/b/c", "delete_directory a/b", "delete_directory a", "delete_symlink l"}},
        {"added tree shallowest first, modes with and without owner bits",
         changes({changed("a", dir_rev(0555)), changed("a/b", dir_rev(0750)), changed("a/b/c", dir_rev(0500)),
                  changed("a/b/c/f", file_rev("x", {})), changed("n", dir_rev({})), changed("s", link_rev({}))}),
         {"add_directory a 555", "add_directory n 755", "add_symlink s ->", "add_directory a/b 750",
          "add_directory a/b/c 500", "add_file a/b/c/f", "finalize_directory_mode a/b/c 500",
          "finalize_directory_mode a 555"}},
        {"kind change deletes first and adds later",
         changes({changed("z", file_rev("x"))}, {}, {}, {KindChange{"k", file_rev("x"), dir_rev(0700), 0}}),
         {"delete_file k", "add_directory k 700", "add_file z"}},
        {"modifications by kind and content",
         changes({}, {changed("same", file_rev("x", 0600), file_rev("x")), changed("new", file_rev("y", 0600), file_rev("x")),
                      changed("nomode", file_rev("x", {}), file_rev("x")), changed("d", dir_rev(0711), dir_rev()),
                      changed("l", link_rev("u"), link_rev("t")), changed("odd", Revision{}, Revision{}),
                      changed("nobase", file_rev("x"))}),
         {"chmod d 711", "replace_symlink l ->u", "modify_file new", "modify_file nobase", "chmod nomode 644",
          "chmod same 600"}},
        {"a modified directory losing an owner bit is changed last",
         changes({changed("d/new", file_rev("x"))}, {changed("d", dir_rev(0555), dir_rev())}),
         {"add_file d/new", "chmod d 555"}},
        {"byte order at the same depth",
         changes({changed("a-b", file_rev("x")), changed("a", file_rev("x")), changed("B", file_rev("x")), changed("é", file_rev("x"))}),
         {"add_file B", "add_file a", "add_file a-b", "add_file é"}},
        {"the groups in order",
         changes({changed("p", dir_rev(0500))}, {changed("m", file_rev("y"), file_rev("x"))}, {changed("q", file_rev("x"))}),
         {"delete_file q", "modify_file m", "add_directory p 500", "finalize_directory_mode p 500"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(build_commit_plan(c.changeset)), c.plan);
    }
}

TEST(CommitPlan, OperationsCarryTheirRevisions) {
    const Changeset changeset = changes({changed("a", file_rev("new", 0755))},
                                        {changed("m", file_rev("y", 0600), file_rev("x", 0644)),
                                         changed("o", Revision{EntryKind::Symlink, {}, {}, {}, "t"})});
    const CommitPlan plan = build_commit_plan(changeset);
    ASSERT_EQ(plan.size(), 3u);
    // ModifyFile holds the base revision before the new one.
    EXPECT_EQ(plan[0], Operation(ModifyFile{"m", file_rev("x", 0644), file_rev("y", 0600)}));
    // No base: the expected revision is an unsupported one without fields.
    EXPECT_EQ(plan[1], Operation(ReplaceSymlink{"o", Revision{}, "t"}));
    EXPECT_EQ(plan[2], Operation(AddFile{"a", file_rev("new", 0755)}));
}

TEST(CommitPlan, ComparisonsCountNonEmptySegments) {
    // "a//b/" counts as depth 2, a and b, because the empty segments between and after the slashes
    // are skipped; "a/b/c" is depth 3.
    const Operation shallow = AddFile{"a//b/", Revision{}};
    const Operation deep = AddFile{"a/b/c", Revision{}};
    EXPECT_TRUE(compare_shallow_first(shallow, deep));
    EXPECT_TRUE(compare_deep_first(deep, shallow));
    // The comparison is strict: an operation never orders before itself.
    EXPECT_FALSE(compare_deep_first(shallow, shallow));
}

}  // namespace
}  // namespace zenlow
