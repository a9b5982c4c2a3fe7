/*
 * Writes nlohmann JSON values as compact text by walking them recursively and appending to one
 * string. Objects and arrays get separators only between members, and strings go through
 * append_json_string. Integers and doubles are written with to_chars; a non-finite double is
 * written as null. compact_json reserves the size estimate from compact_json_size_hint before it
 * appends, so a large value rarely regrows its buffer.
 */
#include "common/compact_json.h"

#include <charconv>
#include <cmath>

#include "common/json_escape.h"

namespace zenlow {
namespace {

template <typename Number>
void append_number(std::string& out, Number number) {
    // 32 characters hold any 64-bit integer in decimal.
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

void append_float(std::string& out, double number) {
    // JSON has no NaN or infinity, so such a number is written as null.
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    char digits[32];
    // For a double, to_chars gives the shortest decimal text that reads back as the same value.
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    const std::string_view text(digits, static_cast<std::size_t>(end - digits));
    out += text;
    // Keep it a floating-point number to a reader: "1" becomes "1.0".
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

void append_compact_json(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, key);
                out.push_back(':');
                append_compact_json(out, member);
            }
            out.push_back('}');
            return;
        }
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_compact_json(out, element);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::string:
            append_json_string(out, value.get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case nlohmann::json::value_t::number_unsigned:
            append_number(out, value.get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_integer:
            append_number(out, value.get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            append_float(out, value.get<double>());
            return;
        case nlohmann::json::value_t::null:
        // Binary and discarded values have no JSON text, so they are written as null.
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            out += "null";
            return;
    }
}

std::size_t compact_json_size_hint(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            // Two for the braces, and each member adds its key plus four for the key's quotes, the
            // colon and a comma, so the estimate counts one comma too many.
            std::size_t size = 2;
            for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                size += key.size() + 4 + compact_json_size_hint(member);
            }
            return size;
        }
        case nlohmann::json::value_t::array: {
            // Two brackets plus one comma per element.
            std::size_t size = 2;
            for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
                size += 1 + compact_json_size_hint(element);
            }
            return size;
        }
        case nlohmann::json::value_t::string:
            // The string plus its two quotes, with no escapes counted.
            return value.get_ref<const std::string&>().size() + 2;
        default:
            // Numbers, booleans and null each count a flat 24.
            return 24;
    }
}

std::string compact_json(const nlohmann::json& value) {
    std::string out;
    // The 128 bytes above the hint leave room beyond it, since the hint counts no escapes.
    out.reserve(128 + compact_json_size_hint(value));
    append_compact_json(out, value);
    return out;
}

}  // namespace zenlow
