/*
 * Implements errors as shared handles to a message, a list of causes and an optional system code,
 * where a null handle means no error. Wrap builds the node that New, Join and FromCode then fill
 * in. Is and Code search the resulting tree depth first, and the sentinels are single long-lived
 * nodes recognised by identity.
 */
#include "engine/common/errors/error.h"

#include <boost/asio/error.hpp>
#include <cctype>

namespace veyra {

namespace {
// Message and Unwrap return references, so a nil error needs lasting empty objects to refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) { return Wrap(std::move(message), {}); }

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  Error e;
  e.impl_ = std::make_shared<Impl>();
  e.impl_->message = std::move(message);
  for (auto& c : causes)
    if (!c.IsNil()) e.impl_->causes.push_back(std::move(c));
  return e;
}

// Joining "a", nil and "b" gives the text "a\nb" with two causes. A single remaining member is
// still wrapped in a new joined node.
Error Error::Join(std::vector<Error> members) {
  std::vector<Error> kept;
  std::string text;
  for (auto& m : members) {
    if (m.IsNil()) continue;
    if (!kept.empty()) text += '\n';
    text += m.Message();
    kept.push_back(std::move(m));
  }
  if (kept.empty()) return Error();
  Error e = Wrap(std::move(text), std::move(kept));
  e.impl_->joined = true;
  return e;
}

Error Error::FromCode(boost::system::error_code ec) {
  if (!ec) return Error();
  // End of file and cancellation map to the shared sentinels, so Is finds them by identity; they
  // carry no system code.
  if (ec == boost::asio::error::eof) return ErrEOF();
  if (ec == boost::asio::error::operation_aborted) return ErrCanceled();
  std::string text = ec.message();
  // The engine's texts are lower case ("connection refused").
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1]))))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  Error e = New(std::move(text));
  e.impl_->code = ec;
  return e;
}

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }

const std::vector<Error>& Error::Unwrap() const { return impl_ ? impl_->causes : kNoCauses; }

bool Error::Is(const Error& target) const {
  if (!impl_ || !target.impl_) return impl_ == target.impl_;
  if (impl_ == target.impl_) return true;
  // Separate FromCode results match when their codes are equal. Testing the target's code first
  // keeps two errors without a code from matching here.
  if (target.impl_->code && impl_->code == target.impl_->code) return true;
  for (const auto& c : impl_->causes)
    if (c.Is(target)) return true;
  return false;
}

boost::system::error_code Error::Code() const {
  if (!impl_) return {};
  if (impl_->code) return impl_->code;
  for (const auto& c : impl_->causes)
    if (auto ec = c.Code()) return ec;
  return {};
}

// Never destroyed: objects that static tables own copy these while they are destroyed at exit.
#define VEYRA_SENTINEL(fn, text)                          \
  const Error& fn() {                                     \
    static const Error* e = new Error(Error::New(text)); \
    return *e;                                            \
  }
// Each function creates its node on the first call and returns that same one afterwards, which
// identity comparison depends on.
VEYRA_SENTINEL(ErrEOF, "EOF")
VEYRA_SENTINEL(ErrUnexpectedEOF, "unexpected EOF")
VEYRA_SENTINEL(ErrShortBuffer, "short buffer")
VEYRA_SENTINEL(ErrTimeout, "i/o timeout")
VEYRA_SENTINEL(ErrNetClosing, "use of closed network connection")
VEYRA_SENTINEL(ErrClosedPipe, "io: read/write on closed pipe")
VEYRA_SENTINEL(ErrCanceled, "context canceled")
VEYRA_SENTINEL(ErrDeadlineExceeded, "context deadline exceeded")
#undef VEYRA_SENTINEL

bool IsClosedOrEOF(const Error& e) {
  return e.Is(ErrEOF()) || e.Is(ErrNetClosing()) || e.Is(ErrClosedPipe()) || e.Is(ErrCanceled());
}

}  // namespace veyra
