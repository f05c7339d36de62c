/*
 * Turns an exception into an Error that carries its text and the exception itself, and supplies
 * the one shared error for runs that end without an outcome.
 */
#include "engine/common/singleflight/singleflight.h"

namespace veyra::singleflight {

namespace detail {

Error MakePanicError(std::exception_ptr ep) {
  std::string text;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown exception";
  }
  return Error::WithPayload(std::move(text), PanicError{ep});
}

const Error& ErrEarlyExit() {
  static const Error e = Error::New("singleflight: function exited without returning");
  return e;
}

}  // namespace detail

}  // namespace veyra::singleflight
