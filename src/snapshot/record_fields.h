#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "snapshot/revision.h"

namespace zenlow {

// An object being written as compact JSON, member by member in a fixed order
// (not the sorted order of result objects): the output buffer and whether the
// object holds a member yet. The caller writes the braces.
struct OpenJsonObject {
    explicit OpenJsonObject(std::string& buffer) : out(&buffer) {}
    std::string* out;
    bool has_field = false;
};

// Each writer appends "," unless the object has no member yet, then the key as
// a JSON string, ":" and the value. None can fail.

// Only the separator and the key; the caller appends the value.
void begin_json_field(OpenJsonObject& object, std::string_view key);

void write_u64_field(OpenJsonObject& object, std::string_view key, std::uint64_t value);
void write_bool_field(OpenJsonObject& object, std::string_view key, bool value);
void write_string_field(OpenJsonObject& object, std::string_view key, std::string_view value);
// null when absent.
void write_optional_string_field(OpenJsonObject& object, std::string_view key,
                                 const std::optional<std::string>& value);
// "kind":"regular" | "directory" | "symlink" | "unsupported".
void write_kind_field(OpenJsonObject& object, EntryKind kind);
// "key":{"kind":...,"content":...,"mode":...,"metadata":...,"target":...},
// each optional member only when present, never null; mode in decimal.
void write_revision_field(OpenJsonObject& object, std::string_view key, const Revision& revision);

// Plain decimal digits.
void append_u64(std::string& out, std::uint64_t value);

}  // namespace zenlow
