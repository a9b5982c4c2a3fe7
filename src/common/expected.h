/*
 * A minimal value-or-error type. Expected<T, E> keeps either a T at index 0 or an E at index 1 of
 * a variant, and unexpected() wraps an error so that the constructor can tell it from a value. The
 * void specialization keeps only the error and a flag.
 */
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace zenlow {

// A value or an error: the subset of C++23's std::expected this code base uses.
template <typename E>
struct Unexpected {
    E error;
};
template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Expected {
public:
    // Accepts anything that T can be built from, so a plain T converts implicitly at a return
    // statement.
    template <typename U = T, typename = std::enable_if_t<std::is_constructible_v<T, U&&>>>
    Expected(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
    // Builds E from the wrapped G, so unexpected("text") can fill a std::string error.
    template <typename G>
    Expected(Unexpected<G> failure) : storage_(std::in_place_index<1>, std::move(failure.error)) {}

    bool has_value() const noexcept { return storage_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // std::get throws std::bad_variant_access when the error side is held.
    T& value() & { return std::get<0>(storage_); }
    const T& value() const& { return std::get<0>(storage_); }
    T&& value() && { return std::get<0>(std::move(storage_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(storage_); }
    const E& error() const& { return std::get<1>(storage_); }
    E&& error() && { return std::get<1>(std::move(storage_)); }

private:
    std::variant<T, E> storage_;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
public:
    // A default-constructed value means success.
    Expected() = default;
    template <typename G>
    Expected(Unexpected<G> failure) : error_(std::move(failure.error)), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const {}

    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_{};
    bool failed_ = false;
};

}  // namespace zenlow
