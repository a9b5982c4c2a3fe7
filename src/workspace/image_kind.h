#pragma once

#include <cstddef>
#include <string_view>

namespace zenlow {

// Bytes read_window inspects at the start of a file to tell images from text.
inline constexpr std::size_t kImageHeaderBytes = 12;

// True when the header (the bytes one read at the start of the file returned,
// at most kImageHeaderBytes) begins a PNG, JPEG, GIF or WebP image.
bool is_image_header(std::string_view header);

}  // namespace zenlow
