/*
 * Turns queued writer messages into frames on one descriptor. run_response_writer takes each item
 * from the receiver in the order queued, and writer_payload encodes it as a response or an event.
 * An encoding longer than the frame limit is swapped for a LIMIT_EXCEEDED failure under the item's
 * id. The loop ends when receive yields nothing or a frame write fails.
 */
#include "protocol/response_writer.h"

#include "protocol/frame.h"

namespace zenlow {
namespace {

std::string replacement_id(const WriterMessage& message) {
    if (const auto* response = std::get_if<Response>(&message)) return response->id;
    // Any item that is not a Response is an Event; an event without a string "id" member gets the
    // empty id.
    const nlohmann::json& event = std::get<Event>(message).value;
    if (event.is_object()) {
        const auto id = event.find("id");
        if (id != event.end() && id->is_string()) return id->get<std::string>();
    }
    return "";
}

}  // namespace

std::string writer_payload(const WriterMessage& message) {
    std::string payload = std::visit(
        [](const auto& item) {
            if constexpr (std::is_same_v<std::decay_t<decltype(item)>, Response>) {
                return encode_response(item);
            } else {
                return encode_event(item.value);
            }
        },
        message);
    if (payload.size() <= kMaxFrameBytes) return payload;
    // Frees the oversized buffer before the replacement is encoded.
    payload = std::string();
    return encode_response(
        Response::failure(replacement_id(message), ErrorCode::LimitExceeded, kResponseExceedsFrameLimit));
}

Expected<void, ServerError> run_response_writer(ResponseReceiver receiver, int fd) {
    while (std::optional<WriterMessage> message = receiver.receive()) {
        std::string payload = writer_payload(*message);
        // Drops the item before the write, which may block.
        message.reset();
        auto written = write_frame(fd, payload);
        // Returning destroys the receiver, so senders learn of the stop through failed sends.
        if (!written) return written;
    }
    return {};
}

}  // namespace zenlow
