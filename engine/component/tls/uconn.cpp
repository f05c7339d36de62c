/*
 * Runs the client side of a TLS handshake over a stream, then leaves application data to
 * RecordConn. The protocol logic sits in hs_, which is fed handshake messages through Provide and
 * answers with a list of events; Apply carries these out as key changes and record writes.
 * RunHandshake starts that exchange and then reads a record, feeds it in and applies the answer
 * until hs_ reports it is done. Read and Write start the handshake themselves when it has not
 * completed yet, and its outcome is kept in done_ or hsErr_.
 */
#include "engine/component/tls/uconn.h"

#include <algorithm>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/conns.h"

namespace veyra::component::tls {

namespace {

// Numbers outside the table stay visible in the error, so 49 reads "alert(49)".
std::string AlertText(int a) {
  switch (a) {
    case 10:
      return "unexpected message";
    case 20:
      return "bad record MAC";
    case 40:
      return "handshake failure";
    case 42:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 46:
      return "certificate unknown";
    case 47:
      return "illegal parameter";
    case 48:
      return "unknown certificate authority";
    case 50:
      return "error decoding message";
    case 51:
      return "error decrypting message";
    case 70:
      return "protocol version not supported";
    case 71:
      return "insufficient security level";
    case 80:
      return "internal error";
    case 109:
      return "missing extension";
    case 112:
      return "unrecognized name";
    case 120:
      return "no application protocol";
    default:
      return Sprintf("alert(%d)", a);
  }
}

}  // namespace

UConn::UConn(constant::StreamPtr conn, ClientConfig cfg, const Profile& profile, RandomSource rnd)
    : UConn(std::move(conn), std::move(cfg), TemplateOf(profile), std::move(rnd)) {}

UConn::UConn(constant::StreamPtr conn, ClientConfig cfg, HelloTemplate tmpl, RandomSource rnd)
    : RecordConn(std::move(conn), {}), hs_(std::move(tmpl), std::move(cfg), std::move(rnd)) {
  acceptTickets_ = true;
}

UConn::UConn(constant::StreamPtr conn, ClientConfig cfg, HelloTemplate tmpl, ClientExtras extras,
             RandomSource rnd)
    : RecordConn(std::move(conn), {}),
      hs_(
          std::move(tmpl), std::move(cfg),
          [](ClientExtras x) {
            // Cleared before hs_ takes the extras: Apply wraps handshake messages in TLS records,
            // which QUIC does not use.
            x.quic = false;
            x.earlyData = false;
            return x;
          }(std::move(extras)),
          std::move(rnd)) {
  acceptTickets_ = true;
}

Result<void> UConn::OnSessionTicket(ByteView msg) {
  // With any version but TLS 1.3 the ticket is ignored and reported as success, so it does not
  // break the connection.
  if (hs_.Version() != 0x0304) return {};
  return hs_.Provide(Level::kApplication, msg);
}

Result<void> UConn::BuildHandshakeState() {
  auto r = hs_.Build();
  // Set on success only, so after a first build that failed RunHandshake builds again.
  if (r) built_ = true;
  return r;
}

Result<void> UConn::BuildWebsocketHandshakeState() {
  if (auto r = BuildHandshakeState(); !r) return r;
  // The edit goes into the template held by hs_, so the hello made above does not show it; the
  // second build does. Looking for the extension first keeps it from being listed twice.
  auto& tmpl = const_cast<HelloTemplate&>(hs_.Spec());
  tmpl.alpn = {"http/1.1"};
  if (std::find(tmpl.extensions.begin(), tmpl.extensions.end(), kExtALPN) == tmpl.extensions.end())
    tmpl.extensions.push_back(kExtALPN);
  return BuildHandshakeState();
}

// Events are applied strictly in list order: a send is sealed with the write keys set by the
// events before it. The first failed write ends the run and drops the rest.
constant::Task<Result<void>> UConn::Apply(std::vector<ClientHandshake::Event> events) {
  for (auto& e : events) {
    switch (e.kind) {
      case ClientHandshake::Event::kReadSecret:
        SetKeys(readCipher_, e.data);
        suite_ = hs_.Suite();
        break;
      case ClientHandshake::Event::kWriteSecret:
        // Middlebox compatibility: one ChangeCipherSpec before our first protected record.
        if (!sentCCS_) {
          // In TLS 1.2 this record is the ChangeCipherSpec the protocol requires before the
          // client's Finished. The flag is shared with the retry case below, so it goes out once
          // per connection.
          sentCCS_ = true;
          const std::uint8_t ccs[] = {tls13::kChangeCipherSpec, 3, 3, 0, 1, 1};
          if (auto w = co_await WriteRaw(ccs); !w) co_return w;
        }
        SetKeys(writeCipher_, e.data);
        break;
      case ClientHandshake::Event::kSend: {
        Bytes out;
        ByteView msg(e.data);
        // Messages at the initial level leave as plaintext records with a hand-written header;
        // others are sealed with the current write keys.
        if (e.level == Level::kInitial) {
          // A second hello (after HelloRetryRequest) follows a ChangeCipherSpec.
          if (hs_.SawRetry() && !sentCCS_) {
            sentCCS_ = true;
            const std::uint8_t ccs[] = {tls13::kChangeCipherSpec, 3, 3, 0, 1, 1};
            tls13::PutBytes(out, ccs);
          }
          // A message longer than one record is split: kMaxPlaintext + 10 bytes make two records,
          // the second holding 10.
          for (std::size_t off = 0; off < msg.size(); off += tls13::kMaxPlaintext) {
            auto chunk = msg.subspan(off, std::min(tls13::kMaxPlaintext, msg.size() - off));
            tls13::PutU8(out, tls13::kHandshake);
            // The first hello carries the old record version 0x0301 for compatibility, later
            // plaintext records 0x0303. The flag changes only after the loop, so every fragment of
            // that hello has the same version.
            tls13::PutU16(out, sentHello_ ? 0x0303 : 0x0301);
            tls13::PutU16(out, static_cast<std::uint16_t>(chunk.size()));
            tls13::PutBytes(out, chunk);
          }
          sentHello_ = true;
        } else {
          for (std::size_t off = 0; off < msg.size(); off += tls13::kMaxPlaintext) {
            auto chunk = msg.subspan(off, std::min(tls13::kMaxPlaintext, msg.size() - off));
            auto at = out.size();
            // Each record needs its own overhead. The output pointer is taken after the resize,
            // which may move the buffer.
            out.resize(at + chunk.size() + writeCipher_.Overhead());
            writeCipher_.Seal(tls13::kHandshake, chunk, out.data() + at);
          }
        }
        if (auto w = co_await WriteRaw(out); !w) co_return w;
        break;
      }
    }
  }
  co_return Result<void>{};
}

void UConn::SetKeys(tls13::RecordCipher& c, ByteView keys) {
  const auto& s = hs_.Suite();
  // TLS 1.2 keys come as one run, key first: with a keyLen of 16, bytes 0 to 15 are the key and
  // the rest is the IV.
  if (hs_.Version() == 0x0303) {
    c.SetKeys12(s, keys.first(s.keyLen), keys.subspan(s.keyLen));
  } else {
    c.SetSecret(s, keys);
  }
}

constant::Task<Result<void>> UConn::RunHandshake() {
  if (!built_) {
    if (auto b = BuildHandshakeState(); !b) co_return b;
  }
  hs_.Start();
  auto first = hs_.TakeEvents();
  if (auto a = co_await Apply(std::move(first)); !a) co_return a;
  bool sawCCS = false;
  while (!hs_.Done()) {
    // The exchange empties trialMaskOf_, so the mask is computed once, and before the next record
    // is read.
    if (trialMaskOf_ && !hs_.ServerRandom().empty())
      trialMask_ = std::exchange(trialMaskOf_, nullptr)(hs_.ServerRandom());
    auto rec = co_await ReadRecord();
    if (!rec) co_return Unexpected(rec.error());
    // The top bit marks a record that came unprotected; the low seven bits hold the content type.
    const std::uint8_t type = rec->type & 0x7f;
    const bool plain = rec->type & 0x80;
    if (type == tls13::kChangeCipherSpec && plain) {
      // One ChangeCipherSpec is accepted per handshake, with the single body byte 1. Under TLS 1.3
      // it is then skipped and changes no keys.
      if (sawCCS || rec->body.size() != 1 || rec->body[0] != 1)
        co_return Unexpected(Error::New("tls: unexpected ChangeCipherSpec"));
      sawCCS = true;
      if (hs_.Version() == 0x0303) {
        // TLS 1.2: the server's keys start with its next record.
        if (auto c = hs_.ChangeCipherSpec(); !c) co_return c;
        auto keys = hs_.TakeEvents();
        if (auto a = co_await Apply(std::move(keys)); !a) co_return a;
      }
      continue;
    }
    if (type == tls13::kAlert) {
      // An alert is a level and a description. The level is not looked at, so a warning ends the
      // handshake too.
      if (rec->body.size() != 2) co_return Unexpected(Error::New("tls: malformed alert"));
      co_return Unexpected(Errorf("remote error: tls: %s", AlertText(rec->body[1])));
    }
    // Handshake records must be plaintext before the read keys are set and protected afterwards. A
    // plaintext one arriving later has both sides true and is refused.
    if (type != tls13::kHandshake || plain == readCipher_.Active())
      co_return Unexpected(Error::New("tls: unexpected record during handshake"));
    auto level = readCipher_.Active() ? Level::kHandshake : Level::kInitial;
    if (auto p = hs_.Provide(level, rec->body); !p) co_return p;
    auto events = hs_.TakeEvents();
    if (auto a = co_await Apply(std::move(events)); !a) co_return a;
  }
  MaybeRelease();
  established_.store(true);
  co_return Result<void>{};
}

constant::Task<Result<void>> UConn::Handshake() {
  if (done_) co_return Result<void>{};
  // A failed handshake is not retried: later calls, also through Read or Write, get the first
  // error again.
  if (hsErr_) co_return Unexpected(*hsErr_);
  auto r = co_await RunHandshake();
  if (!r) {
    hsErr_ = r.error();
    co_return r;
  }
  done_ = true;
  co_return r;
}

constant::Task<Result<void>> UConn::Handshake(const context::Context& ctx) {
  auto done = net::SetupContextForConn(ctx, *this);
  auto r = co_await Handshake();
  Error ctxErr;
  // Called on success and failure alike, before the result is chosen. A context error wins over
  // the handshake's own result, even over success.
  done(&ctxErr);
  if (!ctxErr.IsNil()) co_return Unexpected(ctxErr);
  co_return r;
}

constant::Task<Result<std::size_t>> UConn::Read(std::span<std::byte> buf) {
  if (!done_) {
    if (auto h = co_await Handshake(); !h) co_return Unexpected(h.error());
  }
  co_return co_await RecordConn::Read(buf);
}

constant::Task<Result<std::size_t>> UConn::Write(std::span<const std::byte> data) {
  if (!done_) {
    if (auto h = co_await Handshake(); !h) co_return Unexpected(h.error());
  }
  co_return co_await RecordConn::Write(data);
}

std::unique_ptr<UConn> UClient(constant::StreamPtr conn, const ClientConfig& cfg,
                               const Profile& profile) {
  // Only the fields copied here carry over; anything else set in `cfg` has no effect on the
  // connection.
  ClientConfig fresh;
  fresh.roots = cfg.roots;
  fresh.serverName = cfg.serverName;
  fresh.insecureSkipVerify = cfg.insecureSkipVerify;
  fresh.pin = cfg.pin;
  fresh.verifyConnection = cfg.verifyConnection;
  return std::make_unique<UConn>(std::move(conn), std::move(fresh), profile);
}

}  // namespace veyra::component::tls
