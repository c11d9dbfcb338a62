// Error values shared by every component of the collector.
//
// An operation ends in success or in one `Error`. An error is a chain: the error itself and,
// behind it, the causes it was made from. An element of the chain is either a plain error with a
// short fixed text, or a store status (a gRPC status code and message). Error texts decide
// statuses and failure categories; they are never shown to senders or written to the log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarn {

// A gRPC status as it arrived from the store, the gRPC client, or the sink's own deadline.
struct StoreStatus {
  int code = 0;  // numbering of the gRPC standard; codes above 16 are kept as received
  std::string message;
};

class Error {
 public:
  // A plain error with a fixed text.
  explicit Error(std::string text) : text_(std::move(text)) {}
  // A plain error made from `cause`.
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // A store status element.
  static Error store_status(int code, std::string message) {
    Error error(message);
    error.status_ = StoreStatus{code, std::move(message)};
    return error;
  }
  // A store status element made from `cause`.
  static Error store_status(int code, std::string message, Error cause) {
    Error error(message, std::move(cause));
    error.status_ = StoreStatus{code, std::move(message)};
    return error;
  }

  // The display text of this element alone (for a store status, its message).
  const std::string& text() const { return text_; }
  // The store status of this element, when it is one.
  const std::optional<StoreStatus>& status() const { return status_; }
  // The next element of the chain, or null.
  const Error* cause() const { return cause_.get(); }

  // The first store status in the chain, outermost first.
  const StoreStatus* find_store_status() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->status_)
        return &*e->status_;
    }
    return nullptr;
  }

 private:
  std::string text_;
  std::optional<StoreStatus> status_;
  std::shared_ptr<const Error> cause_;
};

// ---------------------------------------------------------------------------------------------
// Result<T>: a minimal type with the interface of std::expected<T, Error>, so that it can be
// swapped for the standard one once the toolchain has it. No exceptions: value() on an error and
// error() on a value are programming faults and abort.

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

inline Unexpected<Error> unexpected(Error error) {
  return Unexpected<Error>(std::move(error));
}
// Shorthand for the common case of a plain error with a fixed text.
inline Unexpected<Error> fail(std::string text) {
  return unexpected(Error(std::move(text)));
}

namespace detail {
[[noreturn]] void bad_result_access(const char* what) noexcept;
}  // namespace detail

template <class T, class E = Error>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, Expected>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
  Expected(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Expected(Unexpected<E> error) : state_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    check_value();
    return std::get<0>(state_);
  }
  const T& value() const& {
    check_value();
    return std::get<0>(state_);
  }
  T&& value() && {
    check_value();
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    check_error();
    return std::get<1>(state_);
  }
  E&& error() && {
    check_error();
    return std::get<1>(std::move(state_));
  }

 private:
  void check_value() const {
    if (!has_value())
      detail::bad_result_access("value() of an error result");
  }
  void check_error() const {
    if (has_value())
      detail::bad_result_access("error() of a successful result");
  }
  std::variant<T, E> state_;
};

template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  Expected(Unexpected<E> error) : error_(std::move(error).error()) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (!has_value())
      detail::bad_result_access("value() of an error result");
  }

  const E& error() const& {
    check_error();
    return *error_;
  }
  E&& error() && {
    check_error();
    return std::move(*error_);
  }

 private:
  void check_error() const {
    if (has_value())
      detail::bad_result_access("error() of a successful result");
  }
  std::optional<E> error_;
};

template <class T>
using Result = Expected<T, Error>;

// Success of a Result<void>.
inline Result<void> ok() {
  return {};
}

inline void detail::bad_result_access(const char* what) noexcept {
  (void)what;
  __builtin_trap();
}

}  // namespace tarn
