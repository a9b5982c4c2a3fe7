#pragma once

#include <nlohmann/json.hpp>

#include <memory>

#include "protocol/response_channel.h"

namespace zenlow {

// Delivers one event (an object with "id" and "event") to the application.
// Shared by reference count and callable from any thread at once; it never
// fails and never blocks.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(nlohmann::json event) const = 0;
};

using EventSinkRef = std::shared_ptr<const EventSink>;

// Emits, then gives up this share of the sink.
inline void emit_once(EventSinkRef&& sink, nlohmann::json event) {
    const EventSinkRef held = std::move(sink);
    held->emit(std::move(event));
}

// The sink over the response channel. While it exists the channel stays
// open, so whatever holds a share must let go of it when done.
class ChannelEventSink final : public EventSink {
public:
    explicit ChannelEventSink(ResponseSender sender) : sender_(std::move(sender)) {}

    // An event that cannot be sent (the writer has ended) is dropped.
    void emit(nlohmann::json event) const override { sender_.send(Event{std::move(event)}); }

private:
    ResponseSender sender_;
};

}  // namespace zenlow
