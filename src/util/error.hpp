#pragma once
// Errors are values: std::expected<T, Error>. An Error has a text, an optional kind with a code
// (HTTP status, Modbus exception, gRPC status) and an optional cause. A wrapping error's text
// already holds the cause's text (the "%w" convention); the cause stays attached so callers can
// search the chain with Find(). Immutable and cheap to copy.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestor {

// The C library's text for an errno value, first letter lower-cased as error texts are written
// ("address already in use").
std::string ErrnoText(int err);

enum class ErrorKind {
  kGeneric,
  kHttpStatus,       // code: HTTP status of a peer's reply or of our own response
  kModbusException,  // code: Modbus exception code
  kGrpcStatus,       // code: grpc::StatusCode
  kStopped,          // a wait ended because its context was cancelled ("service stopped")
  kTimeout,
  kNotFound,
  kBadRequest,
  kUnauthorized,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // Builds "<format with %w replaced by cause's text>" and keeps the cause. A format without "%w"
  // gets ": <cause>" appended.
  [[nodiscard]] static Error Wrap(std::string_view format, const Error& cause, ErrorKind kind = ErrorKind::kGeneric,
                                  int code = 0);

  const std::string& Message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorKind Kind() const { return kind_; }
  int Code() const { return code_; }
  // Optional extra text (for example the body of a failed HTTP reply). Never part of Message().
  const std::string& Detail() const { return detail_; }
  [[nodiscard]] Error WithDetail(std::string detail) const {
    Error e = *this;
    e.detail_ = std::move(detail);
    return e;
  }
  const Error* Cause() const { return cause_.get(); }

  // The first error in the chain (this one first) of the given kind, or nullptr.
  const Error* Find(ErrorKind kind) const;
  // True when some error in the chain has the kind and the code.
  bool Has(ErrorKind kind, int code) const;
  bool Has(ErrorKind kind) const { return Find(kind) != nullptr; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  int code_ = 0;
  std::string detail_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric,
                                                 int code = 0) {
  return std::unexpected(Error(std::move(message), kind, code));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// The permanent error a retried step gives when its context has ended.
[[nodiscard]] inline Error StoppedError() { return Error("service stopped", ErrorKind::kStopped); }

}  // namespace kestor
