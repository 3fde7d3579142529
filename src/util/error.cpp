/*
 * Builds error chains and searches them from the outermost error inwards. Wrap copies the cause
 * into a shared const object, which copies of the wrapper then share.
 */
#include "util/error.hpp"

#include <cstring>

#include "util/ascii.hpp"

namespace kestor {

std::string ErrnoText(int err) { return AsciiLowerFirst(std::strerror(err)); }

Error Error::Wrap(std::string_view format, const Error& cause, ErrorKind kind, int code) {
  std::string text;
  // Only the first "%w" is replaced; a later one stays as text.
  const auto pos = format.find("%w");
  if (pos == std::string_view::npos) {
    text = std::string(format) + ": " + cause.Message();
  } else {
    text = std::string(format.substr(0, pos)) + cause.Message() + std::string(format.substr(pos + 2));
  }
  Error e(std::move(text), kind, code);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

bool Error::Has(ErrorKind kind, int code) const {
  // Walks the chain itself because Find stops at the first error of the kind, whose code may
  // differ.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind && e->code_ == code) return true;
  }
  return false;
}

}  // namespace kestor
