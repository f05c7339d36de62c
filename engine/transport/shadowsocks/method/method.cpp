/*
 * Builds the client side of Shadowsocks from a method name and a password. CreateMethod finds the
 * name, prepares the keys once and returns a Method whose dial calls wrap a given stream or packet
 * connection. The stream wrappers derive from EarlyRequestConn, which decides whether a Write, a
 * Read or SendNow sends the request header and holds other traffic back meanwhile; the subclasses
 * supply the encoding. The packet wrappers put the destination in front of each payload, send to
 * one fixed server and skip replies that they cannot open.
 */
#include "engine/transport/shadowsocks/method/method.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <vector>

#include "engine/common/crypto/aead_extra.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/pool/allocator.h"
#include "engine/common/utils/base64.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/shadowsocks/shadowaead/packet.h"
#include "engine/transport/shadowsocks/shadowaead/stream.h"
#include "engine/transport/shadowsocks/shadowstream/shadowstream.h"
#include "engine/transport/uot/uot.h"
#include "engine/common/clock/clock.h"
#include "engine/transport/shadowsocks/method/ss2022.h"
#include "engine/transport/shadowsocks/method/service.h"

namespace veyra::transport::shadowsocks::method {

namespace {

namespace asio = boost::asio;

Result<void> RandomBytes(std::span<std::byte> b) {
  // RAND_bytes reports success only as 1, and it takes the length as an int.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(b.size())) != 1)
    return Unexpected(Error::New("crypto/rand: failed to read random data"));
  return {};
}

// The source address at the front of a reply's plaintext; its length, 0 when malformed.
std::size_t AddrLen(std::span<const std::byte> p) {
  if (p.empty()) return 0;
  std::size_t n = 0;
  // A SOCKS5 address is a type byte, the host and two port bytes: 1 + 4 + 2 = 7 for IPv4 and 1 +
  // 16 + 2 = 19 for IPv6.
  switch (std::uint8_t(p[0])) {
    case socks5::kAtypIPv4: n = 1 + 4 + 2; break;
    case socks5::kAtypIPv6: n = 1 + 16 + 2; break;
    case socks5::kAtypDomainName:
      // The length byte of a domain has to be present before it is read.
      if (p.size() < 2) return 0;
      // Type and length byte, name, port: "example.com" takes 2 + 11 + 2 = 15 bytes.
      n = 2 + std::size_t(p[1]) + 2;
      break;
    default: return 0;
  }
  // An address that runs past the packet is malformed. One that fills it exactly is fine and means
  // an empty payload.
  return n <= p.size() ? n : 0;
}

// Packets as [address][payload] through a datagram codec, always sent to the server. A reply
// that fails to open or carries no valid address is dropped and the read goes on.
template <class Codec>
class ClientPacketConn final : public net::PacketConnWrapper {
 public:
  ClientPacketConn(constant::PacketConnPtr up, Codec codec, constant::Addr server)
      : PacketConnWrapper(std::move(up)), codec_(std::move(codec)), server_(std::move(server)) {}

  // Returns the source named inside the packet, not the address the datagram came from. A payload
  // longer than `buf` is cut to its size without an error.
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      auto r = co_await up_->WaitReadFrom();
      if (!r) co_return Unexpected(r.error());
      // The codecs decrypt in place, so they need write access to the received bytes.
      auto data = std::span(const_cast<std::byte*>(r->data.data()), r->data.size());
      auto plain = codec_.Unpack(data);
      std::size_t alen = plain ? AddrLen(*plain) : 0;
      // A failed unpack and a bad address both end up as length 0 and share one way out. The
      // buffer is released before the next wait, otherwise each dropped packet would stay held.
      if (alen == 0) {
        if (r->release) r->release();
        continue;
      }
      auto from = uot::ToNetAddr(socks5::AddrView(plain->first(alen)));
      std::size_t n = std::min(buf.size(), plain->size() - alen);
      std::memcpy(buf.data(), plain->data() + alen, n);
      // `plain` still points into the packet buffer, so the release has to follow the copy.
      if (r->release) r->release();
      co_return std::pair{n, from};
    }
  }

  // Same filter as ReadFrom but without a copy. The payload stays a view into the packet buffer,
  // so on success `release` is not called here but handed to the caller with the result.
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    for (;;) {
      auto r = co_await up_->WaitReadFrom();
      if (!r) co_return Unexpected(r.error());
      auto data = std::span(const_cast<std::byte*>(r->data.data()), r->data.size());
      auto plain = codec_.Unpack(data);
      std::size_t alen = plain ? AddrLen(*plain) : 0;
      if (alen == 0) {
        if (r->release) r->release();
        continue;
      }
      r->from = uot::ToNetAddr(socks5::AddrView(plain->first(alen)));
      r->data = plain->subspan(alen);
      co_return std::move(*r);
    }
  }

  // Lays out head room, address and payload in one pooled buffer, so that the codec can encrypt in
  // place and fill in the salt or IV in front. The result counts the payload only, which is what
  // the caller passed in.
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override {
    auto dest = socks5::ParseAddrToSocksAddr(to);
    // `to` may be null, as the message allows for; the error then prints "<nil>".
    if (dest.empty())
      co_return Unexpected(Errorf("invalid destination %s", to ? to->String() : "<nil>"));
    pool::Bytes buf = pool::Get(65536);
    std::size_t off = codec_.HeadRoom();
    // The 64 spare bytes leave room for the tag that an AEAD appends. With a 32-byte salt, an IPv4
    // destination and a capacity of 65536, up to 65536 - 32 - 7 - 64 = 65433 payload bytes fit.
    if (off + dest.size() + data.size() + 64 > buf.capacity())
      co_return Unexpected(veyra::ErrShortBuffer());
    std::memcpy(buf.data() + off, dest.Bytes().data(), dest.size());
    // An empty span may hold a null pointer, which memcpy must not be given.
    if (!data.empty()) std::memcpy(buf.data() + off + dest.size(), data.data(), data.size());
    auto pkt = codec_.Pack(std::span(buf.data(), buf.capacity()),
                           std::span<const std::byte>(buf.data() + off, dest.size() + data.size()));
    if (!pkt) co_return Unexpected(pkt.error());
    auto w = co_await up_->WriteTo(*pkt, server_);
    if (!w) co_return Unexpected(w.error());
    co_return data.size();
  }

 private:
  Codec codec_;
  constant::Addr server_;
};

// With no head room the plaintext already starts at the front of the buffer, so Pack only has to
// cut the buffer to length. It must not be used with a plaintext placed elsewhere.
struct PlainCodec {
  std::size_t HeadRoom() const { return 0; }
  Result<std::span<std::byte>> Pack(std::span<std::byte> buf, std::span<const std::byte> plain) {
    return buf.first(plain.size());
  }
  Result<std::span<std::byte>> Unpack(std::span<std::byte> pkt) { return pkt; }
};

struct AeadCodec {
  shadowaead::CipherPtr c;
  // The plaintext starts right behind the salt, where the ciphertext is to be, so Pack needs no
  // second buffer.
  std::size_t HeadRoom() const { return c->SaltSize(); }
  Result<std::span<std::byte>> Pack(std::span<std::byte> buf, std::span<const std::byte> plain) {
    return shadowaead::Pack(buf, plain, *c);
  }
  Result<std::span<std::byte>> Unpack(std::span<std::byte> pkt) {
    std::size_t s = c->SaltSize();
    // The output is the ciphertext's own place behind the salt. A packet no longer than the salt
    // gets an empty output, since a subspan beyond the end would be undefined.
    return shadowaead::Unpack(pkt.size() > s ? pkt.subspan(s) : std::span<std::byte>(), pkt, *c);
  }
};

// Same shape as AeadCodec, with the IV in place of the salt.
struct StreamCodec {
  shadowstream::CipherPtr c;
  std::size_t HeadRoom() const { return c->IVSize(); }
  Result<std::span<std::byte>> Pack(std::span<std::byte> buf, std::span<const std::byte> plain) {
    return shadowstream::Pack(buf, plain, *c);
  }
  Result<std::span<std::byte>> Unpack(std::span<std::byte> pkt) {
    std::size_t s = c->IVSize();
    return shadowstream::Unpack(pkt.size() > s ? pkt.subspan(s) : std::span<std::byte>(), pkt, *c);
  }
};

// A client stream whose request header leaves with the first data written. A read made before
// any write waits briefly for that write (so header and data still go together), then sends
// the header alone: no answer comes before the request. Reads and writes of one connection
// run on one executor; the gate keeps the other direction from writing while the header is
// on its way.
class EarlyRequestConn : public net::StreamWrapper {
 public:
  using net::StreamWrapper::StreamWrapper;

  // If Begin gives this call the header, the data goes out with it and the full size is reported,
  // because SendRequest sends all of `data` or fails. Otherwise the header is already done and the
  // data follows as ordinary payload.
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) final {
    bool mine = co_await Begin();
    if (mine) {
      auto r = co_await SendRequest(data);
      Finish();
      if (!r) co_return Unexpected(r.error());
      co_return data.size();
    }
    co_return co_await WriteData(data);
  }

  Task<Result<std::size_t>> Read(std::span<std::byte> buf) final {
    if (state_ != State::Done) {
      // Ends either because a Write has finished the header or because the time is up. Begin then
      // tells the two apart: it returns false in the first case and true in the second.
      co_await WaitFirstWrite();
      bool mine = co_await Begin();
      if (mine) {
        auto r = co_await SendRequest({});
        Finish();
        if (!r) co_return Unexpected(r.error());
      }
    }
    co_return co_await ReadData(buf);
  }

  // The immediate form: the header now, without data.
  Task<Result<void>> SendNow() {
    // False means that a Write or Read has dealt with the header already, so there is nothing left
    // to send.
    bool mine = co_await Begin();
    if (!mine) co_return Result<void>{};
    auto r = co_await SendRequest({});
    Finish();
    co_return r;
  }

  // Offers no usable handle: bytes moved directly on a socket would miss the header and the
  // encoding.
  int NativeHandle() override { return -1; }

 protected:
  // The request header with as much of `data` as belongs in it, then the rest of `data`.
  virtual Task<Result<void>> SendRequest(std::span<const std::byte> data) = 0;
  // Write and Read call these two only in the Done state, so they do not run while the header is
  // still being sent.
  virtual Task<Result<std::size_t>> WriteData(std::span<const std::byte> data) = 0;
  virtual Task<Result<std::size_t>> ReadData(std::span<std::byte> buf) = 0;
  bool RequestSent() const { return state_ == State::Done; }

 private:
  static constexpr auto kFirstWriteWait = std::chrono::milliseconds(100);
  // Moves forward only, from None through Sending to Done, so the header is tried once per
  // connection.
  enum class State { None, Sending, Done };

  // True when the caller is to send the header; false once it is sent (waiting while another
  // caller sends it).
  Task<bool> Begin() {
    // A wake-up only says that the timer was cancelled, so the state is tested again before going
    // on.
    while (state_ == State::Sending) {
      // A timer set to the latest possible time acts as a condition variable: it does not fire by
      // itself, and Finish cancels it to wake all waiters. It is made only when somebody has to
      // wait.
      if (!gate_)
        gate_ = std::make_unique<asio::steady_timer>(up_->GetExecutor(),
                                                     asio::steady_timer::time_point::max());
      // as_tuple returns the cancellation as a value; without it the normal wake-up would throw.
      auto [ec] = co_await gate_->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    if (state_ == State::Done) co_return false;
    // There is no suspension between the test and this assignment, so on one executor two callers
    // cannot both get true.
    state_ = State::Sending;
    co_return true;
  }
  // The state must change before the timers are cancelled, as the woken coroutines look at it.
  // Cancelling `first_` also ends the short wait of a Read that came before the write.
  void Finish() {
    state_ = State::Done;
    if (gate_) gate_->cancel();
    if (first_) first_->cancel();
  }
  // Gives a first Write up to 100 ms. If it comes after 20 ms, Finish cancels the timer once the
  // header is out and the Read goes on without sending anything. If a write is already under way,
  // this returns at once and Begin does the waiting.
  Task<void> WaitFirstWrite() {
    if (state_ != State::None) co_return;
    first_ = std::make_unique<asio::steady_timer>(up_->GetExecutor(), kFirstWriteWait);
    auto [ec] = co_await first_->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  State state_ = State::None;
  // Null means that nobody has waited yet, which Finish has to check.
  std::unique_ptr<asio::steady_timer> gate_, first_;
};

// No encryption: the destination in front of the first data.
class PlainConn final : public EarlyRequestConn {
 public:
  PlainConn(constant::StreamPtr up, socks5::Addr dest)
      : EarlyRequestConn(std::move(up)), dest_(std::move(dest)) {}
  // Once the address is out, this layer only forwards, so it can be taken out of the path. Before
  // that, the address would be lost.
  bool ReaderReplaceable() const override { return RequestSent(); }
  bool WriterReplaceable() const override { return RequestSent(); }

 protected:
  Task<Result<void>> SendRequest(std::span<const std::byte> data) override {
    // Copied into one buffer so that address and data leave in a single write. Without data it is
    // the address alone.
    std::vector<std::byte> b(dest_.Bytes().begin(), dest_.Bytes().end());
    b.insert(b.end(), data.begin(), data.end());
    auto r = co_await up_->Write(b);
    if (!r) co_return Unexpected(r.error());
    co_return Result<void>{};
  }
  Task<Result<std::size_t>> WriteData(std::span<const std::byte> data) override {
    co_return co_await up_->Write(data);
  }
  Task<Result<std::size_t>> ReadData(std::span<std::byte> buf) override {
    co_return co_await up_->Read(buf);
  }

 private:
  socks5::Addr dest_;
};

// SIP004 client stream: salt and the first chunk (destination and first data) in one write.
class AeadConn final : public EarlyRequestConn {
 public:
  AeadConn(constant::StreamPtr up, shadowaead::CipherPtr c, socks5::Addr dest)
      : EarlyRequestConn(std::move(up)), c_(std::move(c)), dest_(std::move(dest)) {}

 protected:
  // Salt, then one chunk of the destination and as much of `data` as fits, then the rest.
  Task<Result<void>> SendRequest(std::span<const std::byte> data) override {
    // 64 bytes are enough for the longest salt among the methods here, 48 bytes for aez-384.
    std::byte salt[64];
    auto s = std::span(salt, c_->SaltSize());
    if (auto r = RandomBytes(s); !r) co_return Unexpected(r.error());
    // The salt is new for every connection, and the key that seals the chunks follows from it.
    auto aead = c_->Encrypter(s);
    if (!aead) co_return Unexpected(aead.error());
    w_ = std::make_unique<shadowaead::Writer>(*up_, std::move(*aead));
    // Destination and data share a chunk of at most kPayloadSizeMask bytes. With 16383 and a
    // 7-byte IPv4 address, 16376 data bytes fit, and a write of 20000 leaves 3624 for the chunk
    // after it.
    std::size_t first = std::min(data.size(), shadowaead::kPayloadSizeMask - dest_.size());
    std::vector<std::byte> payload(dest_.Bytes().begin(), dest_.Bytes().end());
    payload.insert(payload.end(), data.begin(), data.begin() + std::ptrdiff_t(first));
    if (auto r = co_await w_->Write(payload, s); !r) co_return Unexpected(r.error());
    // Skipped when everything fitted, so that no empty chunk follows.
    if (first < data.size())
      if (auto r = co_await w_->Write(data.subspan(first)); !r) co_return Unexpected(r.error());
    co_return Result<void>{};
  }
  Task<Result<std::size_t>> WriteData(std::span<const std::byte> data) override {
    // Never a zero-length chunk.
    if (data.empty()) co_return 0;
    co_return co_await w_->Write(data);
  }
  Task<Result<std::size_t>> ReadData(std::span<std::byte> buf) override {
    // The server chooses its own salt and sends it at the head of its answer, so the reader can
    // only be made on the first read and not while dialing. Later calls go straight to the
    // existing reader.
    if (!r_) {
      std::byte salt[64];
      auto s = std::span(salt, c_->SaltSize());
      if (auto r = co_await socks5::ReadFull(*up_, s); !r) co_return Unexpected(r.error());
      auto aead = c_->Decrypter(s);
      if (!aead) co_return Unexpected(aead.error());
      r_ = std::make_unique<shadowaead::Reader>(*up_, std::move(*aead));
    }
    co_return co_await r_->Read(buf);
  }

 private:
  shadowaead::CipherPtr c_;
  socks5::Addr dest_;
  // Both refer to the stream in `up_`. As members of the derived class they are destroyed before
  // the base class that owns it.
  std::unique_ptr<shadowaead::Writer> w_;
  std::unique_ptr<shadowaead::Reader> r_;
};

// Legacy stream client: the IV, destination and first data in one write.
class StreamConn final : public EarlyRequestConn {
 public:
  // The base gets a shadowstream::Conn and not the raw stream, so `up_` already encrypts and
  // decrypts. That is why ReadData needs no key setup of its own.
  StreamConn(constant::StreamPtr up, shadowstream::CipherPtr c, socks5::Addr dest)
      : EarlyRequestConn(std::make_unique<shadowstream::Conn>(std::move(up), std::move(c))),
        dest_(std::move(dest)) {}

 protected:
  Task<Result<void>> SendRequest(std::span<const std::byte> data) override {
    auto r = co_await Inner().WriteWithPrefix(dest_.Bytes(), data);
    if (!r) co_return Unexpected(r.error());
    co_return Result<void>{};
  }
  Task<Result<std::size_t>> WriteData(std::span<const std::byte> data) override {
    co_return co_await Inner().Write(data);
  }
  Task<Result<std::size_t>> ReadData(std::span<std::byte> buf) override {
    co_return co_await up_->Read(buf);
  }

 private:
  // The cast holds because the constructor puts exactly this type into `up_`. Storing any other
  // stream there would break it.
  shadowstream::Conn& Inner() { return static_cast<shadowstream::Conn&>(*up_); }
  socks5::Addr dest_;
};

// Has no keys and no state. The immediate form gives back the raw stream, as nothing is left to do
// once the address is written; the early form needs PlainConn to hold the address until the first
// data.
class NoneMethod final : public Method {
 public:
  Task<Result<constant::StreamPtr>> DialConn(constant::StreamPtr c,
                                             socks5::Addr dest) const override {
    if (auto r = co_await c->Write(dest.Bytes()); !r) co_return Unexpected(r.error());
    co_return std::move(c);
  }
  constant::StreamPtr DialEarlyConn(constant::StreamPtr c, socks5::Addr dest) const override {
    return std::make_unique<PlainConn>(std::move(c), std::move(dest));
  }
  constant::PacketConnPtr DialPacketConn(constant::PacketConnPtr c,
                                         constant::Addr server) const override {
    return std::make_unique<ClientPacketConn<PlainCodec>>(std::move(c), PlainCodec{},
                                                          std::move(server));
  }
};

// A SIP004 AEAD or stream cipher: its connection and datagram codec over one cipher record.
template <class CipherPtr, class Conn, class Codec>
class CipherMethod final : public Method {
 public:
  // One cipher record serves all connections dialed through this method; each gets its own copy of
  // the handle, so it can outlive the method.
  explicit CipherMethod(CipherPtr c) : c_(std::move(c)) {}
  Task<Result<constant::StreamPtr>> DialConn(constant::StreamPtr c,
                                             socks5::Addr dest) const override {
    // The connection owns the stream from here on. If sending the request fails, both are
    // destroyed and the caller gets only the error.
    auto conn = std::make_unique<Conn>(std::move(c), c_, std::move(dest));
    if (auto r = co_await conn->SendNow(); !r) co_return Unexpected(r.error());
    co_return constant::StreamPtr(std::move(conn));
  }
  // Does no I/O and cannot report a failure: the header goes out with the first Write or Read, and
  // errors show up there.
  constant::StreamPtr DialEarlyConn(constant::StreamPtr c, socks5::Addr dest) const override {
    return std::make_unique<Conn>(std::move(c), c_, std::move(dest));
  }
  constant::PacketConnPtr DialPacketConn(constant::PacketConnPtr c,
                                         constant::Addr server) const override {
    return std::make_unique<ClientPacketConn<Codec>>(std::move(c), Codec{c_}, std::move(server));
  }

 private:
  CipherPtr c_;
};
using AeadMethod = CipherMethod<shadowaead::CipherPtr, AeadConn, AeadCodec>;
using StreamMethod = CipherMethod<shadowstream::CipherPtr, StreamConn, StreamCodec>;


// 2022 client stream: the request header leaves with the first data (or at once for the
// immediate form, padded); the response header is checked before any payload is handed out.
class Conn2022 final : public EarlyRequestConn {
 public:
  Conn2022(constant::StreamPtr up, std::shared_ptr<const ss2022::Keys> keys, socks5::Addr dest)
      : EarlyRequestConn(std::move(up)), keys_(std::move(keys)), dest_(std::move(dest)) {}

 protected:
  Task<Result<std::size_t>> WriteData(std::span<const std::byte> data) override {
    if (data.empty()) co_return 0;
    co_return co_await w_->Write(data);
  }
  Task<Result<std::size_t>> ReadData(std::span<std::byte> buf) override {
    if (!r_)
      if (auto r = co_await ReadHeader(); !r) co_return Unexpected(r.error());
    co_return co_await r_->Read(buf);
  }

  // Picks the salt, the padding and the share of `data` for the header; EncodeRequestHeader lays
  // them out. It is given the writer because the header chunks and the later data are sealed in
  // one nonce sequence, so nothing may be written through `w_` before it.
  Task<Result<void>> SendRequest(std::span<const std::byte> data) override {
    const std::size_t keyLen = keys_->keyLen;
    // As long as the key. It is kept in a member because ReadHeader compares it with the salt that
    // the server sends back.
    salt_.resize(keyLen);
    if (auto r = RandomBytes(salt_); !r) co_return Unexpected(r.error());
    auto aead = ss2022::StreamAead(
        keys_->kind, ss2022::DeriveKey(ss2022::kSessionContext, keys_->UserKey(), salt_, keyLen));
    if (!aead) co_return Unexpected(aead.error());
    w_ = std::make_unique<shadowaead::Writer>(*up_, std::move(*aead), ss2022::kMaxPayload);
    // Without data the header carries random padding (the server refuses an empty one).
    std::byte padding[ss2022::kMaxPadding];
    std::size_t padLen = 0;
    if (data.empty()) {
      std::byte r[2];
      if (auto x = RandomBytes(r); !x) co_return Unexpected(x.error());
      // Two random bytes give 0 to 65535; the remainder plus 1 lies between 1 and kMaxPadding, so
      // the length is not 0.
      padLen = 1 + ((std::size_t(r[0]) << 8 | std::size_t(r[1])) % ss2022::kMaxPadding);
      if (auto x = RandomBytes(std::span(padding, padLen)); !x) co_return Unexpected(x.error());
    }
    // The destination, the 2-byte padding length, the padding and the first data share one chunk.
    // Padding is used only without data, so with a 7-byte address kMaxPayload - 9 data bytes fit
    // and the rest goes into later chunks.
    std::size_t first = std::min(data.size(), ss2022::kMaxPayload - dest_.size() - 2 - padLen);
    pool::Bytes buf = pool::Get(std::int64_t(
        ss2022::RequestHeaderSize(*keys_, dest_.size(), padLen, first)));
    auto n = ss2022::EncodeRequestHeader(*keys_, *w_, std::span(buf.data(), buf.capacity()),
                                         salt_, UnixNow(), dest_, std::span(padding, padLen),
                                         data.first(first));
    if (!n) co_return Unexpected(n.error());
    if (auto r = co_await up_->Write(std::span(buf.data(), *n)); !r)
      co_return Unexpected(r.error());
    if (first < data.size())
      if (auto r = co_await w_->Write(data.subspan(first)); !r) co_return Unexpected(r.error());
    co_return Result<void>{};
  }

  Task<Result<void>> ReadHeader() {
    const std::size_t keyLen = keys_->keyLen;
    // Sized for a 32-byte key: salt 32, type 1, time 8, request salt 32, length 2 and tag 16,
    // together 91. A 16-byte key uses 16 + 27 + 16 = 59 of them.
    std::byte head[32 + 1 + 8 + 32 + 2 + 16];
    auto salt = std::span(head, keyLen);
    if (auto r = co_await socks5::ReadFull(*up_, salt); !r) co_return Unexpected(r.error());
    auto aead = ss2022::StreamAead(
        keys_->kind, ss2022::DeriveKey(ss2022::kSessionContext, keys_->UserKey(), salt, keyLen));
    if (!aead) co_return Unexpected(aead.error());
    r_ = std::make_unique<shadowaead::Reader>(*up_, std::move(*aead), ss2022::kMaxPayload);
    const std::size_t fixedLen = 1 + 8 + keyLen + 2;
    // The sealed header lies right behind the salt; the 16 extra bytes are its tag, which is not
    // passed on to the decoder.
    auto fixed = std::span(head + keyLen, fixedLen + 16);
    if (auto r = co_await r_->ReadSealed(fixed, fixedLen); !r) co_return Unexpected(r.error());
    auto h = ss2022::DecodeResponseHeader(fixed.first(fixedLen), keyLen);
    if (!h) co_return Unexpected(h.error());
    // The server repeats the request's salt, which ties the answer to this connection; its
    // timestamp is compared with the local clock.
    if (auto r = ss2022::CheckResponse(*h, salt_, UnixNow()); !r) co_return Unexpected(r.error());
    // The fixed header already gives the length of the first payload chunk, so the reader must not
    // look for a length chunk in front of it.
    r_->SetNextLength(h->firstLength);
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<const ss2022::Keys> keys_;
  socks5::Addr dest_;
  std::vector<std::byte> salt_;
  std::unique_ptr<shadowaead::Writer> w_;
  std::unique_ptr<shadowaead::Reader> r_;
};

// 2022 client datagrams: one session per connection, its packet counter, and the server
// sessions seen (the current and the one before, each with its replay window). Replies that
// fail any check are dropped and the read goes on.
class PacketConn2022 final : public net::PacketConnWrapper {
 public:
  PacketConn2022(constant::PacketConnPtr up, std::shared_ptr<const ss2022::Keys> keys,
                 constant::Addr server)
      : PacketConnWrapper(std::move(up)), keys_(std::move(keys)), server_(std::move(server)) {
    std::byte id[8];
    (void)RandomBytes(id);
    for (auto b : id) sessionID_ = (sessionID_ << 8) | std::uint64_t(b);
    // With AES the body cipher depends on the session id, so this one serves only for sending, and
    // the block cipher opens the separate header of replies. The other kinds take no session id,
    // so one cipher works in both directions, as Open relies on.
    if (keys_->AES()) {
      std::byte sid[8];
      Put(sid, sessionID_);
      sendAead_ = std::move(*ss2022::PacketAead(*keys_, sid));
      userBlock_ = *crypto::AESBlock::New(keys_->UserKey());
    } else {
      sendAead_ = std::move(*ss2022::PacketAead(*keys_, {}));
    }
  }

  // A copying form of WaitReadFrom, so the packet checks stay in one place. A payload longer than
  // `buf` is cut, and the release comes after the copy.
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override {
    auto r = co_await WaitReadFrom();
    if (!r) co_return Unexpected(r.error());
    std::size_t n = std::min(buf.size(), r->data.size());
    std::memcpy(buf.data(), r->data.data(), n);
    if (r->release) r->release();
    co_return std::pair{n, r->from};
  }

  Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    for (;;) {
      auto r = co_await up_->WaitReadFrom();
      if (!r) co_return Unexpected(r.error());
      auto data = std::span(const_cast<std::byte*>(r->data.data()), r->data.size());
      auto p = Open(data);
      if (!p) {
        if (r->release) r->release();
        continue;
      }
      r->from = uot::ToNetAddr(p->addr);
      // The payload is a view into the packet buffer, which was decrypted in place, so `release`
      // travels to the caller with the result.
      r->data = p->payload;
      co_return std::move(*r);
    }
  }

  // Writes one of two layouts. AES puts the encrypted ids in a separate header in front of the
  // sealed body; the other kinds put a random 24-byte nonce in front and the ids inside the body.
  // Both finish in the same buffer and go to the one server.
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override {
    auto dest = socks5::ParseAddrToSocksAddr(to);
    if (dest.empty())
      co_return Unexpected(Errorf("invalid destination %s", to ? to->String() : "<nil>"));
    pool::Bytes buf = pool::Get(65536);
    // Taken before the call can suspend, so concurrent writes get different ids. With AES the id
    // is part of the nonce and must not repeat in a session, so a failed write leaves a gap
    // instead of giving its id back.
    const std::uint64_t pid = packetID_++;
    std::size_t n = 0;
    if (keys_->AES()) {
      // One 16-byte block for the separate header and one for each key beyond the first: two keys
      // make 32 bytes.
      std::size_t head = 16 * keys_->pskList.size();
      ss2022::EncodeSeparateHeader(*keys_, buf.Span(), sessionID_, pid);
      // The ids are left out of the body here, as the separate header already carries them.
      auto body = ss2022::EncodeClientPacket(buf.Span().subspan(head), std::nullopt, UnixNow(),
                                             dest, {}, data);
      if (!body) co_return Unexpected(body.error());
      // Seal works in place and adds a 16-byte tag behind the body, so that room must exist before
      // the call.
      if (head + *body + 16 > buf.capacity()) co_return Unexpected(veyra::ErrShortBuffer());
      // The body nonce is the separate header's last 12 plaintext bytes.
      std::byte nonce[12];
      // The header in `buf` is already encrypted, so its plaintext is built again: session id,
      // then packet id. Bytes 4 to 15 are the low half of the session id and the whole packet id.
      std::byte sep[16];
      Put(sep, sessionID_);
      Put(sep + 8, pid);
      std::memcpy(nonce, sep + 4, 12);
      n = head + sendAead_->Seal(nonce, buf.Span().subspan(head), *body);
    } else {
      // A new random nonce for each packet, sent unencrypted in front so that the server can open
      // the body.
      if (auto x = RandomBytes(buf.Span().first(24)); !x) co_return Unexpected(x.error());
      auto body = ss2022::EncodeClientPacket(buf.Span().subspan(24),
                                             std::pair{sessionID_, pid}, UnixNow(), dest, {}, data);
      if (!body) co_return Unexpected(body.error());
      if (24 + *body + 16 > buf.capacity()) co_return Unexpected(veyra::ErrShortBuffer());
      n = 24 + sendAead_->Seal(buf.Span().first(24), buf.Span().subspan(24), *body);
    }
    auto w = co_await up_->WriteTo(std::span(buf.data(), n), server_);
    if (!w) co_return Unexpected(w.error());
    co_return data.size();
  }

 private:
  // A null `aead` marks an empty slot, so an id of 0 is not mistaken for a known session.
  struct ServerSession {
    std::uint64_t id = 0;
    crypto::AeadPtr aead;
    ss2022::ReplayWindow window;
  };

  // Big-endian: the low byte is stored last, so 0x0102 ends up as 01 in p[6] and 02 in p[7].
  static void Put(std::byte* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = std::byte(v);
  }

  // Opens a reply in place. The replay window is only asked here; it is updated in Accept, after
  // the tag has been verified, so a packet that fails authentication cannot move it.
  Result<ss2022::ServerPacket> Open(std::span<std::byte> pkt) {
    if (keys_->AES()) {
      if (pkt.size() < 16 + 16) return Unexpected(Error::New("short packet"));
      std::array<std::byte, 16> sep{};
      // Has to come first, because the session id in this block selects the cipher for the body.
      userBlock_->Decrypt(pkt.first<16>(), sep);
      std::uint64_t sid = 0, pid = 0;
      for (int i = 0; i < 8; ++i) sid = (sid << 8) | std::uint64_t(sep[i]);
      for (int i = 8; i < 16; ++i) pid = (pid << 8) | std::uint64_t(sep[i]);
      ServerSession* s = Session(sid);
      // Asked before the body is opened, which saves decrypting a packet that would be dropped
      // anyway.
      if (s == nullptr || !s->window.Check(pid)) return Unexpected(Error::New("replayed packet"));
      // Leaves bytes 4 to 15 of the header as the 12-byte nonce, the same rule as in WriteTo.
      auto n = s->aead->Open(std::span(sep).subspan(4), pkt.subspan(16));
      if (!n) return Unexpected(n.error());
      // The body holds no ids in this layout, so they are filled in from the separate header
      // afterwards.
      auto p = ss2022::DecodeServerPacket(pkt.subspan(16, *n), false);
      if (!p) return Unexpected(p.error());
      p->sessionID = sid;
      p->packetID = pid;
      return Accept(*s, *p);
    }
    // The smallest packet that can be opened is the 24-byte nonce and a 16-byte tag.
    if (pkt.size() < 24 + 16) return Unexpected(Error::New("short packet"));
    auto n = sendAead_->Open(pkt.first(24), pkt.subspan(24));
    if (!n) return Unexpected(n.error());
    // Here the ids are inside the sealed body, so the session is known, and the replay window can
    // be asked, only after opening.
    auto p = ss2022::DecodeServerPacket(pkt.subspan(24, *n), true);
    if (!p) return Unexpected(p.error());
    ServerSession* s = Session(p->sessionID);
    if (s == nullptr || !s->window.Check(p->packetID))
      return Unexpected(Error::New("replayed packet"));
    return Accept(*s, *p);
  }

  // The last checks, and the place where a packet may change the session state. Time and client
  // session are tested first, so a rejected packet leaves the windows and the known sessions as
  // they were.
  Result<ss2022::ServerPacket> Accept(ServerSession& s, const ss2022::ServerPacket& p) {
    if (auto r = ss2022::CheckTime(p.unixTime, UnixNow()); !r) return Unexpected(r.error());
    if (p.clientSessionID != sessionID_) return Unexpected(Error::New("foreign client session"));
    // Must come before the moves below: `s` may be `pending_`, whose window goes over to
    // `current_` with this packet already marked.
    s.window.Update(p.packetID);
    // A new server session becomes current; the previous one stays for late packets.
    if (&s == &pending_) {
      // After server sessions A and B, a first good packet of C makes B the old one and C the
      // current one, and A is forgotten. The order of the moves matters, as `current_` is
      // overwritten next.
      old_ = std::move(current_);
      current_ = std::move(pending_);
      pending_ = {};
    }
    return p;
  }

  // The state of server session `id`; a new one is prepared in `pending_`.
  ServerSession* Session(std::uint64_t id) {
    if (current_.aead && current_.id == id) return &current_;
    if (old_.aead && old_.id == id) return &old_;
    pending_ = {};
    pending_.id = id;
    if (keys_->AES()) {
      std::byte sid[8];
      Put(sid, id);
      auto a = ss2022::PacketAead(*keys_, sid);
      if (!a) return nullptr;
      pending_.aead = std::move(*a);
    } else {
      // Open uses `sendAead_` for these kinds; the cipher stored here serves to mark the slot as
      // taken.
      pending_.aead = std::move(*ss2022::PacketAead(*keys_, {}));
    }
    return &pending_;
  }

  std::shared_ptr<const ss2022::Keys> keys_;
  constant::Addr server_;
  std::uint64_t sessionID_ = 0;
  std::uint64_t packetID_ = 0;
  crypto::AeadPtr sendAead_;
  // Set only for the AES kinds, as the others have no separate header.
  std::optional<crypto::AESBlock> userBlock_;
  ServerSession current_, old_, pending_;
};

class Method2022 final : public Method {
 public:
  // The keys move into one shared read-only object. Each connection holds a reference, so it can
  // go on after the method is gone.
  explicit Method2022(ss2022::Keys keys)
      : keys_(std::make_shared<const ss2022::Keys>(std::move(keys))) {}
  Task<Result<constant::StreamPtr>> DialConn(constant::StreamPtr c,
                                             socks5::Addr dest) const override {
    auto conn = std::make_unique<Conn2022>(std::move(c), keys_, std::move(dest));
    if (auto r = co_await conn->SendNow(); !r) co_return Unexpected(r.error());
    co_return constant::StreamPtr(std::move(conn));
  }
  // Sends nothing yet; the request goes out with the first Write, or without data and padded when
  // a Read comes first.
  constant::StreamPtr DialEarlyConn(constant::StreamPtr c, socks5::Addr dest) const override {
    return std::make_unique<Conn2022>(std::move(c), keys_, std::move(dest));
  }
  constant::PacketConnPtr DialPacketConn(constant::PacketConnPtr c,
                                         constant::Addr server) const override {
    return std::make_unique<PacketConn2022>(std::move(c), keys_, std::move(server));
  }

 private:
  std::shared_ptr<const ss2022::Keys> keys_;
};

struct AeadName {
  std::string_view name;
  std::size_t keyLen;
  crypto::AeadMaker make;  // null: the primitive is not built in yet
};
// Names are compared exactly and must be lower case, unlike in core::PickCipher, which folds the
// case.
const AeadName kAeadNames[] = {
    {"aes-128-gcm", 16, &crypto::NewAESGCM},
    {"aes-192-gcm", 24, &crypto::NewAESGCM},
    {"aes-256-gcm", 32, &crypto::NewAESGCM},
    {"chacha20-ietf-poly1305", 32, &crypto::NewChacha20Poly1305},
    {"xchacha20-ietf-poly1305", 32, &crypto::NewXChacha20Poly1305},
    {"chacha8-ietf-poly1305", 32, &crypto::NewChacha8Poly1305},
    // This suite's xchacha8 is the 8-round XChaCha (the registry's name keeps 20 rounds).
    {"xchacha8-ietf-poly1305", 32, &crypto::NewXChacha8Poly1305},
    {"rabbit128-poly1305", 16, &crypto::NewRabbitPoly1305},
    {"aes-128-ccm", 16, &crypto::NewAESCCM},
    {"aes-192-ccm", 24, &crypto::NewAESCCM},
    {"aes-256-ccm", 32, &crypto::NewAESCCM},
    {"aes-128-gcm-siv", 16, &crypto::NewAESGCMSIV},
    {"aes-256-gcm-siv", 32, &crypto::NewAESGCMSIV},
    {"aegis-128l", 16, &crypto::NewAEGIS128L},
    {"aegis-256", 32, &crypto::NewAEGIS256},
    {"aez-384", 48, &crypto::NewAEZ},
    {"deoxys-ii-256-128", 32, &crypto::NewDeoxysII256},
    {"lea-128-gcm", 16, &crypto::NewLEAGCM},
    {"lea-192-gcm", 24, &crypto::NewLEAGCM},
    {"lea-256-gcm", 32, &crypto::NewLEAGCM},
};

struct StreamName {
  std::string_view name;
  std::size_t keyLen;
  Result<shadowstream::CipherPtr> (*make)(std::span<const std::byte>);
};
// The maker gets the key derived from the password and returns the finished cipher record, so no
// maker has to be kept.
const StreamName kStreamNames[] = {
    {"aes-128-ctr", 16, &shadowstream::AESCTR},  {"aes-192-ctr", 24, &shadowstream::AESCTR},
    {"aes-256-ctr", 32, &shadowstream::AESCTR},  {"aes-128-cfb", 16, &shadowstream::AESCFB},
    {"aes-192-cfb", 24, &shadowstream::AESCFB},  {"aes-256-cfb", 32, &shadowstream::AESCFB},
    {"rc4-md5", 16, &shadowstream::RC4MD5},      {"chacha20-ietf", 32, &shadowstream::Chacha20IETF},
    {"xchacha20", 32, &shadowstream::Xchacha20}, {"chacha20", 32, &shadowstream::ChaCha20},
};

struct Name2022 {
  std::string_view name;
  std::size_t keyLen;
  ss2022::Kind kind;
};
// AES-128 and AES-256 share a kind; the key length tells them apart.
const Name2022 k2022Names[] = {
    {"2022-blake3-aes-128-gcm", 16, ss2022::Kind::AESGCM},
    {"2022-blake3-aes-256-gcm", 32, ss2022::Kind::AESGCM},
    {"2022-blake3-chacha20-poly1305", 32, ss2022::Kind::ChaCha20},
    {"2022-blake3-chacha8-poly1305", 32, ss2022::Kind::ChaCha8},
    {"2022-blake3-aes-128-ccm", 16, ss2022::Kind::AESCCM},
    {"2022-blake3-aes-256-ccm", 32, ss2022::Kind::AESCCM},
};

}  // namespace

// Whole seconds, with the fraction dropped. It is both the timestamp put into 2022 headers and the
// value that replies are checked against.
std::uint64_t UnixNow() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::seconds>(clock::Now().time_since_epoch()).count());
}

// Looks in the same table as CreateMethod but needs no password, for callers that build the cipher
// themselves. An entry with a null maker counts as not found.
std::optional<AeadSpec> FindAeadMethod(std::string_view name) {
  for (const auto& e : kAeadNames)
    if (e.name == name && e.make != nullptr) return AeadSpec{e.keyLen, e.make};
  return std::nullopt;
}

std::optional<Spec2022> Find2022Method(std::string_view name) {
  for (const auto& e : k2022Names)
    if (e.name == name) return Spec2022{e.kind, e.keyLen};
  return std::nullopt;
}

// No name is in two tables, so the order of the searches does not affect the result. Once a name
// matches, its error is final and no other table is tried.
Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password) {
  // Needs no key, so the password is ignored, even an empty one.
  if (name == "none") return MethodPtr(std::make_shared<NoneMethod>());
  for (const auto& e : kAeadNames) {
    if (e.name != name) continue;
    if (password.empty()) return Unexpected(Error::New("missing password"));
    if (e.make == nullptr) return Unexpected(Errorf("method %s is not available yet", name));
    auto key = core::Kdf(password, e.keyLen);
    // A trial run whose result is thrown away: a key that the maker refuses is reported here and
    // not at the first connection.
    if (auto a = e.make(key); !a) return Unexpected(a.error());
    // The cipher record keeps the key and the maker, because each salt needs a new AEAD with its
    // own subkey.
    return MethodPtr(std::make_shared<AeadMethod>(
        std::make_shared<shadowaead::MetaCipher>(std::move(key), e.make)));
  }
  for (const auto& e : kStreamNames) {
    if (e.name != name) continue;
    if (password.empty()) return Unexpected(Error::New("missing password"));
    auto c = e.make(core::Kdf(password, e.keyLen));
    if (!c) return Unexpected(c.error());
    return MethodPtr(std::make_shared<StreamMethod>(std::move(*c)));
  }
  for (const auto& e : k2022Names) {
    if (e.name != name) continue;
    if (password.empty()) return Unexpected(Error::New("missing password"));
    // The password does not go through Kdf here. ParseKeys reads the keys from the text itself,
    // and the result can hold more than one, as `pskList` shows.
    auto keys = ss2022::ParseKeys(e.kind, e.keyLen, password);
    if (!keys) return Unexpected(keys.error());
    return MethodPtr(std::make_shared<Method2022>(std::move(*keys)));
  }
  return Unexpected(Errorf("unknown method: %s", name));
}

}  // namespace veyra::transport::shadowsocks::method
