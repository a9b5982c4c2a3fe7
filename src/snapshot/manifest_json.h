#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json_reader.h"
#include "common/response_error.h"
#include "snapshot/manifest.h"

namespace zenlow {

// The manifest as one compact JSON document, members in a fixed order, no
// whitespace, no trailing newline, absent optional members left out:
// {"entries":{P:{"path":P,"kind":K,"revision":{...},"size":N,"mtime_ms":N,
// "extended":B[,"unsupported":{"reason":R,"dev":N,"ino":N}]},...},
// "regular_files":N,"bytes":N}. Streamed into one buffer; cannot fail.
std::string write_manifest_json(const Manifest& manifest);

// Reads a manifest document: records as objects or arrays, unknown members
// skipped, optional members null or absent, enumerations as "name" or
// {"name":null}. Failure: the reader's error text, "... at line L column C".
Expected<Manifest, std::string> read_manifest(std::string_view text);

// INTERNAL "the changeset reader returned malformed data: {}".
ResponseError malformed_manifest_error(const std::string& reader_error);

// Value readers shared with the launch and scan spec readers.
JsonResult<std::string> deserialize_json_string(JsonReader& reader);  // a JSON string only
JsonResult<bool> deserialize_json_bool(JsonReader& reader);          // true or false only
JsonResult<std::uint32_t> deserialize_json_u32(JsonReader& reader);  // 0 to 4294967295

// Index of a Revision member name: kind 0, content 1, mode 2, metadata 3,
// target 4, anything else 5 (to be skipped). Never fails.
int match_revision_field(std::string_view name);

// An EntryKind name, else the unknown-variant error listing the four names,
// placed at the reader's position.
JsonResult<EntryKind> match_entry_kind(std::string_view name, const JsonReader& reader);

// Whole values: an enumeration as "name" or {"name":null}; a Revision record
// (object or array form), as the commit journal stores it too.
JsonResult<EntryKind> read_entry_kind(JsonReader& reader);
JsonResult<UnsupportedReason> read_unsupported_reason(JsonReader& reader);
JsonResult<Revision> read_revision(JsonReader& reader);

}  // namespace zenlow
