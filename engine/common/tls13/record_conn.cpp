/*
 * Turns a stream of TLS records into a stream of plaintext and back. Read hands out leftover
 * content first, then opens the next record, either straight into the caller's buffer or in place
 * in the pooled block that Fill loads, and acts on its content type. Write cuts its data into
 * records, seals a batch into one block and sends the batch with one call. The two sides meet at
 * the `writing_` lock: a KeyUpdate answer and the closing alert need it as much as Write does,
 * because all three seal with the same cipher and sequence number.
 */
#include "engine/common/tls13/record_conn.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/tcp_conn.h"

namespace veyra::tls13 {

namespace asio = boost::asio;

namespace {

// Room for four full records: one socket read takes what a fast peer has sent (with 32 KiB a
// 1 GiB download ran at half the speed of OpenSSL's client).
constexpr std::size_t kInCap = 65536;
// The most one sealed record can take; Write sizes its block in multiples of it.
constexpr std::size_t kOutRecord = tls13::kMaxPlaintext + tls13::kMaxRecordOverhead;

std::span<const std::byte> AsBytes(ByteView b) { return std::as_bytes(b); }

Error Fatal(const char* what) { return Error::New(what); }

}  // namespace

// A timer used as a wake-up signal: it is set never to expire, so a wait on it ends when somebody
// cancels it.
struct RecordConn::Waiter {
  explicit Waiter(const constant::Executor& ex) : timer(ex) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
};

// `waiter_` is built from `up_`, since `up` has been moved from by then; this relies on `up_`
// being declared first in the class. The read-ahead bytes are copied, so the caller's view need
// not outlive the constructor.
RecordConn::RecordConn(constant::StreamPtr up, ByteView readAhead)
    : up_(std::move(up)), waiter_(std::make_unique<Waiter>(up_->GetExecutor())) {
  if (!readAhead.empty()) {
    in_ = pool::Get(static_cast<std::int64_t>(std::max(kInCap, readAhead.size())));
    std::memcpy(in_.data(), readAhead.data(), readAhead.size());
    inEnd_ = readAhead.size();
  }
}

RecordConn::~RecordConn() = default;

constant::Task<Result<void>> RecordConn::WriteRaw(std::span<const std::uint8_t> data) {
  auto w = co_await up_->Write(AsBytes(data));
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

// Cancelling the timer wakes every waiter at once, but one exchange succeeds; the others go round
// the loop and wait again. The closed flag is checked first on each pass, because Close may keep
// the lock for good.
constant::Task<Result<void>> RecordConn::LockWrite() {
  for (;;) {
    if (closed_.load()) co_return Unexpected(ErrNetClosing());
    bool expected = false;
    if (writing_.compare_exchange_strong(expected, true)) co_return Result<void>{};
    // The holder cancels the timer when it is done; its expiry stays at the far future.
    co_await waiter_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void RecordConn::UnlockWrite() {
  // The flag is cleared before the wake-up, so a woken writer finds the lock free.
  writing_.store(false);
  waiter_->timer.cancel();
}

// Returns once `need` unread bytes lie in one piece at `inStart_`. It may shift or replace the
// block, so pointers into `in_` taken before the call must be computed again after it.
constant::Task<Result<void>> RecordConn::Fill(std::size_t need) {
  for (;;) {
    if (in_.capacity() == 0 && smallLen_ == 0) {
      if (auto* tcp = dynamic_cast<net::TcpConn*>(up_.get())) {
        // Over a socket the block is taken only once bytes are there, and one read takes all
        // that came (not the header first, then the rest).
        in_ = pool::Get(kInCap);
        auto n = tcp->TryRead(in_.Span());
        if (n && *n > 0) {
          inStart_ = 0;
          inEnd_ = *n;
          continue;
        }
        // Nothing was read, so the block goes back to the pool before the wait and a quiet socket
        // holds no buffer.
        in_ = pool::Bytes();
        if (!n) co_return Unexpected(n.error());
        if (auto w = co_await tcp->WaitReadable(); !w) co_return Unexpected(w.error());
        continue;
      }
    }
    if (in_.capacity() == 0) {
      // Idle: read the next header into the small buffer, take a block once it is whole.
      if (smallLen_ < small_.size()) {
        auto n = co_await up_->Read(std::as_writable_bytes(std::span(small_).subspan(smallLen_)));
        if (!n) co_return Unexpected(n.error());
        smallLen_ += *n;
        continue;
      }
      in_ = pool::Get(kInCap);
      // The header bytes move into the block and `smallLen_` drops to zero, so they are not
      // counted in both places.
      std::memcpy(in_.data(), small_.data(), small_.size());
      inStart_ = 0;
      inEnd_ = small_.size();
      smallLen_ = 0;
    }
    if (inEnd_ - inStart_ >= need) co_return Result<void>{};
    // Shift the unread bytes to the front only when the rest of the block is too short. In a
    // 65536-byte block with `inStart_` at 60000, a need of 16000 does not fit the 5536 bytes left.
    // `plainOff_` is not adjusted, so undelivered plaintext must be gone by now; Read delivers it
    // before it asks for another record.
    if (in_.size() - inStart_ < need) {
      std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
      inEnd_ -= inStart_;
      inStart_ = 0;
    }
    auto n = co_await up_->Read(std::span(in_.data() + inEnd_, in_.size() - inEnd_));
    if (!n) co_return Unexpected(n.error());
    inEnd_ += *n;
  }
}

constant::Task<Result<RecordConn::Record>> RecordConn::ReadRecord() {
  for (;;) {
    if (auto f = co_await Fill(tls13::kRecordHeader); !f) co_return Unexpected(f.error());
    auto* h = reinterpret_cast<std::uint8_t*>(in_.data()) + inStart_;
    std::size_t len = std::size_t{h[3]} << 8 | h[4];
    if (h[1] != 3 || len > tls13::kMaxCiphertext) {
      readErr_ = Fatal("tls: bad record header");
      co_return Unexpected(*readErr_);
    }
    if (auto f = co_await Fill(tls13::kRecordHeader + len); !f) co_return Unexpected(f.error());
    // The second Fill may have moved the bytes, so the header pointer is taken again.
    h = reinterpret_cast<std::uint8_t*>(in_.data()) + inStart_;
    std::span<std::uint8_t> body(h + tls13::kRecordHeader, len);
    // The record counts as consumed before it is opened, so one that is dropped or refused is not
    // read twice. `body` stays usable until the next Fill or release of the block.
    inStart_ += tls13::kRecordHeader + len;
    std::uint8_t type = h[0];
    // TLS 1.3 hides every protected record as application data; TLS 1.2 protects all but
    // ChangeCipherSpec under their own type.
    if (readCipher_.Active() && (type == tls13::kApplicationData ||
                                 (readCipher_.Tls12() && type != tls13::kChangeCipherSpec))) {
      std::optional<Result<std::pair<std::uint8_t, std::size_t>>> trial;
      if (!trialMask_.empty()) {
        // Opening decrypts in place and writes over its input even when the tag turns out wrong,
        // so the first attempt works on a copy and `body` stays intact for the second.
        Bytes copy(body.begin(), body.end());
        for (std::size_t i = 0; i < std::min(copy.size(), trialMask_.size()); ++i)
          copy[i] ^= trialMask_[i];
        // Clearing the mask limits the trial to one record.
        trialMask_.clear();
        // A failed open leaves the cipher as it was.
        auto t = readCipher_.Open(ByteView(h, tls13::kRecordHeader), copy);
        trialMatched_ = t.has_value();
        if (t) {
          // The plaintext goes back into the block, so the returned record points into `in_`
          // whichever attempt succeeded.
          std::memcpy(body.data(), copy.data(), t->second);
          trial = std::move(t);
        }
      }
      auto o =
          trial ? std::move(*trial) : readCipher_.Open(ByteView(h, tls13::kRecordHeader), body);
      // The allowance counts body bytes: with 16384 left, a 1000-byte record that does not open is
      // dropped and 15384 remain. A failed tag check does not advance the sequence number, so the
      // next record is tried under the same one.
      if (!o && skipUndecryptable_ >= len) {
        skipUndecryptable_ -= len;
        continue;
      }
      if (!o) {
        readErr_ = o.error();
        co_return Unexpected(*readErr_);
      }
      co_return Record{o->first, body.first(o->second)};
    }
    // Only the middlebox ChangeCipherSpec and a plain alert may come unprotected once keys are set.
    if (readCipher_.Active() && type != tls13::kChangeCipherSpec && type != tls13::kAlert) {
      readErr_ = Fatal("tls: unprotected record");
      co_return Unexpected(*readErr_);
    }
    if (len > tls13::kMaxPlaintext) {
      readErr_ = Fatal("tls: record overflow");
      co_return Unexpected(*readErr_);
    }
    // A plain handshake record, type 22, comes out as 150. That matches no case in Read, which
    // therefore refuses it as unexpected.
    co_return Record{static_cast<std::uint8_t>(type | 0x80), body};  // high bit: unprotected
  }
}

void RecordConn::MaybeRelease() {
  // Both the undelivered plaintext and the unread record bytes must be gone, since both live in
  // this block. Spans into it end here, so callers finish with a record's body first.
  if (plainLen_ == 0 && inStart_ == inEnd_ && in_.capacity() != 0) {
    in_ = pool::Bytes();
    inStart_ = inEnd_ = plainOff_ = 0;
  }
}

constant::Task<Result<void>> RecordConn::HandlePostHandshake(std::span<std::uint8_t> msgs) {
  bool answer = false;
  tls13::Reader r(msgs);
  while (!r.Empty()) {
    auto type = r.U8();
    auto body = r.Prefixed(3);
    if (!r.ok) co_return Unexpected(Fatal("tls: fragmented handshake message"));
    if (type == kNewSessionTicket && acceptTickets_) {
      // Finds the message again with its header. With 100 bytes in all, 20 left after it and a
      // 56-byte body, it starts at 100 - 20 - 56 - 4 = 20 and is 60 bytes long.
      auto whole = msgs.subspan(msgs.size() - r.Left() - body.size() - 4, body.size() + 4);
      if (auto t = OnSessionTicket(whole); !t) co_return Unexpected(t.error());
      continue;
    }
    // TLS 1.2 HelloRequest: renegotiation is not offered, so the request is ignored.
    if (readCipher_.Tls12() && type == 0 && body.empty()) continue;
    if (readCipher_.Tls12()) co_return Unexpected(Fatal("tls: unexpected post-handshake message"));
    if (type != tls13::kKeyUpdate || body.size() != 1 || body[0] > 1) {
      co_return Unexpected(Fatal("tls: unexpected post-handshake message"));
    }
    // The peer's next record uses its new key, so the read key must change before another record
    // is opened. Messages still left in `msgs` are already decrypted.
    readCipher_.Update();
    // Several requests in one record are met by a single answer.
    answer = answer || body[0] == 1;
  }
  if (!answer) co_return Result<void>{};
  bool expected = false;
  if (!writing_.compare_exchange_strong(expected, true)) {
    // A Write is in progress (or the connection is closing): the writer answers at its next
    // record boundary, so this read does not wait for a peer that may not be reading.
    keyUpdatePending_ = true;
    co_return Result<void>{};
  }
  auto w = co_await SendKeyUpdate();
  UnlockWrite();
  co_return w;
}

constant::Task<Result<void>> RecordConn::SendKeyUpdate() {
  // The caller holds the write lock. The flag is cleared before the send, so a request noted while
  // the send is waiting is kept for the next answer.
  keyUpdatePending_ = false;
  const std::uint8_t ku[] = {tls13::kKeyUpdate, 0, 0, 1, 0};  // update_not_requested
  std::uint8_t rec[sizeof ku + tls13::kRecordOverhead];
  auto n = writeCipher_.Seal(tls13::kHandshake, ku, rec);
  auto w = co_await WriteRaw(std::span(rec, n));
  // The answer itself was sealed with the old key; what follows it uses the new one.
  if (w) writeCipher_.Update();
  co_return w;
}

bool RecordConn::WholeRecordBuffered() const {
  // While records may still be dropped, this says no, which keeps Read on the ReadRecord path,
  // where the dropping happens.
  if (in_.capacity() == 0 || skipUndecryptable_ > 0) return false;
  const std::size_t have = inEnd_ - inStart_;
  if (have < tls13::kRecordHeader) return false;
  const auto* h = reinterpret_cast<const std::uint8_t*>(in_.data()) + inStart_;
  return have >= tls13::kRecordHeader + (std::size_t{h[3]} << 8 | h[4]);
}

std::uint8_t* RecordConn::DirectTarget(std::span<std::byte> room) {
  if (plainLen_ > 0 || !established_.load() || !readCipher_.Active() || readCipher_.Tls12() ||
      !WholeRecordBuffered())
    return nullptr;
  const auto* h = reinterpret_cast<const std::uint8_t*>(in_.data()) + inStart_;
  const std::size_t len = std::size_t{h[3]} << 8 | h[4];
  // The room must hold the type byte and padding as well, because they are decrypted along with
  // the content: a 1017-byte body needs 1001 bytes. Testing `len` against the tag size first keeps
  // the subtraction from wrapping.
  if (h[0] != tls13::kApplicationData || h[1] != 3 || len > tls13::kMaxCiphertext ||
      len <= tls13::kTagSize || room.size() < len - tls13::kTagSize)
    return nullptr;
  return reinterpret_cast<std::uint8_t*>(room.data());
}

Result<RecordConn::Record> RecordConn::OpenDirect(std::uint8_t* out) {
  // Checks no lengths itself: it relies on DirectTarget having just accepted this record, with no
  // read in between.
  auto* h = reinterpret_cast<std::uint8_t*>(in_.data()) + inStart_;
  const std::size_t len = std::size_t{h[3]} << 8 | h[4];
  std::span<std::uint8_t> body(h + tls13::kRecordHeader, len);
  inStart_ += tls13::kRecordHeader + len;
  auto o = readCipher_.OpenTo(ByteView(h, tls13::kRecordHeader), body, out);
  if (!o) {
    readErr_ = o.error();
    return Unexpected(*readErr_);
  }
  return Record{o->first, std::span(out, o->second)};
}

// Plaintext of as many records as fit and have already arrived: a peer's run of full records
// costs one call, not one per record. What ends the run (an alert, an error) shows at the next.
constant::Task<Result<std::size_t>> RecordConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  std::size_t got = 0;
  for (;;) {
    if (plainLen_ > 0) {
      auto n = std::min(buf.size() - got, plainLen_);
      std::memcpy(buf.data() + got, in_.data() + plainOff_, n);
      got += n;
      plainOff_ += n;
      plainLen_ -= n;
      MaybeRelease();
    }
    // Once something has been copied, go on only if the next record needs no waiting; otherwise
    // the caller would sit on data it could already use.
    if (got > 0 && (got == buf.size() || !established_.load() || !WholeRecordBuffered()))
      co_return got;
    // The stored error is kept for later calls: data already copied is returned now, and the next
    // Read reports the error.
    if (readErr_) co_return got > 0 ? Result<std::size_t>(got) : Unexpected(*readErr_);
    if (eof_) co_return got > 0 ? Result<std::size_t>(got) : Unexpected(ErrEOF());
    if (closed_.load()) co_return got > 0 ? Result<std::size_t>(got) : Unexpected(ErrNetClosing());
    // `direct`: the record's content is decrypted straight into `buf`.
    std::uint8_t* direct = DirectTarget(buf.subspan(got));
    Result<Record> rec = direct ? OpenDirect(direct) : Result<Record>(Record{});
    if (!direct) rec = co_await ReadRecord();
    if (!rec) {
      if (got > 0) co_return got;
      co_return Unexpected(rec.error());
    }
    switch (rec->type) {
      case tls13::kApplicationData:
        if (direct) {
          got += rec->body.size();
          MaybeRelease();
          continue;
        }
        // Content stays in the block as a window; the next pass copies as much as fits and leaves
        // the rest for a later call.
        plainOff_ = static_cast<std::size_t>(rec->body.data() -
                                             reinterpret_cast<std::uint8_t*>(in_.data()));
        plainLen_ = rec->body.size();
        MaybeRelease();
        continue;
      case tls13::kAlert:
        if (rec->body.size() == 2 && rec->body[1] == 0) {  // close_notify
          eof_ = true;
          plainLen_ = 0;
          MaybeRelease();
          if (got > 0) co_return got;
          co_return Unexpected(ErrEOF());
        }
        readErr_ = rec->body.size() == 2 ? Errorf("tls: remote error: alert %d", int{rec->body[1]})
                                         : Fatal("tls: malformed alert");
        if (got > 0) co_return got;
        co_return Unexpected(*readErr_);
      case tls13::kHandshake:
        // The messages are views into the block, so it may be released only after they are
        // handled.
        if (auto h = co_await HandlePostHandshake(rec->body); !h) {
          readErr_ = h.error();
          if (got > 0) co_return got;
          co_return Unexpected(*readErr_);
        }
        MaybeRelease();
        continue;
      default:
        readErr_ = Fatal("tls: unexpected record");
        if (got > 0) co_return got;
        co_return Unexpected(*readErr_);
    }
  }
}

constant::Task<Result<std::size_t>> RecordConn::Write(std::span<const std::byte> data) {
  if (data.empty()) co_return 0;
  if (auto l = co_await LockWrite(); !l) co_return Unexpected(l.error());
  // Rounds up: 40000 bytes need three records of at most 16384. Longer writes reuse the block,
  // capped at three full records, in rounds.
  auto records = (data.size() + tls13::kMaxPlaintext - 1) / tls13::kMaxPlaintext;
  const std::size_t overhead = writeCipher_.Overhead();
  auto cap = std::min(data.size() + records * overhead, 3 * kOutRecord);
  auto out = pool::Get(static_cast<std::int64_t>(cap));
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  auto* src = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t off = 0;
  while (off < data.size()) {
    std::size_t used = 0;
    for (;;) {
      auto chunk = std::min(data.size() - off, tls13::kMaxPlaintext);
      if (chunk == 0 || used + chunk + overhead > cap) break;
      used += writeCipher_.Seal(tls13::kApplicationData, ByteView(src + off, chunk), dst + used);
      off += chunk;
    }
    auto w = co_await WriteRaw(std::span(dst, used));
    // Records sealed so far used the old key; the answer goes between them and the next.
    if (w && keyUpdatePending_) w = co_await SendKeyUpdate();
    if (!w) {
      // The error is reported alone, even if earlier rounds were already sent.
      UnlockWrite();
      co_return Unexpected(w.error());
    }
  }
  UnlockWrite();
  co_return data.size();
}

ByteView RecordConn::UndeliveredPlaintext() const {
  return ByteView(reinterpret_cast<const std::uint8_t*>(in_.data()) + plainOff_, plainLen_);
}

void RecordConn::DrainPlaintext(std::size_t n) {
  n = std::min(n, plainLen_);
  plainOff_ += n;
  plainLen_ -= n;
  // May free the block, which ends views handed out by UndeliveredPlaintext.
  MaybeRelease();
}

ByteView RecordConn::UnreadRecordBytes() const {
  // With no block held, the bytes read so far are part of one header in the small buffer.
  if (in_.capacity() == 0) return ByteView(small_.data(), smallLen_);
  return ByteView(reinterpret_cast<const std::uint8_t*>(in_.data()) + inStart_, inEnd_ - inStart_);
}

void RecordConn::DrainRecordBytes(std::size_t n) {
  if (in_.capacity() == 0) {
    n = std::min(n, smallLen_);
    std::memmove(small_.data(), small_.data() + n, smallLen_ - n);
    smallLen_ -= n;
    return;
  }
  inStart_ += std::min(n, inEnd_ - inStart_);
  MaybeRelease();
}

void RecordConn::Close() {
  // The first call does the work; later ones return at once.
  if (closed_.exchange(true)) return;
  bool expected = false;
  // The lock stays taken: nothing may write after the alert.
  if (established_.load() && writing_.compare_exchange_strong(expected, true)) {
    // Without a descriptor the alert is left out. With one it is sent directly, without waiting,
    // so a full socket buffer loses the alert rather than delaying the close.
    int fd = up_->NativeHandle();
    if (fd >= 0) {
      const std::uint8_t alert[] = {1, 0};  // warning, close_notify
      std::uint8_t rec[sizeof alert + tls13::kMaxRecordOverhead];
      auto n = writeCipher_.Seal(tls13::kAlert, alert, rec);
      (void)::send(fd, rec, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }
  up_->Close();
}

}  // namespace veyra::tls13
