#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

#include "common/response_error.h"

namespace zenlow {

// The answer to one request: exactly one of result (ok) and error (not ok).
struct Response {
    std::string id;
    bool ok = false;
    std::optional<nlohmann::json> result;
    std::optional<ResponseError> error;

    static Response success(std::string id, nlohmann::json result) {
        return {std::move(id), true, std::move(result), std::nullopt};
    }
    static Response failure(std::string id, ResponseError error) {
        return {std::move(id), false, std::nullopt, std::move(error)};
    }
    static Response failure(std::string id, ErrorCode code, std::string message) {
        return failure(std::move(id), ResponseError{code, std::move(message)});
    }
};

// A streaming event of a running shell command: an object with at least "id"
// and "event".
struct Event {
    nlohmann::json value;
};

// The item of the response channel.
using WriterMessage = std::variant<Response, Event>;

// The envelope, byte for byte: {"id":..,"ok":..[,"result":..][,"error":{"code":..,"message":..}]}.
std::string encode_response(const Response& response);
// The event's value in compact form.
std::string encode_event(const nlohmann::json& event);

}  // namespace zenlow
