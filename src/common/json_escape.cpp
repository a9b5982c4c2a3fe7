#include "common/json_escape.h"

#include <cstddef>
#include <cstring>

namespace zenlow {
namespace {

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out.append("\\\""); return;
        case '\\': out.append("\\\\"); return;
        case '\b': out.append("\\b"); return;
        case '\f': out.append("\\f"); return;
        case '\n': out.append("\\n"); return;
        case '\r': out.append("\\r"); return;
        case '\t': out.append("\\t"); return;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
            out.append(escape, sizeof escape);
        }
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view utf8) {
    // Large values (file content as base64) are grown once, not by doubling.
    if (utf8.size() > 4096) out.reserve(out.size() + utf8.size() + 2);
    out.push_back('"');
    const char* run = utf8.data();
    const char* const end = run + utf8.size();
    for (;;) {
        const char* hit = find_json_string_special<false>(run, end);
        out.append(run, static_cast<std::size_t>(hit - run));
        if (hit == end) break;
        append_escape(out, static_cast<unsigned char>(*hit));
        run = hit + 1;
    }
    out.push_back('"');
}

}  // namespace zenlow
