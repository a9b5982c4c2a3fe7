/*
 * Serves two file reads. read_file returns a whole regular file as base64 with its SHA-256
 * revision. read_window checks and lowers the request's bounds and opens the file, then looks at
 * its first bytes to choose a path. Images are returned whole as base64. Other files are streamed
 * in blocks through a hash, a UTF-8 decoder and ReadWindowScanner, which build the numbered-line
 * window. Both paths start at byte 0 because the header read is rewound. Failures are plain
 * messages, except in read_file, which turns each message into a ResponseError through
 * error_code_for.
 */
#include "workspace/read_ops.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/base64.h"
#include "common/sha256.h"
#include "common/system_error.h"
#include "protocol/frame.h"
#include "protocol/response_writer.h"
#include "workspace/dir_access.h"
#include "workspace/error_codes.h"
#include "workspace/image_kind.h"
#include "workspace/read_window_scanner.h"
#include "workspace/utf8_stream.h"

namespace zenlow {
namespace {

std::string with_read_error(std::string_view context, int error_number) {
    return join_error_context(io_error_text(error_number), context);
}

// Keeps read_file's "one byte past the cap" read from wrapping: for max_bytes equal to the largest
// uint64 value, value + 1 would be 0 and the read cap would become zero bytes.
std::uint64_t saturating_increment(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

MessageResult<nlohmann::json> read_image(const OpenedFile& file, std::uint64_t max_image_bytes) {
    const auto size = static_cast<std::uint64_t>(file.metadata.st_size);
    if (size > max_image_bytes) return unexpected(file_exceeds_limit_message(max_image_bytes));
    // max_image_bytes is already lowered to kMaxWindowImageBytes by read_window, so adding 1
    // cannot overflow; the extra byte reveals growth after the size was taken.
    auto bytes = read_capped(file.fd.get(), max_image_bytes + 1, size);
    if (!bytes) return unexpected(with_read_error(kCouldNotReadImage, bytes.error()));
    // The file may have grown since it was measured.
    if (bytes->size() > max_image_bytes) return unexpected(file_exceeds_limit_message(max_image_bytes));
    nlohmann::json result = file_content_json(std::move(*bytes));
    result["kind"] = "image";
    return result;
}

nlohmann::json continuation_json(const ReadWindowOutcome& outcome) {
    switch (outcome.stop) {
        case WindowStop::Complete: return nullptr;
        case WindowStop::AtLineStart: return {{"offset", outcome.stop_line}};
        case WindowStop::InsideLine:
            return {{"line_offset", outcome.resume_column}, {"offset", outcome.stop_line}};
    }
    // Reached only for a value outside the three enumerators.
    return nullptr;
}

// One pass over the file in blocks: each block is hashed, decoded and fed to
// the window, so memory stays at one block plus the window.
MessageResult<nlohmann::json> read_text(const OpenedFile& file, const ReadWindowSettings& settings,
                                        const CancelFlag& flag) {
    Sha256 digest;
    ReadWindowScanner scanner(settings);
    Utf8Stream stream;
    std::string block(kReadBlockBytes, '\0');
    std::uint64_t read_so_far = 0;
    const auto feed = [&scanner](std::string_view text) { scanner.feed_read_window(text); };
    for (;;) {
        // Cancellation is polled once per block, so it takes effect within one block of reading.
        if (flag->load(std::memory_order_relaxed)) return unexpected(std::string(kOperationCancelled));
        // One byte past the limit tells a file that grew beyond it.
        const std::uint64_t want = std::min<std::uint64_t>(kReadBlockBytes, kMaxScannedFileBytes + 1 - read_so_far);
        ssize_t got;
        do {
            got = ::read(file.fd.get(), block.data(), want);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return unexpected(with_read_error(kCouldNotReadFile, errno));
        if (got == 0) break;
        read_so_far += static_cast<std::uint64_t>(got);
        if (read_so_far > kMaxScannedFileBytes) return unexpected(text_scan_limit_message());
        const std::string_view bytes(block.data(), static_cast<std::size_t>(got));
        // The raw bytes are hashed before decoding, so the revision covers the byte-order mark and
        // any line-ending style.
        digest.update(bytes);
        // feed fails on invalid UTF-8 and passes the scanner only whole characters, which is what
        // feed_read_window requires.
        if (!stream.feed(bytes, feed)) return unexpected(std::string(kNotUtf8Text));
    }
    // Catches a multi-byte sequence cut off by end of file.
    if (!stream.at_boundary()) return unexpected(std::string(kNotUtf8Text));
    // Fails when offset or lineOffset lies beyond the file's content.
    auto outcome = scanner.finish_read_window(digest.finish_hex());
    if (!outcome) return unexpected(std::move(outcome.error()));
    nlohmann::json result = nlohmann::json::object();
    result["bom"] = outcome->bom;
    result["continuation"] = continuation_json(*outcome);
    result["kind"] = "text";
    result["range"] = {{"end_line", outcome->end_line}, {"start_line", outcome->start_line}};
    result["revision"] = std::move(outcome->revision);
    result["text"] = std::move(outcome->text);
    result["total_lines"] = outcome->total_lines;
    result["truncated"] = outcome->truncated;
    return result;
}

}  // namespace

std::string text_scan_limit_message() {
    return "file exceeds the " + std::to_string(kMaxScannedFileBytes) + "-byte limit for text scanning";
}

nlohmann::json file_content_json(std::string bytes) {
    nlohmann::json result = nlohmann::json::object();
    result["revision"] = sha256_hex(bytes);
    std::string encoded;
    base64_encode_append(bytes, encoded);
    bytes = std::string();  // released before the object grows by the encoding
    result["bytes"] = std::move(encoded);
    return result;
}

ErrorResult<nlohmann::json> read_file(int root, std::string_view path, std::uint64_t max_bytes) {
    // The error code is derived from the message text, which is why messages must not carry words
    // that could change that code.
    const auto failed = [](std::string message) {
        const ErrorCode code = error_code_for(message);
        return unexpected(ResponseError{code, std::move(message)});
    };
    auto file = open_regular_file(root, path);
    if (!file) return failed(std::move(file.error()));
    const auto size = static_cast<std::uint64_t>(file->metadata.st_size);
    if (size > max_bytes) return failed(file_exceeds_limit_message(max_bytes));
    // No answer with more base64 than a frame holds could ever be sent, so a
    // large file with a large cap is refused before it is read into memory.
    if (base64_encoded_size(size) > kMaxFrameBytes) {
        return unexpected(ResponseError{ErrorCode::LimitExceeded, kResponseExceedsFrameLimit});
    }
    // Reads one byte past the cap so that a file which grew after it was measured is refused by
    // the next check.
    auto bytes = read_capped(file->fd.get(), saturating_increment(max_bytes), size);
    if (!bytes) return failed(with_read_error(kCouldNotReadFile, bytes.error()));
    if (bytes->size() > max_bytes) return failed(file_exceeds_limit_message(max_bytes));
    return file_content_json(std::move(*bytes));
}

MessageResult<nlohmann::json> read_window(int root, const ReadWindowRequest& request, const CancelFlag& flag) {
    // Zero bounds and a line limit above kMaxWindowLines are refused. The byte and scalar bounds
    // below are lowered to their maximums instead of refused.
    if (request.offset == 0 || request.line_offset == 0 || request.max_output_bytes == 0 ||
        request.max_line_scalars == 0 || request.max_image_bytes == 0 || request.limit == 0 ||
        request.limit > kMaxWindowLines) {
        return unexpected(std::string(kReadArgumentsOutOfBounds));
    }
    const ReadWindowSettings settings{
        .offset = request.offset,
        .line_offset = request.line_offset,
        .limit = request.limit,
        .max_output_bytes = std::min<std::uint64_t>(request.max_output_bytes, kMaxWindowOutputBytes),
        .max_line_scalars = std::min<std::uint64_t>(request.max_line_scalars, kMaxWindowLineScalars),
    };
    const std::uint64_t max_image_bytes = std::min<std::uint64_t>(request.max_image_bytes, kMaxWindowImageBytes);

    auto file = open_regular_file(root, request.path);
    if (!file) return unexpected(std::move(file.error()));
    // The scan limit is applied before the kind is known, so an image larger than it is refused
    // with the text-scanning message.
    if (static_cast<std::uint64_t>(file->metadata.st_size) > kMaxScannedFileBytes) {
        return unexpected(text_scan_limit_message());
    }
    char header[kImageHeaderBytes];
    // One read: an empty file gives got == 0, which is no image header, so it goes to read_text.
    const ssize_t got = ::read(file->fd.get(), header, sizeof header);
    if (got < 0) return unexpected(with_read_error(kCouldNotInspectHeader, errno));
    // Both readers expect to start at byte 0; without the rewind the header bytes would be missing
    // from the hash and the content.
    if (::lseek(file->fd.get(), 0, SEEK_SET) != 0) return unexpected(with_read_error(kCouldNotRewindFile, errno));
    if (is_image_header(std::string_view(header, static_cast<std::size_t>(got)))) {
        return read_image(*file, max_image_bytes);
    }
    return read_text(*file, settings, flag);
}

}  // namespace zenlow
