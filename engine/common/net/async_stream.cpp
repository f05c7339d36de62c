/*
 * Translates engine errors into the Boost error codes that Asio-based layers compare against.
 */
#include "engine/common/net/async_stream.h"

#include <boost/asio/error.hpp>

namespace veyra::net {

boost::system::error_code ToErrorCode(const Error& e) {
  namespace aerr = boost::asio::error;
  if (e.IsNil()) return {};
  if (e.Is(ErrEOF())) return aerr::eof;
  if (e.Is(ErrTimeout())) return aerr::timed_out;
  if (e.Is(ErrCanceled())) return aerr::operation_aborted;
  if (e.Is(ErrNetClosing()) || e.Is(ErrClosedPipe())) return aerr::broken_pipe;
  // Tried after the named errors; an error without a code becomes io_error, so a failure is never
  // reported as success.
  if (auto ec = e.Code()) return ec;
  return boost::system::errc::make_error_code(boost::system::errc::io_error);
}

}  // namespace veyra::net
