/*
 * Keeps the byte-level state of a stream in both directions, together with flow-control windows
 * and a cache that recycles data blocks. Incoming frames are charged against the limits first,
 * then joined to the readable blocks or held as early pieces until the gap before them closes.
 * Outgoing bytes are copied into blocks by Write, described as offset ranges by NextChunk and
 * fetched by CopyOut. OnAcked and OnLost then decide whether a range is released or queued again,
 * so the blocks must outlive the packets that refer to them.
 */
#include "engine/common/quic/stream.h"

#include <algorithm>
#include <cstring>

#include "engine/common/quic/errors.h"

namespace veyra::quic {

Bytes BlockCache::Take(std::size_t want) {
  ++inUse_;
  if (!spare_.empty()) {
    Bytes b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  Bytes b;
  b.reserve(std::min(want, kBlock));
  return b;
}

void BlockCache::Give(Bytes&& b) {
  if (inUse_ > 0) --inUse_;
  // The number of spares follows the blocks still out, within the two bounds, so a burst does not
  // pin its memory afterwards. Blocks of smaller capacity, such as those made for short writes,
  // are not kept, since a later taker may need a whole block.
  if (b.capacity() >= kBlock && spare_.size() < std::clamp(inUse_, kMinSpare, kMaxSpare)) {
    b.clear();
    spare_.push_back(std::move(b));
  }
  // Frees the memory of a block that was not kept; after the move above there is nothing left to
  // free.
  Bytes().swap(b);
}

namespace {

Bytes NewBlock(BlockCache* cache, std::size_t want) {
  if (cache) return cache->Take(want);
  Bytes b;
  b.reserve(std::min(want, BlockCache::kBlock));
  return b;
}

void FreeBlock(BlockCache* cache, Bytes&& b) {
  if (cache) cache->Give(std::move(b));
}

}  // namespace

// Returns the new limit to announce, or nothing while too little has been read. With a window of
// 1000 and a limit of 1000, consuming 249 leaves 751 and returns nothing; consuming 250 leaves 750
// and raises the limit to 1250, or to 2250 if the window doubles first and max_ allows it. The
// first raise never doubles, as there is no earlier one to time it against.
std::optional<std::uint64_t> ReceiveWindow::OnConsumed(std::uint64_t consumed, Instant now,
                                                       Duration srtt) {
  // A quarter of the window read: the sender hears of more room while it still has three
  // quarters to send (a lost packet holds the reader at its hole for two round trips or more,
  // and waiting for half the window cut what a lossy path carried by a third).
  if (limit_ - consumed > window_ - window_ / 4) return std::nullopt;
  // A quarter of the window went in less than a round trip: the window limits the transfer.
  if (lastRaise_ != Instant{} && srtt > Duration{} && now - lastRaise_ < srtt)
    window_ = std::min(window_ * 2, max_);
  lastRaise_ = now;
  limit_ = consumed + window_;
  return limit_;
}

// Returns by how much the highest offset seen has grown, so resent bytes count once: after data up
// to 100, a frame ending at 150 yields 50 and its repeat yields 0. The checks come before highest_
// changes, so a rejected frame leaves it alone.
Result<std::uint64_t> RecvStreamState::Charge(std::uint64_t end, bool fin) {
  if (end > window_.Limit())
    return Unexpected(TransportError(Code::kFlowControlError, "stream data beyond the limit"));
  if (finalSize_) {
    if (end > *finalSize_ || (fin && end != *finalSize_))
      return Unexpected(TransportError(Code::kFinalSizeError, "final size changed"));
  } else if (fin) {
    if (end < highest_)
      return Unexpected(TransportError(Code::kFinalSizeError, "final size below data received"));
    finalSize_ = end;
  }
  const std::uint64_t grew = end > highest_ ? end - highest_ : 0;
  highest_ = std::max(highest_, end);
  return grew;
}

RecvStreamState::~RecvStreamState() {
  for (auto& b : ready_) FreeBlock(cache_, std::move(b));
}

void RecvStreamState::AppendReady(ByteView data) {
  readable_ += data.size();
  while (!data.empty()) {
    if (ready_.empty() || ready_.back().size() == BlockCache::kBlock)
      ready_.push_back(NewBlock(cache_, data.size()));
    Bytes& b = ready_.back();
    const std::size_t n = std::min(data.size(), BlockCache::kBlock - b.size());
    b.insert(b.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
  }
}

Result<std::uint64_t> RecvStreamState::OnData(std::uint64_t offset, ByteView data, bool fin) {
  const std::uint64_t end = offset + data.size();
  auto grew = Charge(end, fin);
  // After a reset, frames still have to pass the limit and final size checks, but their payload is
  // dropped.
  if (!grew || resetCode_) return grew;
  std::uint64_t contiguous = readOffset_ + Readable();
  if (offset <= contiguous) {
    if (end <= contiguous) return grew;  // all held already
    AppendReady(data.subspan(contiguous - offset));
    contiguous = end;
    // Pieces that arrived early and now join the contiguous data move over.
    while (!chunks_.empty() && chunks_.begin()->first <= contiguous) {
      auto it = chunks_.begin();
      const std::uint64_t pieceEnd = it->first + it->second.size();
      if (pieceEnd > contiguous) {
        // Skips the part already held: with contiguous at 120, a piece covering 100 to 150 adds
        // its last 30 bytes.
        AppendReady(ByteView(it->second).subspan(contiguous - it->first));
        contiguous = pieceEnd;
      }
      chunks_.erase(it);
    }
    have_.Remove(0, contiguous);
    return grew;
  }
  // Beyond a gap: keep only the pieces not held yet, so repeated or overlapping frames cost
  // no memory. The gaps are all found first: adding one merges the ranges being walked.
  std::uint64_t cursor = offset;
  std::vector<RangeSet::Range> gaps;
  // For a frame covering 100 to 200 with 120 to 150 held, this finds the gaps 100 to 120 and 150
  // to 200. Stored pieces therefore never overlap, and their start offsets are unique keys.
  for (const auto& r : have_.Ranges()) {
    if (cursor >= end) break;
    if (r.end <= cursor) continue;
    if (r.start >= end) break;
    if (cursor < r.start) gaps.push_back({cursor, r.start});
    cursor = std::max(cursor, r.end);
  }
  if (cursor < end) gaps.push_back({cursor, end});
  for (const auto& g : gaps) {
    chunks_.emplace(g.start, Bytes(data.begin() + (g.start - offset), data.begin() + (g.end - offset)));
    have_.Add(g.start, g.end);
  }
  return grew;
}

// The final size is charged as if all data had arrived, so bytes that never came still count
// towards flow control. Unread data is discarded, and the first reset code is the one kept.
Result<std::uint64_t> RecvStreamState::OnReset(std::uint64_t finalSize, std::uint64_t code) {
  auto grew = Charge(finalSize, true);
  if (!grew) return grew;
  if (!resetCode_) resetCode_ = code;
  for (auto& b : ready_) FreeBlock(cache_, std::move(b));
  ready_.clear();
  readPos_ = readable_ = 0;
  chunks_.clear();
  have_ = RangeSet();
  return grew;
}

std::size_t RecvStreamState::Read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), readable_);
  for (std::size_t done = 0; done < n;) {
    Bytes& b = ready_.front();
    const std::size_t k = std::min(n - done, b.size() - readPos_);
    std::memcpy(out.data() + done, b.data() + readPos_, k);
    done += k;
    readPos_ += k;
    // A block is released once everything in it has been read, even if it was not full; the next
    // append then starts a new one.
    if (readPos_ == b.size()) {
      FreeBlock(cache_, std::move(b));
      ready_.pop_front();
      readPos_ = 0;
    }
  }
  readable_ -= n;
  readOffset_ += n;
  return n;
}

SendStreamState::~SendStreamState() {
  for (auto& b : blocks_) FreeBlock(cache_, std::move(b.data));
}

void SendStreamState::Write(ByteView data) {
  while (!data.empty()) {
    // Blocks are filled to kBlock before another is started, so they cover consecutive offsets
    // without holes, which CopyOut relies on.
    if (blocks_.empty() || blocks_.back().data.size() == kBlock)
      // A small write takes a small block (unless a spare one is at hand); a bulk one the whole
      // block at once.
      blocks_.push_back(Block{writeOffset_, NewBlock(cache_, data.size() >= kBlock ? kBlock : 0)});
    Bytes& b = blocks_.back().data;
    const std::size_t n = std::min(data.size(), kBlock - b.size());
    b.insert(b.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    writeOffset_ += n;
  }
}

bool SendStreamState::HasData(std::uint64_t connCredit) const {
  if (reset_) return false;
  if (!lost_.Empty() || finLost_) return true;
  const std::uint64_t end = std::min(WriteOffset(), peerLimit_);
  if (sendOffset_ < end && connCredit > 0) return true;
  return finQueued_ && !finSent_ && sendOffset_ == WriteOffset();
}

std::optional<StreamChunk> SendStreamState::NextChunk(std::uint64_t streamId, std::size_t maxLen,
                                                      std::uint64_t connCredit) {
  if (reset_) return std::nullopt;
  // Lost ranges go out before new data and ignore both peerLimit_ and connCredit, because their
  // offsets were already counted when first sent. A range longer than maxLen is split, and the
  // rest stays queued.
  if (!lost_.Empty()) {
    const auto r = lost_.Front();
    const std::uint64_t len = std::min<std::uint64_t>(r.end - r.start, maxLen);
    if (len == 0) return std::nullopt;
    lost_.Remove(r.start, r.start + len);
    StreamChunk c{streamId, r.start, len, finSent_ && r.start + len == WriteOffset()};
    if (c.fin) finLost_ = false;
    return c;
  }
  if (finLost_ && sendOffset_ == WriteOffset()) {
    finLost_ = false;
    return StreamChunk{streamId, WriteOffset(), 0, true};
  }
  const std::uint64_t end = std::min(WriteOffset(), peerLimit_);
  const std::uint64_t n = std::min<std::uint64_t>({end - sendOffset_, maxLen, connCredit});
  // The end mark goes with the chunk that reaches the last written byte. If all data has already
  // left, n is 0 and the mark travels in an empty chunk.
  const bool fin = finQueued_ && !finSent_ && sendOffset_ + n == WriteOffset();
  if (n == 0 && !fin) return std::nullopt;
  StreamChunk c{streamId, sendOffset_, n, fin};
  sendOffset_ += n;
  if (fin) finSent_ = true;
  return c;
}

// The range must have been written and not yet released by OnAcked; otherwise the search and the
// walk leave the stored blocks.
void SendStreamState::CopyOut(std::uint64_t offset, std::size_t len, std::uint8_t* out) const {
  if (len == 0) return;
  // The block holding `offset`: the last one starting at or before it.
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                             [](std::uint64_t v, const Block& b) { return v < b.start; });
  --it;
  while (len > 0) {
    const std::size_t at = offset - it->start;
    const std::size_t n = std::min(len, it->data.size() - at);
    std::memcpy(out, it->data.data() + at, n);
    out += n;
    offset += n;
    len -= n;
    ++it;
  }
}

// Acks may arrive in any order. With the prefix at 100, an ack for 200 to 300 is only remembered;
// one for 100 to 200 then moves the prefix to 300.
void SendStreamState::OnAcked(const StreamChunk& c) {
  if (c.length) {
    acked_.Add(c.offset, c.offset + c.length);
    lost_.Remove(c.offset, c.offset + c.length);
    ackedPrefix_ = std::max(ackedPrefix_, acked_.ContiguousEnd(ackedPrefix_));
  }
  if (c.fin) {
    finAckSeen_ = true;
    finLost_ = false;
  }
  // An ack of the end mark can overtake acks of earlier data, so both conditions are needed.
  finAcked_ = finAckSeen_ && ackedPrefix_ == WriteOffset();
  // A last block that is not full stays even when wholly acked, because Write still appends to it.
  while (!blocks_.empty() && blocks_.front().start + blocks_.front().data.size() <= ackedPrefix_ &&
         (blocks_.size() > 1 || blocks_.front().data.size() == kBlock)) {
    FreeBlock(cache_, std::move(blocks_.front().data));
    blocks_.pop_front();
  }
  acked_.Remove(0, ackedPrefix_);
}

void SendStreamState::OnLost(const StreamChunk& c) {
  if (reset_) return;
  // Ranges below the prefix have been removed from acked_, so they must be cut off here or
  // released bytes would be queued again. With the prefix at 200 and 250 to 300 acked, losing 100
  // to 400 queues 200 to 250 and 300 to 400.
  const std::uint64_t start = std::max(c.offset, ackedPrefix_);
  if (start < c.offset + c.length) {
    lost_.Add(start, c.offset + c.length);
    for (const auto& r : acked_.Ranges()) lost_.Remove(r.start, r.end);
  }
  if (c.fin && !finAckSeen_) finLost_ = true;
}

// Takes an increase, not an offset: the total runs over all calls, so passing the full length of a
// resent frame would count its bytes twice.
Result<void> ConnectionFlow::OnReceived(std::uint64_t bytes) {
  received_ += bytes;
  if (received_ > recv_.Limit())
    return Unexpected(TransportError(Code::kFlowControlError, "connection data beyond the limit"));
  return {};
}

}  // namespace veyra::quic
