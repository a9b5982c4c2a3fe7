#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "snapshot/diff.h"
#include "snapshot/manifest.h"
#include "snapshot/revision.h"

namespace zenlow {

// The JSON of a frozen run's changes in the exec result. Objects are
// nlohmann objects, so their keys come out in byte order at every level.

// "f:{content}:{mode}:{metadata}", "d:{mode}:{metadata}", "l:{target}" or
// "u"; absent texts are written empty, an absent mode as 0, modes in decimal.
std::string entry_fingerprint(const Revision& revision);

// One {"kind","path","size"} per entry, in order; revisions are not written.
nlohmann::json serialize_changed_entries(const std::vector<ChangedEntry>& entries);

// {"added","bytes","deleted","kind_changed","modified","unapplied"}; a kind
// change is {"from","path","size","to"} with fingerprints, a refusal
// {"path","reason"}.
nlohmann::json serialize_changeset_summary(const Changeset& changeset);

// The side table: one {"path","reason"} per unsupported entry, in order.
nlohmann::json serialize_unsupported_entries(const std::vector<UnsupportedPath>& entries);

}  // namespace zenlow
