// The read side of a chunked stream's decoder: bytes read ahead from the stream below in one
// pooled block. A read takes what the stream holds, so a decoder opens every whole chunk of a
// burst after one read below; a read that fails keeps what came. With nothing unread a read
// goes into a few bytes held inline, so a reader waiting on an idle stream holds no block; a
// read that fills its room turns the next to a large pooled block (bulk follows), a short read
// back to the inline bytes.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "engine/common/pool/allocator.h"
#include "engine/constant/conn.h"

namespace veyra::net {

class ChunkBuffer {
 public:
  // The bytes read and not yet taken.
  std::span<std::byte> Unread() { return {Base() + off_, end_ - off_}; }
  std::size_t Size() const { return end_ - off_; }
  // Takes the first `n` unread bytes (they stay in place until the next ReadMore).
  void Take(std::size_t n) { off_ += n; }

  // One read from `src`, into room for at least `need` unread bytes; the unread ones move to
  // the front, so bytes taken before are gone after it. A clean end of `src` fails with
  // ErrUnexpectedEOF() when bytes are unread or `inRecord` (a chunk or header begun).
  constant::Task<Result<void>> ReadMore(constant::Stream& src, std::size_t need, bool inRecord);
  // Reads until `n` bytes are unread.
  constant::Task<Result<void>> Need(constant::Stream& src, std::size_t n, bool inRecord);
  // Gives the block back to the pool when nothing is unread; the caller must hold no taken
  // bytes it still hands out.
  void ReleaseIfEmpty();

 private:
  static constexpr std::size_t kInline = 256;
  std::byte* Base() { return block_.empty() ? inline_.data() : block_.data(); }
  std::size_t Capacity() const { return block_.empty() ? kInline : block_.size(); }

  std::array<std::byte, kInline> inline_;
  pool::Bytes block_;
  std::size_t off_ = 0, end_ = 0;
  bool bulk_ = false;  // the last read filled the block: the next takes a large one
};

}  // namespace veyra::net
