// The per-stream state machines without I/O: the receive side reassembles data within its
// flow-control window and checks final sizes; the send side buffers data until it is
// acknowledged and hands out chunks to send, lost ones first. Stream IDs and the connection's
// own window are the connection's business (ConnectionFlow below helps with the latter).
#pragma once

#include <deque>
#include <map>
#include <optional>

#include "engine/common/errors/error.h"
#include "engine/common/quic/congestion.h"
#include "engine/common/quic/loss_detection.h"
#include "engine/common/quic/range_set.h"
#include "engine/common/quic/varint.h"

namespace veyra::quic {

inline bool IsClientInitiated(std::uint64_t id) { return (id & 1) == 0; }
inline bool IsBidirectional(std::uint64_t id) { return (id & 2) == 0; }

// Spare stream buffer blocks of one connection. Blocks whose data was acknowledged or read come
// back here and serve later writes and arrivals, instead of going back to malloc: freed 64 KiB
// blocks are often handed back to the system, and each reuse then faults its pages in again.
// It keeps as many spares as the streams hold blocks (at least kMinSpare, at most kMaxSpare),
// so a bulk transfer finds them and an idle connection keeps few.
class BlockCache {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;
  static constexpr std::size_t kMinSpare = 4, kMaxSpare = 64;
  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  // An empty block: a spare one (kBlock bytes of room), else a new one with room for
  // min(want, kBlock) bytes.
  Bytes Take(std::size_t want);
  // Takes back a block from Take: kept (emptied) as a spare when it has room for a whole block
  // and the limit above allows, else freed.
  void Give(Bytes&& b);
  std::size_t Spare() const { return spare_.size(); }
  std::size_t InUse() const { return inUse_; }

 private:
  std::vector<Bytes> spare_;
  std::size_t inUse_ = 0;
};

// A receive window that grows when the reader drains it within a few RTTs.
class ReceiveWindow {
 public:
  ReceiveWindow(std::uint64_t initial, std::uint64_t max)
      : window_(initial), max_(std::max(initial, max)), limit_(initial) {}
  std::uint64_t Limit() const { return limit_; }
  // After the reader consumed up to `consumed`: the new limit to advertise, or nullopt.
  std::optional<std::uint64_t> OnConsumed(std::uint64_t consumed, Instant now, Duration srtt);

 private:
  std::uint64_t window_, max_, limit_;
  Instant lastRaise_{};
};

class RecvStreamState {
 public:
  // `cache` (nil: none) lends the buffer's blocks and outlives the state.
  RecvStreamState(std::uint64_t window, std::uint64_t maxWindow, BlockCache* cache = nullptr)
      : window_(window, maxWindow), cache_(cache) {}
  RecvStreamState(RecvStreamState&&) = default;
  RecvStreamState& operator=(RecvStreamState&&) = delete;
  ~RecvStreamState();

  // A STREAM frame's data; returns how far the highest received offset grew (the bytes the
  // connection's window is charged). FLOW_CONTROL_ERROR beyond the limit, FINAL_SIZE_ERROR on
  // a contradicting final size.
  Result<std::uint64_t> OnData(std::uint64_t offset, ByteView data, bool fin);
  // RESET_STREAM; the same charge and final-size checks. Buffered data is dropped.
  Result<std::uint64_t> OnReset(std::uint64_t finalSize, std::uint64_t code);
  // Copies contiguous data out; 0 when none is ready.
  std::size_t Read(std::span<std::uint8_t> out);
  std::size_t Readable() const { return readable_; }
  // All data up to the final size was read.
  bool Finished() const { return finalSize_ && readOffset_ == *finalSize_; }
  std::optional<std::uint64_t> ResetCode() const { return resetCode_; }
  bool FinalSizeKnown() const { return finalSize_.has_value(); }
  std::uint64_t ReadOffset() const { return readOffset_; }
  std::uint64_t Limit() const { return window_.Limit(); }
  // A new limit for MAX_STREAM_DATA once the reader made room, else nullopt.
  std::optional<std::uint64_t> MaybeRaiseLimit(Instant now, Duration srtt) {
    if (finalSize_) return std::nullopt;  // the peer sends nothing more
    return window_.OnConsumed(readOffset_, now, srtt);
  }

 private:
  Result<std::uint64_t> Charge(std::uint64_t end, bool fin);
  void AppendReady(ByteView data);

  ReceiveWindow window_;
  BlockCache* cache_;
  // The contiguous data from readOffset_ on, `readable_` bytes from ready_.front()[readPos_]:
  // in-order frames are appended to blocks of BlockCache::kBlock bytes (a bulk transfer costs
  // no allocation per frame and no copy when the buffer grows), and Read gives each block back
  // once it read all of it.
  std::deque<Bytes> ready_;
  std::size_t readPos_ = 0;
  std::size_t readable_ = 0;
  std::map<std::uint64_t, Bytes> chunks_;  // disjoint pieces beyond the contiguous data
  RangeSet have_;                          // offsets held in chunks_
  std::uint64_t readOffset_ = 0;
  std::uint64_t highest_ = 0;
  std::optional<std::uint64_t> finalSize_;
  std::optional<std::uint64_t> resetCode_;
};

class SendStreamState {
 public:
  // `cache` (nil: none) lends the buffer's blocks and outlives the state.
  explicit SendStreamState(std::uint64_t peerLimit, BlockCache* cache = nullptr)
      : peerLimit_(peerLimit), cache_(cache) {}
  SendStreamState(SendStreamState&&) = default;
  SendStreamState& operator=(SendStreamState&&) = delete;
  ~SendStreamState();

  void Write(ByteView data);
  void Finish() { finQueued_ = true; }
  bool Finished() const { return finQueued_; }
  // Bytes written and not yet acknowledged.
  std::size_t Buffered() const { return writeOffset_ - ackedPrefix_; }
  std::uint64_t WriteOffset() const { return writeOffset_; }
  // Bytes written that were never sent (retransmissions not counted).
  std::size_t Unsent() const { return writeOffset_ - sendOffset_; }
  void OnMaxStreamData(std::uint64_t max) { peerLimit_ = std::max(peerLimit_, max); }
  std::uint64_t PeerLimit() const { return peerLimit_; }
  // Blocked by the peer's stream limit with data waiting.
  bool Blocked() const { return sendOffset_ == peerLimit_ && sendOffset_ < WriteOffset(); }

  // Whether NextChunk would yield something with `connCredit` new bytes allowed.
  bool HasData(std::uint64_t connCredit) const;
  // The next chunk of at most `maxLen` bytes: lost data first, then new data within the
  // peer's limit and `connCredit` (new bytes only). A chunk may be a bare FIN.
  std::optional<StreamChunk> NextChunk(std::uint64_t streamId, std::size_t maxLen,
                                       std::uint64_t connCredit);
  // Copies chunk bytes out of the buffer.
  void CopyOut(std::uint64_t offset, std::size_t len, std::uint8_t* out) const;
  void OnAcked(const StreamChunk& c);
  void OnLost(const StreamChunk& c);
  // Everything including the FIN was acknowledged.
  bool AllAcked() const { return finAcked_; }
  // RESET_STREAM sent or STOP_SENDING honoured: nothing more is sent.
  void Reset() { reset_ = true; }
  bool IsReset() const { return reset_; }
  // The final size to put in a RESET_STREAM.
  std::uint64_t SentOffset() const { return sendOffset_; }

 private:
  // The data from the first block's start to writeOffset_, in blocks of at most kBlock bytes:
  // acknowledged blocks leave from the front and writes fill the back without moving what is
  // held.
  static constexpr std::size_t kBlock = BlockCache::kBlock;
  struct Block {
    std::uint64_t start;
    Bytes data;
  };
  std::deque<Block> blocks_;
  std::uint64_t writeOffset_ = 0;
  std::uint64_t ackedPrefix_ = 0;  // everything below was acknowledged
  RangeSet acked_;
  RangeSet lost_;
  std::uint64_t sendOffset_ = 0;  // new data starts here
  std::uint64_t peerLimit_;
  BlockCache* cache_;
  bool finQueued_ = false, finSent_ = false, finLost_ = false, finAcked_ = false;
  bool finAckSeen_ = false;
  bool reset_ = false;
};

// The connection-level window in both directions.
class ConnectionFlow {
 public:
  ConnectionFlow(std::uint64_t window, std::uint64_t maxWindow, std::uint64_t peerLimit)
      : recv_(window, maxWindow), peerLimit_(peerLimit) {}
  // Received new bytes (the growth of some stream's highest offset): FLOW_CONTROL_ERROR past
  // the limit.
  Result<void> OnReceived(std::uint64_t bytes);
  void OnConsumed(std::uint64_t bytes) { consumed_ += bytes; }
  std::optional<std::uint64_t> MaybeRaiseLimit(Instant now, Duration srtt) {
    return recv_.OnConsumed(consumed_, now, srtt);
  }
  std::uint64_t Credit() const { return peerLimit_ - sent_; }
  void OnSent(std::uint64_t newBytes) { sent_ += newBytes; }
  void OnMaxData(std::uint64_t max) { peerLimit_ = std::max(peerLimit_, max); }
  std::uint64_t PeerLimit() const { return peerLimit_; }
  // The limit we last advertised.
  std::uint64_t RecvLimit() const { return recv_.Limit(); }

 private:
  ReceiveWindow recv_;
  std::uint64_t received_ = 0, consumed_ = 0;
  std::uint64_t peerLimit_, sent_ = 0;
};

}  // namespace veyra::quic
