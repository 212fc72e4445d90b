// Errors as values: Result<T> carries a value or an Error with its message.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// Kinds that callers must tell apart; most errors are kind Generic.
enum class ErrorKind {
  Generic,
  NotFound,  // a file or entry does not exist
  Canceled,  // the operation was stopped through its stop token
  Timeout,   // a time limit ran out
  Invalid,   // the input was refused
};

// ErrorDetail is a typed payload of an error that callers recognise by its
// type, also after the error was wrapped: err.As<LicenseError>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, ErrorKind kind, std::shared_ptr<const ErrorDetail> detail)
      : message_(std::move(message)), kind_(kind), detail_(std::move(detail)) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind k) const { return kind_ == k; }
  const std::shared_ptr<const ErrorDetail>& detail() const { return detail_; }
  // As gives the detail when it is a T, else nullptr.
  template <typename T>
  const T* As() const {
    return dynamic_cast<const T*>(detail_.get());
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
  std::shared_ptr<const ErrorDetail> detail_;
};

// Canceled is the error of an operation stopped through its stop token.
inline Error Canceled() {
  return Error("context canceled", ErrorKind::Canceled);
}

// Errorf formats a new error: Errorf("profile {} not found", Quote(id)).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
Error KindErrorf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), kind);
}

// Wrap prefixes the cause with context and keeps its kind and detail:
// Wrap(err, "downloading {} ({})", name, url) gives "downloading a (b): cause".
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...) + ": " + cause.message(), cause.kind(), cause.detail());
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const { return has_value() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status Ok() {
  return {};
}

}  // namespace base
