#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/response_error.h"
#include "protocol/request.h"

namespace zenlow {

inline constexpr const char* kReadArgumentsOutOfBounds = "read offsets and limits must be positive and bounded";
inline constexpr const char* kNotUtf8Text = "file content is not valid UTF-8 text";
inline constexpr const char* kCouldNotInspectHeader = "could not inspect file header";
inline constexpr const char* kCouldNotRewindFile = "could not rewind opened file";
inline constexpr const char* kCouldNotReadImage = "could not read image";

// Bounds of read_window. Larger byte and character bounds are lowered to these.
inline constexpr std::uint64_t kMaxWindowLines = 2000;
inline constexpr std::uint64_t kMaxWindowOutputBytes = 51200;
inline constexpr std::uint64_t kMaxWindowLineScalars = 2000;
inline constexpr std::uint64_t kMaxWindowImageBytes = 5242880;
inline constexpr std::uint64_t kMaxScannedFileBytes = 67108864;
inline constexpr std::size_t kReadBlockBytes = 65536;

// "file exceeds the 67108864-byte limit for text scanning".
std::string text_scan_limit_message();

// {"bytes": standard padded base64, "revision": SHA-256 hex}; also the
// result of write_atomic.
nlohmann::json file_content_json(std::string bytes);

// The whole regular file, if it holds at most max_bytes. A content whose
// base64 could never fit a response frame is refused with LIMIT_EXCEEDED
// before it is read; every other failure carries its message's code.
ErrorResult<nlohmann::json> read_file(int root, std::string_view path, std::uint64_t max_bytes);

// An image (PNG, JPEG, GIF, WebP) whole, or a window of numbered lines of a
// UTF-8 text file with the revision and line count of the whole file.
MessageResult<nlohmann::json> read_window(int root, const ReadWindowRequest& request, const CancelFlag& flag);

}  // namespace zenlow
