#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zenlow {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
void base64_encode_append(std::string_view bytes, std::string& out);
std::size_t base64_encoded_size(std::size_t byte_count);

// Strict decoding: length a multiple of four, only the standard alphabet,
// padding only at the end, and the unused bits of the last group zero.
// Returns nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zenlow
