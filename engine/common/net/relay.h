// Copies both directions between two streams until both have ended.
#pragma once

#include "engine/constant/conn.h"

namespace veyra::net {

// Both directions run on the calling coroutine's executor (the connection's strand). Bytes a
// source read ahead go first; a clean end of one direction half-closes its destination, an error
// closes it; when both directions are done both streams are closed. Plain TCP sockets on both
// ends (after looking through replaceable wrappers) are copied with splice(2). How the copy ended
// is not reported.
constant::Task<void> Relay(constant::Stream& left, constant::Stream& right);

// One direction: what `src` holds read ahead, then everything until its end of stream. Does not
// half-close or close; the error is the read or write error, none on a clean end.
constant::Task<Result<void>> Copy(constant::Stream& src, constant::Stream& dst);

}  // namespace veyra::net
