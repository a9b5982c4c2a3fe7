#include "workspace/image_kind.h"

namespace zenlow {

bool is_image_header(std::string_view header) {
    using namespace std::string_view_literals;
    if (header.starts_with("\x89PNG\r\n\x1A\n"sv)) return true;
    if (header.starts_with("\xFF\xD8\xFF"sv)) return true;
    if (header.starts_with("GIF87a"sv) || header.starts_with("GIF89a"sv)) return true;
    // WebP: a RIFF container whose form type is WEBP; the size between is not looked at.
    return header.size() == kImageHeaderBytes && header.starts_with("RIFF"sv) && header.substr(8, 4) == "WEBP"sv;
}

}  // namespace zenlow
