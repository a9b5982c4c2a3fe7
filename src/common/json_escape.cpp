#include "common/json_escape.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstring>

namespace zenlow {
namespace {

// First byte at or after `p` that needs an escape: `"`, `\` or below 0x20.
// Sixteen bytes at a time: base64 bodies of many megabytes need none.
const char* find_escape(const char* p, const char* end) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1f);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
            _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
    }
    return end;
}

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
        const char* hit = find_escape(run, end);
        out.append(run, static_cast<std::size_t>(hit - run));
        if (hit == end) break;
        append_escape(out, static_cast<unsigned char>(*hit));
        run = hit + 1;
    }
    out.push_back('"');
}

}  // namespace zenlow
