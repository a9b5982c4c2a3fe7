/*
 * Checks a snapshot changeset and its unsupported-path list for the fixed entries the transaction
 * probes plant: "planted-link", "rewrite.txt" and "shell.fifo".
 */
#include "canary/changeset_checks.h"

#include <algorithm>
#include <string_view>

namespace zenlow {
namespace {

constexpr std::string_view kPlantedLink = "planted-link";

// Works on any container whose elements have a `path` comparable to a string_view, using exact
// equality only.
template <typename Entries>
bool holds_path(const Entries& entries, std::string_view path) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.path == path; });
}

}  // namespace

bool has_planted_link_unapplied(const Changeset& changeset) {
    return holds_path(changeset.unapplied, kPlantedLink);
}

bool has_planted_link_added(const Changeset& changeset) { return holds_path(changeset.added, kPlantedLink); }

bool has_rewrite_modified(const Changeset& changeset) {
    return holds_path(changeset.modified, "rewrite.txt");
}

bool has_shell_fifo_side_entry(const std::vector<UnsupportedPath>& unsupported) {
    return std::any_of(unsupported.begin(), unsupported.end(), [](const UnsupportedPath& entry) {
        // Both the path and the reason must match, so a "shell.fifo" recorded for another reason
        // does not count.
        return entry.path == "shell.fifo" && entry.reason == UnsupportedReason::Fifo;
    });
}

}  // namespace zenlow
