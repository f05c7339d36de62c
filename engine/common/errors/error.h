// Errors as values: a message, optional wrapped causes, an identity for sentinels.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>
#include <typeinfo>
#include <utility>
#include <vector>

namespace veyra {

class Error {
 public:
  // A nil error; real errors come from New, Errorf, Wrap, Join or FromCode.
  Error() = default;

  static Error New(std::string message);
  // `message` is the full text; `causes` are what it wraps (what %w wrapped).
  static Error Wrap(std::string message, std::vector<Error> causes);
  // Members one per line; nil members are skipped; no members gives nil.
  static Error Join(std::vector<Error> members);
  // A system error with its text in the lower-case form the engine prints.
  static Error FromCode(boost::system::error_code ec);
  static Error FromCode(std::error_code ec) { return FromCode(boost::system::error_code(ec)); }
  // An error that carries a typed payload, found again with As<T>().
  template <class T>
  static Error WithPayload(std::string message, T payload, std::vector<Error> causes = {}) {
    Error e = Wrap(std::move(message), std::move(causes));
    e.impl_->payload = std::move(payload);
    return e;
  }

  bool IsNil() const { return impl_ == nullptr; }
  const std::string& Message() const;
  std::string String() const { return Message(); }
  const std::vector<Error>& Unwrap() const;
  bool IsJoined() const { return impl_ && impl_->joined; }
  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;
  // The system error code when this error (or a cause) came from FromCode.
  boost::system::error_code Code() const;

  template <class T>
  const T* As() const {
    if (!impl_) return nullptr;
    if (const T* p = std::any_cast<T>(&impl_->payload)) return p;
    for (const auto& c : impl_->causes)
      if (const T* p = c.As<T>()) return p;
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
    boost::system::error_code code;
    bool joined = false;
  };
  std::shared_ptr<Impl> impl_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Unexpected(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

// Sentinels shared by every stream and parser.
const Error& ErrEOF();               // "EOF"
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrShortBuffer();       // "short buffer"
const Error& ErrTimeout();           // "i/o timeout"
const Error& ErrNetClosing();        // "use of closed network connection"
const Error& ErrClosedPipe();        // "io: read/write on closed pipe"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// True for errors that end a stream quietly (EOF, closed, canceled).
bool IsClosedOrEOF(const Error& e);

}  // namespace veyra
