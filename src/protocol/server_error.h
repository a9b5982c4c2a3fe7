#pragma once

#include <string>

namespace zenlow {

// A failure that ends the server with status 1. It is reported on standard
// error as "Error: {kind}: {message}".
struct ServerError {
    std::string kind;  // "invalid data", "unexpected end of file", "i/o error", ...
    std::string message;

    std::string render() const { return kind + ": " + message; }
};

inline ServerError invalid_data_error(std::string message) { return {"invalid data", std::move(message)}; }

}  // namespace zenlow
