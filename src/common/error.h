// Error values with a chain of messages, and the Result type every fallible
// operation of the library returns.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pelion {

// A failure described by a chain of messages: the outermost context first, the
// root cause last. `chained()` joins them with ": ", `outermost()` is the first.
class Error {
  public:
    explicit Error(std::string message) { messages_.push_back(std::move(message)); }

    template <class... Args>
    static Error format(fmt::format_string<Args...> format, Args&&... args) {
        return Error(fmt::format(format, std::forward<Args>(args)...));
    }

    // Wraps this error in an outer context message.
    Error context(std::string message) && {
        messages_.insert(messages_.begin(), std::move(message));
        return std::move(*this);
    }
    Error context(std::string message) const& { return Error(*this).context(std::move(message)); }

    const std::string& outermost() const { return messages_.front(); }
    const std::string& root_cause() const { return messages_.back(); }
    const std::vector<std::string>& messages() const { return messages_; }
    std::string chained() const { return fmt::format("{}", fmt::join(messages_, ": ")); }

  private:
    std::vector<std::string> messages_;
};

// Either a value or an Error. Kept deliberately small: construction from either
// side, checked access, and `context` to add an outer message on the way up.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& {
        assert(!ok());
        return std::get<1>(state_);
    }
    Error&& error() && {
        assert(!ok());
        return std::get<1>(std::move(state_));
    }

    Result context(std::string message) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(std::move(message));
    }

  private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}  // NOLINT

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    // On success (a caller bug, asserted) both give an error with one empty message, as before.
    const Error& error() const& {
        assert(error_);
        static const Error kNone{""};
        return error_ ? *error_ : kNone;
    }
    Error&& error() && {
        assert(error_);
        if (!error_) error_.emplace("");
        return std::move(*error_);
    }

    Result context(std::string message) && {
        if (ok()) return {};
        return std::move(*error_).context(std::move(message));
    }

  private:
    // Empty on success, so that a successful Status costs no allocation.
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace pelion

// Propagates a failed Result from the enclosing function, else binds its value.
#define PELION_TRY_CAT_(a, b) a##b
#define PELION_TRY_NAME_(line) PELION_TRY_CAT_(pelion_try_result_, line)
#define PELION_TRY(decl, expr) PELION_TRY_IMPL_(decl, expr, PELION_TRY_NAME_(__LINE__))
#define PELION_TRY_IMPL_(decl, expr, tmp)         \
    auto tmp = (expr);                            \
    if (!tmp.ok()) return std::move(tmp).error(); \
    decl = std::move(tmp).value()
#define PELION_TRY_STATUS(expr)                                         \
    do {                                                                \
        if (auto pelion_try_status_ = (expr); !pelion_try_status_.ok()) \
            return std::move(pelion_try_status_).error();               \
    } while (0)
