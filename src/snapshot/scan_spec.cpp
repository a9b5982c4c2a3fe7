/*
 * Converts `ScanSpec` to and from JSON and builds the option string for an overlay mount. Parsing
 * goes through the shared record decoder, driven by a table that binds each member name to a field
 * and its parser. Writing is done by hand: compact output in a fixed member order, with each path
 * escaped as a JSON string.
 */
#include "snapshot/scan_spec.h"

#include "common/json_escape.h"
#include "common/json_path.h"
#include "common/utf8.h"
#include "snapshot/manifest_json.h"

namespace zenlow {
namespace {

constexpr JsonRecordShape kScanSpecShape{"struct ScanSpec", "struct ScanSpec with 6 elements", true};
// The table the decoder consults: one entry per JSON member, naming the `ScanSpec` field it fills
// and the function that parses its value.
constexpr JsonField kScanSpecFields[] = {
    json_field<&ScanSpec::lower, parse_json_path>("lower"),
    json_field<&ScanSpec::upper, parse_json_path>("upper"),
    json_field<&ScanSpec::work, parse_json_path>("work"),
    json_field<&ScanSpec::mount_point, parse_json_path>("mount_point"),
    json_field<&ScanSpec::uid, deserialize_json_u32>("uid"),
    json_field<&ScanSpec::gid, deserialize_json_u32>("gid"),
    json_field<&ScanSpec::upper_entries_only, deserialize_json_bool>("upper_entries_only"),
};

// Emits `"name":"<escaped path>",`. The trailing comma always fits, because uid always follows the
// last path. `name` goes in unescaped, so only literal member names are passed.
void append_path_member(std::string& out, std::string_view name, std::string_view path) {
    out.push_back('"');
    out.append(name);
    out.append("\":");
    append_json_string(out, path);
    out.push_back(',');
}

}  // namespace

JsonResult<ScanSpec> parse_scan_spec(std::string_view text) {
    return decode_json_record<ScanSpec>(text, kScanSpecShape, kScanSpecFields);
}

Expected<std::string, std::string> write_scan_spec(const ScanSpec& spec) {
    // All four paths are checked before any output is built, since a JSON string must be valid
    // UTF-8.
    for (const std::string* path : {&spec.lower, &spec.upper, &spec.work, &spec.mount_point}) {
        if (!is_valid_utf8(*path)) return unexpected(std::string("path contains invalid UTF-8 characters"));
    }
    std::string out = "{";
    append_path_member(out, "lower", spec.lower);
    append_path_member(out, "upper", spec.upper);
    append_path_member(out, "work", spec.work);
    append_path_member(out, "mount_point", spec.mount_point);
    // Plain decimal numbers; uid 1000 and gid 100 give `"uid":1000,"gid":100`.
    out += "\"uid\":" + std::to_string(spec.uid) + ",\"gid\":" + std::to_string(spec.gid);
    // The member appears only when the optional holds a value.
    if (spec.upper_entries_only)
        out += *spec.upper_entries_only ? ",\"upper_entries_only\":true" : ",\"upper_entries_only\":false";
    out += "}";
    return out;
}

// Example: lower `/a`, upper `/b`, work `/c` give
// `lowerdir=/a,upperdir=/b,workdir=/c,redirect_dir=nofollow,metacopy=off,index=off,userxattr`; no
// character of a path is escaped.
std::string overlay_mount_options(std::string_view lower, std::string_view upper, std::string_view work) {
    std::string options = "lowerdir=";
    options.append(lower);
    options.append(",upperdir=");
    options.append(upper);
    options.append(",workdir=");
    options.append(work);
    options.append(",redirect_dir=nofollow,metacopy=off,index=off,userxattr");
    return options;
}

}  // namespace zenlow
