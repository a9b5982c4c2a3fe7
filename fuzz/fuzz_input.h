#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zenlow::fuzz {

// Takes values off the front of a fuzz input; past its end it yields zeros, so
// every input maps to some choice and the rest stays the payload.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const auto value = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return value;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }

    // Up to the first NUL (consumed), or everything.
    std::string_view until_nul() {
        const std::size_t end = rest_.find('\0');
        const std::string_view part = rest_.substr(0, end);
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        return part;
    }

    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

}  // namespace zenlow::fuzz
