// Errors as values: a short lower-case text (and, where a caller must tell
// causes apart, a code such as an errno value), and a result that holds either
// a value or such an error. A lower layer's error is wrapped as "context: cause".
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orlinq {

class Error {
 public:
  explicit Error(std::string text, int code = 0) : text_(std::move(text)), code_(code) {}

  const std::string& text() const { return text_; }
  // 0 unless the error was made with a code; wrapping keeps it.
  int code() const { return code_; }

  // "context: cause", the one way errors from a lower layer are wrapped.
  Error wrap(std::string_view context) const {
    std::string t;
    t.reserve(context.size() + 2 + text_.size());
    t.append(context).append(": ").append(text_);
    return Error(std::move(t), code_);
  }

  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  int code_ = 0;
};

// "what: <the system's text for errno value `err`>", coded with `err`: the one
// form of a failed C library or POSIX call.
Error systemError(std::string_view what, int err);

// Result<T>: a T or an Error. Result<void>: success or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(failed_); return error_; }

 private:
  Error error_{""};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace orlinq
