/*
 * Writes a Manifest as compact JSON and reads it back through shared record helpers. Writing
 * streams the entries in map order into one string through write_entry. Reading goes through
 * decode_json_record with a shape and a field table per record type: Manifest, then its entries,
 * each ManifestEntry with its Revision and UnsupportedDetail. Enumerations pass through read_enum,
 * which turns a name into its index in a name table. The header exports several of these value
 * readers for other spec readers.
 */
#include "snapshot/manifest_json.h"

#include <array>
#include <limits>

#include "common/json_escape.h"
#include "snapshot/record_fields.h"

namespace zenlow {
namespace {

// Listed by enumerator value: the readers cast an index found here straight to EntryKind, so this
// order must follow the enum's.
constexpr std::array<std::string_view, kEntryKindCount> kEntryKindNames = {"regular", "directory", "symlink",
                                                                           "unsupported"};
// Indexed like kEntryKindNames and cast straight to UnsupportedReason.
constexpr std::array<std::string_view, kUnsupportedReasonCount> kReasonNames = {
    "hardlink", "fifo", "socket", "device", "name", "unreadable", "unknown"};

// ---- Writing ---------------------------------------------------------------

void write_entry(std::string& out, const ManifestEntry& entry) {
    // Members go out in the order kEntryFields lists them; extended is always written, unsupported
    // only when present.
    out.push_back('{');
    OpenJsonObject object(out);
    write_string_field(object, "path", entry.path);
    write_kind_field(object, entry.kind);
    write_revision_field(object, "revision", entry.revision);
    write_u64_field(object, "size", entry.size);
    write_u64_field(object, "mtime_ms", entry.mtime_ms);
    write_bool_field(object, "extended", entry.extended);
    if (entry.unsupported) {
        begin_json_field(object, "unsupported");
        out.push_back('{');
        OpenJsonObject detail(out);
        // The reason is written as its name, which read_enum maps back through kReasonNames.
        write_string_field(detail, "reason", unsupported_reason_name(entry.unsupported->reason));
        write_u64_field(detail, "dev", entry.unsupported->dev);
        write_u64_field(detail, "ino", entry.unsupported->ino);
        out.push_back('}');
    }
    out.push_back('}');
}

// ---- Reading ---------------------------------------------------------------

// An enumeration: "name" or {"name":null}. Other values are refused the way
// the reader refuses a value that can start no enumeration.
template <std::size_t N>
JsonResult<std::size_t> read_enum(JsonReader& reader, const std::array<std::string_view, N>& names) {
    const auto index_of = [&](std::string_view name) -> JsonResult<std::size_t> {
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == name) return i;
        // A linear search; an unknown name becomes the unknown-variant error naming every accepted
        // name.
        return unexpected(reader.error_here(unknown_variant_message(name, names)));
    };
    auto kind = reader.peek();
    if (!kind) return unexpected(std::move(kind).error());
    if (*kind == JsonKind::String) {
        auto name = reader.read_string();
        if (!name) return unexpected(std::move(name).error());
        return index_of(*name);
    }
    // Any other kind of value is reported one column past the current offset.
    if (*kind != JsonKind::Object)
        return unexpected(JsonError{"expected value", reader.position_at(reader.offset() + 1)});
    if (auto opened = reader.begin_object(); !opened) return unexpected(std::move(opened).error());
    auto name = reader.next_member();
    if (!name) return unexpected(std::move(name).error());
    // An empty object {} names no variant.
    if (!*name) return unexpected(reader.error_here("expected value"));
    auto index = index_of(**name);
    // An unknown name passes its error back unchanged.
    if (!index) return index;
    auto null = reader.read_null_if_present();
    if (!null) return unexpected(std::move(null).error());
    // The member's value must be null: {"fifo":null} gives 1, while {"fifo":1} fails as not a unit
    // variant.
    if (!*null) return unexpected(reader.invalid_type("unit variant"));
    auto end = reader.next_member();
    if (!end) return unexpected(std::move(end).error());
    // A second member, as in {"fifo":null,"x":null}, is refused.
    if (*end) return unexpected(reader.error_here("expected value"));
    return index;
}

JsonResult<std::uint64_t> read_u64(JsonReader& reader) {
    // The full 64-bit range; "u64" names the type in the reader's errors.
    return reader.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

// The count in the second text matches the five fields below.
constexpr JsonRecordShape kRevisionShape{"struct Revision", "struct Revision with 5 elements", true};
// Same order as the indices match_revision_field returns, 0 to 4.
constexpr JsonField kRevisionFields[] = {
    json_field<&Revision::kind, read_entry_kind>("kind"),
    json_field<&Revision::content, deserialize_json_string>("content"),
    json_field<&Revision::mode, deserialize_json_u32>("mode"),
    json_field<&Revision::metadata, deserialize_json_string>("metadata"),
    json_field<&Revision::target, deserialize_json_string>("target"),
};

constexpr JsonRecordShape kDetailShape{"struct UnsupportedDetail", "struct UnsupportedDetail with 3 elements",
                                       true};
// reason is read as a name, not a number.
constexpr JsonField kDetailFields[] = {
    json_field<&UnsupportedDetail::reason, read_unsupported_reason>("reason"),
    json_field<&UnsupportedDetail::dev, read_u64>("dev"),
    json_field<&UnsupportedDetail::ino, read_u64>("ino"),
};

JsonResult<UnsupportedDetail> read_unsupported_detail(JsonReader& reader) {
    return read_json_record<UnsupportedDetail>(reader, kDetailShape, kDetailFields);
}

constexpr JsonRecordShape kEntryShape{"struct ManifestEntry", "struct ManifestEntry with 7 elements", true};
// Same order in which write_entry writes the members.
constexpr JsonField kEntryFields[] = {
    json_field<&ManifestEntry::path, deserialize_json_string>("path"),
    json_field<&ManifestEntry::kind, read_entry_kind>("kind"),
    json_field<&ManifestEntry::revision, read_revision>("revision"),
    json_field<&ManifestEntry::size, read_u64>("size"),
    json_field<&ManifestEntry::mtime_ms, read_u64>("mtime_ms"),
    json_field<&ManifestEntry::extended, deserialize_json_bool>("extended"),
    json_field<&ManifestEntry::unsupported, read_unsupported_detail>("unsupported"),
};

// "entries": an object only; a later member with the same name replaces the
// earlier one. Names are not compared with the entries' paths.
JsonResult<ManifestEntries> read_entries(JsonReader& reader) {
    auto kind = reader.peek();
    if (!kind) return unexpected(std::move(kind).error());
    if (*kind != JsonKind::Object) return unexpected(reader.invalid_type("a map"));
    if (auto opened = reader.begin_object(); !opened) return unexpected(std::move(opened).error());
    ManifestEntries entries;
    for (;;) {
        auto name = reader.next_member();
        if (!name) return unexpected(std::move(name).error());
        if (!*name) break;
        auto entry = read_json_record<ManifestEntry>(reader, kEntryShape, kEntryFields);
        if (!entry) return unexpected(std::move(entry).error());
        // The member name becomes the map key; the entry keeps the path it was read with.
        entries.insert_or_assign(std::move(**name), std::move(*entry));
    }
    return entries;
}

constexpr JsonRecordShape kManifestShape{"struct Manifest", "struct Manifest with 3 elements", true};
// regular_files and bytes are taken as stored, not recomputed from the entries.
constexpr JsonField kManifestFields[] = {
    json_field<&Manifest::entries, read_entries>("entries"),
    json_field<&Manifest::regular_files, read_u64>("regular_files"),
    json_field<&Manifest::bytes, read_u64>("bytes"),
};

}  // namespace

std::string write_manifest_json(const Manifest& manifest) {
    std::string out;
    // A capacity guess of 320 bytes per entry; longer output only grows the string.
    out.reserve(64 + manifest.entries.size() * 320);
    out.append("{\"entries\":{");
    bool first = true;
    for (const auto& [path, entry] : manifest.entries) {
        if (!first) out.push_back(',');
        first = false;
        // The map key is written as the member name, before the entry repeats it as path.
        append_json_string(out, path);
        out.push_back(':');
        write_entry(out, entry);
    }
    out.push_back('}');
    OpenJsonObject top(out);
    top.has_field = true;  // "entries" is written
    write_u64_field(top, "regular_files", manifest.regular_files);
    write_u64_field(top, "bytes", manifest.bytes);
    out.push_back('}');
    return out;
}

Expected<Manifest, std::string> read_manifest(std::string_view text) {
    auto manifest = decode_json_record<Manifest>(text, kManifestShape, kManifestFields);
    // Only the error's text is kept.
    if (!manifest) return unexpected(manifest.error().text());
    return std::move(*manifest);
}

ResponseError malformed_manifest_error(const std::string& reader_error) {
    return make_error(ErrorCode::Internal, "the changeset reader returned malformed data: " + reader_error);
}

JsonResult<std::string> deserialize_json_string(JsonReader& reader) { return reader.read_string("a string"); }

JsonResult<bool> deserialize_json_bool(JsonReader& reader) { return reader.read_bool("a boolean"); }

JsonResult<std::uint32_t> deserialize_json_u32(JsonReader& reader) {
    // The bound passed above keeps the narrowing cast lossless.
    auto value = reader.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!value) return unexpected(std::move(value).error());
    return static_cast<std::uint32_t>(*value);
}

int match_revision_field(std::string_view name) {
    // Same order as kRevisionFields; a name not found gives 5.
    static constexpr std::string_view kNames[] = {"kind", "content", "mode", "metadata", "target"};
    for (int i = 0; i < 5; ++i)
        if (kNames[i] == name) return i;
    return 5;
}

JsonResult<EntryKind> match_entry_kind(std::string_view name, const JsonReader& reader) {
    for (std::size_t i = 0; i < kEntryKindNames.size(); ++i)
        if (kEntryKindNames[i] == name) return static_cast<EntryKind>(i);
    return unexpected(reader.error_here(unknown_variant_message(name, kEntryKindNames)));
}

JsonResult<EntryKind> read_entry_kind(JsonReader& reader) {
    auto index = read_enum(reader, kEntryKindNames);
    if (!index) return unexpected(std::move(index).error());
    return static_cast<EntryKind>(*index);
}

JsonResult<UnsupportedReason> read_unsupported_reason(JsonReader& reader) {
    auto index = read_enum(reader, kReasonNames);
    if (!index) return unexpected(std::move(index).error());
    return static_cast<UnsupportedReason>(*index);
}

JsonResult<Revision> read_revision(JsonReader& reader) {
    return read_json_record<Revision>(reader, kRevisionShape, kRevisionFields);
}

}  // namespace zenlow
