/*
 * Runs the TLS 1.3 server handshake over a stream, then leaves reads and writes to the shared
 * record layer. The first Handshake, Read or Write call starts a loop that reads a record, gives
 * its handshake bytes to hs_ and applies the events that come back, as key installs or writes,
 * before reading again. 0-RTT data decrypted on the way waits in early_, and Read hands it out
 * ahead of anything later. The outcome is kept, so later calls reuse a success or repeat the
 * error.
 */
#include "engine/component/tls/server_conn.h"

#include <algorithm>
#include <cstring>

namespace veyra::component::tls {

ServerConn::ServerConn(constant::StreamPtr conn, ServerConfig cfg, ByteView readAhead,
                       RandomSource rnd)
    : RecordConn(std::move(conn), readAhead), hs_(std::move(cfg), std::move(rnd)) {}

// Event order is key order: the ServerHello leaves in plaintext, then the handshake write key is
// set, then the rest of the flight is sealed with it. Reordering or merging events would put bytes
// under the wrong key.
constant::Task<Result<void>> ServerConn::Apply(std::vector<HandshakeEvent> events) {
  for (auto& e : events) {
    switch (e.kind) {
      case HandshakeEvent::kReadSecret:
        suite_ = hs_.Suite();
        readCipher_.SetSecret(hs_.Suite(), e.data);
        break;
      case HandshakeEvent::kWriteSecret:
        suite_ = hs_.Suite();
        writeCipher_.SetSecret(hs_.Suite(), e.data);
        break;
      case HandshakeEvent::kSend: {
        Bytes out;
        ByteView msg(e.data);
        // Record borders need not match message borders: one event may hold several messages, and
        // data longer than kMaxPlaintext is cut across records.
        for (std::size_t off = 0; off < msg.size(); off += tls13::kMaxPlaintext) {
          auto chunk = msg.subspan(off, std::min(tls13::kMaxPlaintext, msg.size() - off));
          if (e.level == Level::kInitial) {
            tls13::PutU8(out, tls13::kHandshake);
            tls13::PutU16(out, 0x0303);
            tls13::PutU16(out, static_cast<std::uint16_t>(chunk.size()));
            tls13::PutBytes(out, chunk);
          } else {
            auto at = out.size();
            out.resize(at + chunk.size() + writeCipher_.Overhead());
            writeCipher_.Seal(tls13::kHandshake, chunk, out.data() + at);
          }
        }
        // Compatibility mode: one ChangeCipherSpec after the first server flight.
        if (e.level == Level::kInitial && hs_.CompatibilityMode() && !sentCCS_) {
          sentCCS_ = true;
          const std::uint8_t ccs[] = {tls13::kChangeCipherSpec, 3, 3, 0, 1, 1};
          tls13::PutBytes(out, ccs);
        }
        if (auto w = co_await WriteRaw(out); !w) co_return w;
        break;
      }
    }
  }
  co_return Result<void>{};
}

// The body is level 2 (fatal) plus the code. Before a write key exists it goes out as a plaintext
// record whose header gives the length 2.
constant::Task<Result<void>> ServerConn::SendAlert(std::uint8_t alert) {
  const std::uint8_t body[] = {2, alert};
  Bytes out;
  if (writeCipher_.Active()) {
    out.resize(sizeof body + writeCipher_.Overhead());
    writeCipher_.Seal(tls13::kAlert, body, out.data());
  } else {
    const std::uint8_t h[] = {tls13::kAlert, 3, 3, 0, 2};
    tls13::PutBytes(out, h);
    tls13::PutBytes(out, body);
  }
  co_return co_await WriteRaw(out);
}

constant::Task<Result<void>> ServerConn::RunHandshake() {
  bool sawCCS = false;
  bool earlyKeys = false;
  std::size_t earlyBudget = 0;
  while (!hs_.Done()) {
    auto rec = co_await ReadRecord();
    if (!rec) co_return Unexpected(rec.error());
    // The top bit marks a record that came unencrypted, the low seven bits hold its content type:
    // 0x96 is a plaintext handshake record (22).
    const std::uint8_t type = rec->type & 0x7f;
    const bool plain = rec->type & 0x80;
    if (type == tls13::kChangeCipherSpec && plain) {
      if (sawCCS || rec->body.size() != 1 || rec->body[0] != 1)
        co_return Unexpected(Error::New("tls: unexpected ChangeCipherSpec"));
      sawCCS = true;
      continue;
    }
    if (type == tls13::kAlert) co_return Unexpected(Error::New("tls: client sent an alert"));
    // Early data after a HelloRetryRequest comes before any key: skipped.
    if (plain && type == tls13::kApplicationData && earlyBudget >= rec->body.size()) {
      earlyBudget -= rec->body.size();
      continue;
    }
    if (!plain && type == tls13::kApplicationData && earlyKeys) {
      // The cap of 1 MiB (1048576 bytes) is on the running total, because nothing drains early_
      // until the handshake is over.
      if (early_.size() + rec->body.size() > (1u << 20))
        co_return Unexpected(Error::New("tls: too much early data"));
      early_.insert(early_.end(), rec->body.begin(), rec->body.end());
      continue;
    }
    // Handshake records must be plaintext until a read key is active and encrypted afterwards; the
    // equality holds in exactly the two wrong cases.
    if (type != tls13::kHandshake || plain == readCipher_.Active())
      co_return Unexpected(Error::New("tls: unexpected record during handshake"));
    Level level = !readCipher_.Active() ? Level::kInitial
                  : earlyKeys           ? Level::kEarly
                                        : Level::kHandshake;
    auto p = hs_.Provide(level, rec->body);
    // The events of a failed call are not taken, so a ServerHello it had queued is not sent, and
    // the alert uses whatever write key was applied earlier.
    if (!p) {
      (void)co_await SendAlert(hs_.AlertCode());
      co_return p;
    }
    auto events = hs_.TakeEvents();
    // Must run before Apply, which takes the events over. The last read secret decides whether the
    // next records count as early data.
    for (const auto& e : events)
      if (e.kind == HandshakeEvent::kReadSecret) earlyKeys = e.level == Level::kEarly;
    if (hs_.EarlyDataState() == EarlyData::kRejected && skipUndecryptable_ == 0 &&
        earlyBudget == 0) {
      earlyBudget = 1 << 20;
      skipUndecryptable_ = 1 << 20;
    }
    if (auto a = co_await Apply(std::move(events)); !a) co_return a;
  }
  skipUndecryptable_ = 0;
  MaybeRelease();
  established_.store(true);
  co_return Result<void>{};
}

constant::Task<Result<void>> ServerConn::Handshake() {
  if (done_) co_return Result<void>{};
  // A failed handshake is not retried: the stream is already part-way through, so the stored error
  // is returned without touching it.
  if (hsErr_) co_return Unexpected(*hsErr_);
  auto r = co_await RunHandshake();
  if (!r) {
    hsErr_ = r.error();
    co_return r;
  }
  done_ = true;
  co_return r;
}

constant::Task<Result<std::size_t>> ServerConn::Read(std::span<std::byte> buf) {
  if (!done_) {
    if (auto h = co_await Handshake(); !h) co_return Unexpected(h.error());
  }
  if (earlyOff_ < early_.size()) {
    // Early data is never mixed with later data in one call: 10 bytes read through a 4-byte buffer
    // come back as 4, 4 and 2.
    std::size_t n = std::min(buf.size(), early_.size() - earlyOff_);
    std::memcpy(buf.data(), early_.data() + earlyOff_, n);
    earlyOff_ += n;
    if (earlyOff_ == early_.size()) {
      early_.clear();
      early_.shrink_to_fit();
      earlyOff_ = 0;
    }
    co_return n;
  }
  co_return co_await RecordConn::Read(buf);
}

constant::Task<Result<std::size_t>> ServerConn::Write(std::span<const std::byte> data) {
  if (!done_) {
    if (auto h = co_await Handshake(); !h) co_return Unexpected(h.error());
  }
  co_return co_await RecordConn::Write(data);
}

}  // namespace veyra::component::tls
