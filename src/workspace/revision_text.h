#pragma once

#include <string>
#include <string_view>

#include "common/sha256.h"

namespace zenlow {

// A file's revision: the 64 lowercase hexadecimal characters of the SHA-256 of
// its complete content (of no bytes for an empty file).
inline std::string revision_text(std::string_view bytes) { return sha256_hex(bytes); }

// An expected revision matches only character for character; the same digits
// in uppercase are a different revision.
inline bool revision_matches(std::string_view expected, std::string_view current) {
    return expected == current;
}

}  // namespace zenlow
