/*
 * Converts a frozen run's diff structures into the JSON objects of the exec result. Added, deleted
 * and modified entries become {"kind","path","size"} objects. A kind change is written with string
 * fingerprints of its two revisions, made by entry_fingerprint, and refusals and unsupported
 * entries share one {"path","reason"} shape.
 */
#include "shell/ops/changeset_json.h"

#include "protocol/result_builders.h"

namespace zenlow {
namespace {

// Builds the {"path","reason"} object shared by unapplied entries and the unsupported side table.
nlohmann::json path_reason(std::string path, std::string reason) {
    nlohmann::json object = make_result_object();
    put_string_field(object, "path", std::move(path));
    put_string_field(object, "reason", std::move(reason));
    return object;
}

}  // namespace

std::string entry_fingerprint(const Revision& revision) {
    // An absent mode is written as 0. For example, a regular file with content "abc", mode 420 and
    // no metadata gives "f:abc:420:".
    const std::string mode = std::to_string(revision.mode.value_or(0));
    const std::string metadata = revision.metadata.value_or("");
    switch (revision.kind) {
        case EntryKind::Regular:
            return "f:" + revision.content.value_or("") + ":" + mode + ":" + metadata;
        case EntryKind::Directory:
            return "d:" + mode + ":" + metadata;
        // A symlink's fingerprint carries only its target; its mode and metadata are left out.
        case EntryKind::Symlink:
            return "l:" + revision.target.value_or("");
        case EntryKind::Unsupported:
            break;
    }
    // Reached for Unsupported, and also for any value outside the enum.
    return "u";
}

nlohmann::json serialize_changed_entries(const std::vector<ChangedEntry>& entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const ChangedEntry& entry : entries) {
        nlohmann::json object = make_result_object();
        put_string_field(object, "kind", std::string(entry_kind_name(entry.kind)));
        put_string_field(object, "path", entry.path);
        put_u64_field(object, "size", entry.size);
        list.push_back(std::move(object));
    }
    return list;
}

nlohmann::json serialize_changeset_summary(const Changeset& changeset) {
    nlohmann::json kind_changed = nlohmann::json::array();
    for (const KindChange& change : changeset.kind_changed) {
        nlohmann::json object = make_result_object();
        put_string_field(object, "from", entry_fingerprint(change.from));
        put_string_field(object, "path", change.path);
        put_u64_field(object, "size", change.size);
        put_string_field(object, "to", entry_fingerprint(change.to));
        kind_changed.push_back(std::move(object));
    }
    nlohmann::json unapplied = nlohmann::json::array();
    for (const UnappliedEntry& entry : changeset.unapplied)
        unapplied.push_back(path_reason(entry.path, entry.reason));

    // Keys come out sorted whatever order they are assigned in, so the assignment order below has
    // no effect on the output.
    nlohmann::json summary = make_result_object();
    summary["added"] = serialize_changed_entries(changeset.added);
    put_u64_field(summary, "bytes", changeset.bytes);
    summary["deleted"] = serialize_changed_entries(changeset.deleted);
    summary["kind_changed"] = std::move(kind_changed);
    summary["modified"] = serialize_changed_entries(changeset.modified);
    summary["unapplied"] = std::move(unapplied);
    return summary;
}

nlohmann::json serialize_unsupported_entries(const std::vector<UnsupportedPath>& entries) {
    nlohmann::json table = nlohmann::json::array();
    for (const UnsupportedPath& entry : entries) {
        // Each reason is written as its name, not as a number.
        table.push_back(path_reason(entry.path, std::string(unsupported_reason_name(entry.reason))));
    }
    return table;
}

}  // namespace zenlow
