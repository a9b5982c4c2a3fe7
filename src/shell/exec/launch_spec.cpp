/*
 * Converts a LaunchSpec to and from its JSON document. The writer appends compact text directly,
 * checking every path for valid UTF-8 before writing anything, and relies on append_key to place
 * commas. The reader builds, per record, a table of SpecField entries whose closures store into
 * members of a local struct. read_record then drives the JsonReader over that table in either the
 * object form or the positional array form. The table order therefore fixes the array layout.
 * read_launch_spec drains a descriptor to its end and hands the text to parse_launch_spec,
 * prefixing either failure with its own message.
 */
#include "shell/exec/launch_spec.h"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <span>

#include "common/json_escape.h"
#include "common/json_path.h"
#include "common/json_reader.h"
#include "common/system_error.h"
#include "common/utf8.h"

namespace zenlow {

namespace {

// ---- Writer ----------------------------------------------------------------

// Paths are bytes in memory but strings on the wire.
bool paths_are_utf8(const LaunchSpec& spec) {
    // Gathers every path-valued field: the four directories, the program's path, each read-deny
    // entry and, when present, all three overlay layers.
    std::vector<std::string_view> paths = {spec.workspace_root, spec.working_copy, spec.scratch_dir,
                                           spec.view_dir};
    // SpecProgram holds one of its two alternatives, so the else branch reads the
    // ExecutableProgram.
    if (const auto* shell = std::get_if<ShellProgram>(&spec.program)) {
        paths.push_back(shell->shell);
    } else {
        paths.push_back(std::get<ExecutableProgram>(spec.program).path);
    }
    paths.insert(paths.end(), spec.read_deny.begin(), spec.read_deny.end());
    if (spec.overlay)
        paths.insert(paths.end(), {spec.overlay->lower, spec.overlay->upper, spec.overlay->work});
    for (const std::string_view path : paths) {
        if (!is_valid_utf8(path)) return false;
    }
    return true;
}

// Paths use the same escaping as text; serialize_launch_spec has already checked that they are
// valid UTF-8.
void append_path(std::string& out, std::string_view path) { append_json_string(out, path); }

void append_key(std::string& out, std::string_view key) {
    // A comma goes before every key except an object's first, detected by the previous character
    // being the opening brace: "{" gains "\"a\":", while "{\"a\":1" gains ",\"b\":". The caller
    // must have opened the object, since back() needs a non-empty string.
    if (out.back() != '{') out += ',';
    append_json_string(out, key);
    out += ':';
}

// Writes the externally tagged form, a one-key object naming the variant whose value is the
// variant's field object, e.g. {"Shell":{"shell":"/bin/sh","command":"ls"}}.
void append_program(std::string& out, const SpecProgram& program) {
    out += '{';
    if (const auto* shell = std::get_if<ShellProgram>(&program)) {
        append_key(out, "Shell");
        out += '{';
        append_key(out, "shell");
        append_path(out, shell->shell);
        append_key(out, "command");
        append_json_string(out, shell->command);
    } else {
        const auto& executable = std::get<ExecutableProgram>(program);
        append_key(out, "Executable");
        out += '{';
        append_key(out, "path");
        append_path(out, executable.path);
        append_key(out, "args");
        out += '[';
        for (std::size_t i = 0; i < executable.args.size(); ++i) {
            if (i != 0) out += ',';
            append_json_string(out, executable.args[i]);
        }
        out += ']';
    }
    // Closes the variant's field object and the outer single-key object together.
    out += "}}";
}

// ---- Reader ----------------------------------------------------------------

using FieldRead = std::function<JsonResult<void>(JsonReader&)>;

// One field of a record: its member name, the closure that reads its value, and how it may be
// absent.
struct SpecField {
    std::string_view name;
    // Consulted only after an object has been read. In the array form every field not marked
    // object_only must have its element.
    bool may_be_missing;  // in the object form only
    FieldRead read;
    // Skipped entirely when reading the array form, so an array can never supply this field.
    bool object_only = false;  // no element of the array form
};

// One record in its object form (members in any order, unknown ones skipped
// with their values, a repeated one refused at its second occurrence, the
// first missing one named in declared order) or its array form (exactly one
// element per field, in declared order).
JsonResult<void> read_record(JsonReader& reader, std::string_view name, std::string_view too_short,
                             std::span<const SpecField> fields) {
    // Peeks the kind to choose the form; anything but an object or array is refused as an invalid
    // type named by `name`.
    auto kind = reader.peek();
    if (!kind) return unexpected(std::move(kind).error());
    if (*kind == JsonKind::Object) {
        if (auto opened = reader.begin_object(); !opened) return opened;
        // Per-field presence, used both to refuse a repeated member and to find missing ones after
        // the object ends.
        std::vector<bool> seen(fields.size());
        for (;;) {
            auto member = reader.next_member();
            if (!member) return unexpected(std::move(member).error());
            if (!*member) break;
            std::size_t index = 0;
            while (index < fields.size() && fields[index].name != **member) ++index;
            // An unknown member's value is skipped so the reader is positioned at the next member.
            if (index == fields.size()) {
                if (auto skipped = reader.skip_value(); !skipped)
                    return unexpected(std::move(skipped).error());
                continue;
            }
            if (seen[index]) {
                return unexpected(
                    reader.error_here("duplicate field `" + std::string(fields[index].name) + "`"));
            }
            seen[index] = true;
            // A field reader's failure ends the record at once and is returned unchanged.
            if (auto read = fields[index].read(reader); !read) return read;
        }
        // Walking in declared order makes the error name the first missing required field,
        // reported at the object's end.
        for (std::size_t index = 0; index < fields.size(); ++index) {
            if (!seen[index] && !fields[index].may_be_missing) {
                return unexpected(
                    reader.error_here("missing field `" + std::string(fields[index].name) + "`"));
            }
        }
        return {};
    }
    if (*kind == JsonKind::Array) {
        if (auto opened = reader.begin_array(); !opened) return opened;
        std::size_t elements = 0;
        // Elements map to fields by position, skipping object_only fields. `elements` counts those
        // consumed for the message. For example, an eleven-element LaunchSpec array runs out at
        // "gid", giving "invalid length 11, expected struct LaunchSpec with 12 elements".
        for (std::size_t index = 0; index < fields.size(); ++index) {
            if (fields[index].object_only) continue;
            auto more = reader.next_element();
            if (!more) return unexpected(std::move(more).error());
            if (!*more) {
                return unexpected(reader.error_here("invalid length " + std::to_string(elements) +
                                                    ", expected " + std::string(too_short)));
            }
            if (auto read = fields[index].read(reader); !read) return read;
            ++elements;
        }
        // After the last field any further element is refused, so the array length must match
        // exactly.
        auto more = reader.next_element();
        if (!more) return unexpected(std::move(more).error());
        if (*more) return unexpected(reader.error_here("trailing characters"));
        return {};
    }
    return unexpected(reader.invalid_type(name));
}

// The closure captures `slot` by reference, so it must run only while the slot's owner lives. Each
// parser below therefore builds its table over a local struct and returns that struct after
// read_record.
template <typename T, typename Read>
FieldRead into(T& slot, Read read) {
    return [&slot, read](JsonReader& reader) -> JsonResult<void> {
        auto value = read(reader);
        if (!value) return unexpected(std::move(value).error());
        // The slot is assigned only when the value read succeeds.
        slot = std::move(*value);
        return {};
    };
}

JsonResult<std::string> read_text(JsonReader& reader) { return reader.read_string(); }

JsonResult<std::vector<std::string>> read_path_list(JsonReader& reader) {
    return reader.read_list(parse_json_path);
}

JsonResult<std::vector<std::string>> read_text_list(JsonReader& reader) {
    return reader.read_list(read_text);
}

// The bound and the type name go to read_unsigned, which refuses larger numbers with a message
// naming the type.
JsonResult<std::uint64_t> read_u64(JsonReader& reader) {
    return reader.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

JsonResult<std::uint32_t> read_u32(JsonReader& reader) {
    auto value = reader.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!value) return unexpected(std::move(value).error());
    // The cast keeps the value unchanged because read_unsigned already refused anything above the
    // u32 maximum.
    return static_cast<std::uint32_t>(*value);
}

// A present value sets the port; when the member is absent its slot stays at nullopt.
JsonResult<std::optional<std::uint16_t>> read_some_u16(JsonReader& reader) {
    auto value = reader.read_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16");
    if (!value) return unexpected(std::move(value).error());
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*value));
}

// JSON null reads as nullopt, meaning no address-space limit. The field may also be missing, so
// absent and null give the same result.
JsonResult<std::optional<std::uint64_t>> parse_optional_u64(JsonReader& reader) {
    auto null = reader.read_null_if_present();
    if (!null) return unexpected(std::move(null).error());
    if (*null) return std::optional<std::uint64_t>();
    auto value = read_u64(reader);
    if (!value) return unexpected(std::move(value).error());
    return std::optional<std::uint64_t>(*value);
}

// One [name, value] pair: exactly two strings.
JsonResult<std::pair<std::string, std::string>> read_env_pair(JsonReader& reader) {
    // The same wording serves the type error and the length error, e.g. ["PATH"] gives "invalid
    // length 1, expected a tuple of size 2".
    constexpr std::string_view kExpected = "a tuple of size 2";
    auto kind = reader.peek();
    if (!kind) return unexpected(std::move(kind).error());
    if (*kind != JsonKind::Array) return unexpected(reader.invalid_type(kExpected));
    if (auto opened = reader.begin_array(); !opened) return unexpected(std::move(opened).error());
    std::pair<std::string, std::string> pair;
    // Lets the loop fill the first and then the second string by index.
    std::string* parts[] = {&pair.first, &pair.second};
    for (std::size_t index = 0; index < 2; ++index) {
        auto more = reader.next_element();
        if (!more) return unexpected(std::move(more).error());
        if (!*more) {
            return unexpected(reader.error_here("invalid length " + std::to_string(index) + ", expected " +
                                                std::string(kExpected)));
        }
        auto text = reader.read_string();
        if (!text) return unexpected(std::move(text).error());
        *parts[index] = std::move(*text);
    }
    // A third element after the two strings is refused.
    auto more = reader.next_element();
    if (!more) return unexpected(std::move(more).error());
    if (*more) return unexpected(reader.error_here("trailing characters"));
    return pair;
}

JsonResult<EnvPairs> parse_env_pairs(JsonReader& reader) { return reader.read_list(read_env_pair); }

// Called only after parse_spec_program checked the name, so any variant other than "Shell" is
// "Executable".
JsonResult<SpecProgram> read_program_fields(JsonReader& reader, std::string_view variant) {
    if (variant == "Shell") {
        ShellProgram shell;
        const SpecField fields[] = {{"shell", false, into(shell.shell, parse_json_path)},
                                    {"command", false, into(shell.command, read_text)}};
        auto read = read_record(reader, "struct variant SpecProgram::Shell",
                                "struct variant SpecProgram::Shell with 2 elements", fields);
        if (!read) return unexpected(std::move(read).error());
        return SpecProgram(std::move(shell));
    }
    ExecutableProgram executable;
    const SpecField fields[] = {{"path", false, into(executable.path, parse_json_path)},
                                {"args", false, into(executable.args, read_text_list)}};
    auto read = read_record(reader, "struct variant SpecProgram::Executable",
                            "struct variant SpecProgram::Executable with 2 elements", fields);
    if (!read) return unexpected(std::move(read).error());
    return SpecProgram(std::move(executable));
}

// {"Shell": {...}} or {"Executable": {...}}, the variant's fields as an
// object or an array.
JsonResult<SpecProgram> parse_spec_program(JsonReader& reader) {
    static constexpr std::string_view kVariants[] = {"Shell", "Executable"};
    const auto known = [](std::string_view name) { return name == kVariants[0] || name == kVariants[1]; };
    auto kind = reader.peek();
    if (!kind) return unexpected(std::move(kind).error());
    // A bare string is the unit-variant form. A known name is refused because both variants carry
    // fields, and an unknown name gets the unknown-variant message instead.
    if (*kind == JsonKind::String) {
        auto name = reader.read_string();
        if (!name) return unexpected(std::move(name).error());
        if (!known(*name)) return unexpected(reader.error_here(unknown_variant_message(*name, kVariants)));
        return unexpected(reader.error_here("invalid type: unit variant, expected struct variant"));
    }
    if (*kind != JsonKind::Object) return unexpected(reader.invalid_type("enum SpecProgram"));
    if (auto opened = reader.begin_object(); !opened) return unexpected(std::move(opened).error());
    auto variant = reader.next_member();
    if (!variant) return unexpected(std::move(variant).error());
    // An empty object names no variant.
    if (!*variant) return unexpected(reader.error_here("invalid length 0, expected map with a single key"));
    if (!known(**variant))
        return unexpected(reader.error_here(unknown_variant_message(**variant, kVariants)));
    auto program = read_program_fields(reader, **variant);
    if (!program) return program;
    auto second = reader.next_member();
    if (!second) return unexpected(std::move(second).error());
    // The object must end right after the variant's value; any second key is refused as length 2,
    // however many keys follow.
    if (*second) return unexpected(reader.error_here("invalid length 2, expected map with a single key"));
    return program;
}

JsonResult<std::optional<OverlayLayers>> parse_overlay_layers(JsonReader& reader) {
    auto null = reader.read_null_if_present();
    if (!null) return unexpected(std::move(null).error());
    // Together with the field's may_be_missing flag, both an absent "overlay" and null leave no
    // overlay layers.
    if (*null) return std::optional<OverlayLayers>();
    OverlayLayers layers;
    const SpecField fields[] = {{"lower", false, into(layers.lower, parse_json_path)},
                                {"upper", false, into(layers.upper, parse_json_path)},
                                {"work", false, into(layers.work, parse_json_path)}};
    auto read = read_record(reader, "struct OverlayLayers", "struct OverlayLayers with 3 elements", fields);
    if (!read) return unexpected(std::move(read).error());
    return std::optional<OverlayLayers>(std::move(layers));
}

JsonResult<LimitSpec> parse_limit_spec(JsonReader& reader) {
    LimitSpec limits;
    // This order is the array form's element order and matches the key order serialize_limit_spec
    // writes.
    const SpecField fields[] = {
        {"processes", false, into(limits.processes, read_u64)},
        {"open_files", false, into(limits.open_files, read_u64)},
        {"address_space_bytes", true, into(limits.address_space_bytes, parse_optional_u64)},
        {"cpu_seconds", false, into(limits.cpu_seconds, read_u64)},
        {"file_size_bytes", false, into(limits.file_size_bytes, read_u64)},
        {"core_bytes", false, into(limits.core_bytes, read_u64)},
    };
    auto read = read_record(reader, "struct LimitSpec", "struct LimitSpec with 6 elements", fields);
    if (!read) return unexpected(std::move(read).error());
    return limits;
}

}  // namespace

// The six keys follow parse_limit_spec's declared order. An absent address-space limit is written
// as null, which parse_optional_u64 reads back as none.
void serialize_limit_spec(std::string& out, const LimitSpec& limits) {
    const auto number = [&](std::string_view key, std::uint64_t value) {
        append_key(out, key);
        out += std::to_string(value);
    };
    append_key(out, "limits");
    out += '{';
    number("processes", limits.processes);
    number("open_files", limits.open_files);
    append_key(out, "address_space_bytes");
    // The conditional's arms differ in type; both become std::string before the append.
    out += limits.address_space_bytes ? std::to_string(*limits.address_space_bytes) : "null";
    number("cpu_seconds", limits.cpu_seconds);
    number("file_size_bytes", limits.file_size_bytes);
    number("core_bytes", limits.core_bytes);
    out += '}';
}

Expected<std::string, std::string> serialize_launch_spec(const LaunchSpec& spec) {
    // The check runs first, so no partial document is ever returned.
    if (!paths_are_utf8(spec)) return unexpected(std::string("path contains invalid UTF-8 characters"));
    // Starting with the brace makes the first append_key write no comma.
    std::string out = "{";
    {
        append_key(out, "program");
        append_program(out, spec.program);
        append_key(out, "env");
        out += '[';
        for (std::size_t i = 0; i < spec.env.size(); ++i) {
            if (i != 0) out += ',';
            out += '[';
            append_json_string(out, spec.env[i].first);
            out += ',';
            append_json_string(out, spec.env[i].second);
            out += ']';
        }
        out += ']';
        append_key(out, "workspace_root");
        append_path(out, spec.workspace_root);
        append_key(out, "read_deny");
        out += '[';
        for (std::size_t i = 0; i < spec.read_deny.size(); ++i) {
            if (i != 0) out += ',';
            append_path(out, spec.read_deny[i]);
        }
        out += ']';
        append_key(out, "overlay");
        if (spec.overlay) {
            out += '{';
            append_key(out, "lower");
            append_path(out, spec.overlay->lower);
            append_key(out, "upper");
            append_path(out, spec.overlay->upper);
            append_key(out, "work");
            append_path(out, spec.overlay->work);
            out += '}';
        } else {
            out += "null";
        }
        append_key(out, "working_copy");
        append_path(out, spec.working_copy);
        append_key(out, "scratch_dir");
        append_path(out, spec.scratch_dir);
        append_key(out, "view_dir");
        append_path(out, spec.view_dir);
        append_key(out, "network");
        out += spec.network ? "true" : "false";
        serialize_limit_spec(out, spec.limits);
        append_key(out, "uid");
        out += std::to_string(spec.uid);
        append_key(out, "gid");
        out += std::to_string(spec.gid);
        // The key is omitted rather than written as null. The reader lets it be missing, so a
        // round trip gives the same nullopt.
        if (spec.egress_proxy_port) {
            append_key(out, "egress_proxy_port");
            out += std::to_string(*spec.egress_proxy_port);
        }
    }
    out += '}';
    return out;
}

Expected<LaunchSpec, std::string> parse_launch_spec(std::string_view document) {
    LaunchSpec spec;
    // The table order is the wire order of the array form. egress_proxy_port comes last and is
    // object_only, so an array has exactly twelve elements.
    const SpecField fields[] = {
        {"program", false, into(spec.program, parse_spec_program)},
        {"env", false, into(spec.env, parse_env_pairs)},
        {"workspace_root", false, into(spec.workspace_root, parse_json_path)},
        {"read_deny", false, into(spec.read_deny, read_path_list)},
        {"overlay", true, into(spec.overlay, parse_overlay_layers)},
        {"working_copy", false, into(spec.working_copy, parse_json_path)},
        {"scratch_dir", false, into(spec.scratch_dir, parse_json_path)},
        {"view_dir", false, into(spec.view_dir, parse_json_path)},
        {"network", false, into(spec.network, [](JsonReader& reader) { return reader.read_bool(); })},
        {"limits", false, into(spec.limits, parse_limit_spec)},
        {"uid", false, into(spec.uid, read_u32)},
        {"gid", false, into(spec.gid, read_u32)},
        {"egress_proxy_port", true, into(spec.egress_proxy_port, read_some_u16), true},
    };
    JsonReader reader(document);
    // The closures in `fields` write straight into `spec`, which is returned only if the whole
    // read succeeds.
    auto read = read_record(reader, "struct LaunchSpec", "struct LaunchSpec with 12 elements", fields);
    // finish runs only when the record itself read cleanly; either failure supplies the message
    // text.
    if (read) read = reader.finish();
    if (!read) return unexpected(read.error().text());
    return spec;
}

Expected<LaunchSpec, std::string> read_launch_spec(int fd) {
    std::string document;
    char buffer[16384];
    int error = 0;
    for (;;) {
        // Reads until end of file; an interrupted read is retried.
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            document.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            // errno is saved at once, before ::close can overwrite it.
            error = errno;
            break;
        }
    }
    ::close(fd);
    // On a read error any data already gathered is dropped.
    if (error != 0) return unexpected("could not read the launch spec: " + io_error_text(error));
    auto spec = parse_launch_spec(document);
    if (!spec) return unexpected("invalid launch spec: " + spec.error());
    return spec;
}

}  // namespace zenlow
