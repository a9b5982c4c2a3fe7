/*
 * Turns responses and streaming events into compact JSON text: encode_response assembles the
 * envelope by hand, while results and events are written by the compact JSON helpers.
 */
#include "protocol/response.h"

#include "common/compact_json.h"
#include "common/json_escape.h"

namespace zenlow {

std::string encode_response(const Response& response) {
    std::string out;
    // The size hint only reserves capacity: 128 bytes for fixed text plus the id, result hint and
    // message; output may still grow past it.
    std::size_t hint = 128 + response.id.size();
    if (response.result) hint += compact_json_size_hint(*response.result);
    if (response.error) hint += response.error->message.size();
    out.reserve(hint);
    out += "{\"id\":";
    append_json_string(out, response.id);
    // ok is written from the flag alone, independently of which optionals are set.
    out += response.ok ? ",\"ok\":true" : ",\"ok\":false";
    if (response.result) {
        out += ",\"result\":";
        append_compact_json(out, *response.result);
    }
    if (response.error) {
        out += ",\"error\":{\"code\":";
        append_json_string(out, error_code_name(response.error->code));
        out += ",\"message\":";
        append_json_string(out, response.error->message);
        out += '}';
    }
    out += '}';
    return out;
}

std::string encode_event(const nlohmann::json& event) { return compact_json(event); }

}  // namespace zenlow
