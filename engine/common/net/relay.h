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

// Copies from `src` to `dst` until `limit` bytes have passed or `src` has ended; returns the
// bytes copied. Starts with what `src` holds read ahead and never reads beyond `limit`. Between
// plain sockets (through replaceable wrappers) the bytes are spliced; from a pipe end that a
// relay feeds from a plain socket, into a plain socket, that relay splices them and they skip
// the pipe (see PipeEnd::OfferSink); otherwise they go through a buffer. Does not half-close
// or close.
constant::Task<Result<std::size_t>> CopyUpTo(constant::Stream& src, constant::Stream& dst,
                                             std::size_t limit);

// Splice pipes come from one process-wide pool: a direction holds a pipe pair only while bytes
// flow and copies through a buffer when none is to spare. At most `pairs` exist at once (by
// default a sixteenth of the descriptor limit, between 4 and 64).
void SetSplicePipeLimit(std::size_t pairs);
// Pipe pairs that exist now, held or spare.
std::size_t SplicePipes();

}  // namespace veyra::net
