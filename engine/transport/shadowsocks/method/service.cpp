/*
 * Serves the receiving side of Shadowsocks: it turns an accepted stream into a plain stream plus
 * its destination, and a datagram into destination, payload and a replier for the way back.
 * NewService picks one of three services by method name: unencrypted, AEAD with a password-derived
 * key, or the 2022 form with a key given directly. Handshakes read and authenticate the request
 * before its salt is recorded against replays. Stream answers get their salt and header on the
 * first write. In the 2022 form, UDP state lives in sessions shared between the service's table
 * and the repliers it hands out.
 */
#include "engine/transport/shadowsocks/method/service.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/common/crypto/kdf.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/pool/allocator.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/shadowsocks/shadowaead/packet.h"
#include "engine/transport/shadowsocks/shadowaead/stream.h"
#include "engine/transport/uot/uot.h"

namespace veyra::transport::shadowsocks::method {

namespace {

Result<void> RandomBytes(std::span<std::byte> b) {
  // OpenSSL reports success with exactly 1. The callers here ask for at most 64 bytes, so the cast
  // to int cannot overflow.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(b.size())) != 1)
    return Unexpected(Error::New("crypto/rand: failed to read random data"));
  return {};
}

// Writes big-endian, the protocol's byte order, from the last byte backwards: 258 ends in the
// bytes 1 and 2.
void PutU64(std::byte* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = std::byte(v);
}
std::uint64_t GetU64(const std::byte* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | std::uint64_t(p[i]);
  return v;
}
std::size_t GetU16(const std::byte* p) { return (std::size_t(p[0]) << 8) | std::size_t(p[1]); }

// The explicit size keeps zero bytes, which random salts may well contain; building from a bare
// pointer would stop at the first one.
std::string Key(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// [address][payload] into `out` at `off`; the plaintext's span.
Result<std::span<std::byte>> PlainAt(std::span<std::byte> out, std::size_t off,
                                     std::size_t overhead, socks5::AddrView source,
                                     std::span<const std::byte> payload) {
  // `overhead` is room kept behind the plaintext for a tag. With a 16-byte salt in front, an IPv4
  // source (7), 100 bytes of payload and a 16-byte tag, `out` needs 139 bytes.
  if (off + source.size() + payload.size() + overhead > out.size())
    return Unexpected(veyra::ErrShortBuffer());
  // The address is written before the payload moves. The payload may already lie in `out` and
  // overlap its target, hence memmove, but it must not lie under these address bytes.
  std::memcpy(out.data() + off, source.Bytes().data(), source.size());
  if (!payload.empty())
    std::memmove(out.data() + off + source.size(), payload.data(), payload.size());
  return out.subspan(off, source.size() + payload.size());
}

// ---- none ----

class PlainReplier final : public Replier {
 public:
  explicit PlainReplier(constant::Addr client) : client_(std::move(client)) {}
  Result<std::span<std::byte>> Seal(std::span<std::byte> out, socks5::AddrView source,
                                    std::span<const std::byte> payload) override {
    return PlainAt(out, 0, 0, source, payload);
  }
  constant::Addr Client() const override { return client_; }

 private:
  constant::Addr client_;
};

Result<InPacket> SplitPlain(std::span<const std::byte> plain) {
  std::size_t alen = SocksAddrLen(plain);
  // Zero covers an empty, cut-off or unknown address. An address with nothing behind it passes and
  // gives an empty payload; the replier stays null for the caller to fill in.
  if (alen == 0) return Unexpected(Error::New("bad destination address"));
  return InPacket{socks5::AddrView(plain.first(alen)), plain.subspan(alen), nullptr};
}

class NoneService final : public Service {
 public:
  Task<Result<ServerConn>> Handshake(constant::StreamPtr c) override {
    auto dest = co_await socks5::ReadAddr0(*c);
    if (!dest) co_return Unexpected(dest.error());
    co_return ServerConn{std::move(c), std::move(*dest)};
  }
  Result<InPacket> OpenPacket(std::span<std::byte> pkt, const constant::Addr& from) override {
    auto p = SplitPlain(pkt);
    if (!p) return p;
    p->reply = std::make_shared<PlainReplier>(from);
    return p;
  }
};

// ---- AEAD ----

// The salt is as long as the key: up to 48 bytes (aez-384).
constexpr std::size_t kMaxSalt = 64;

// Recent salts, exact, in two generations of at most `size` each: when the current one fills
// it becomes the old one, so memory stays bounded and the latest salts are always held.
class SaltFilter {
 public:
  explicit SaltFilter(std::size_t size) : size_(size) {}
  // False for a salt already held.
  bool CheckAndAdd(std::span<const std::byte> salt) {
    auto k = Key(salt);
    std::lock_guard lock(mu_);
    // Both generations are searched before anything rotates. With a size of 2, A and B fill the
    // current set, C moves them to the old set, and E is the salt that drops them; until then a
    // repeat of A is refused.
    if (current_.count(k) || old_.count(k)) return false;
    if (current_.size() >= size_) {
      // The swap leaves the outgoing generation in current_, where the clear discards it.
      old_.swap(current_);
      current_.clear();
    }
    current_.insert(std::move(k));
    return true;
  }

 private:
  std::mutex mu_;
  std::size_t size_;
  std::unordered_set<std::string> current_, old_;
};

// A server stream of the AEAD form: the client's salt already read, ours sent in front of the
// first answer.
class AeadServerConn final : public net::StreamWrapper {
 public:
  // The base class is initialised first, so up_ already holds the stream when the reader is built
  // on it. Using `up` there instead would dereference a moved-from pointer.
  AeadServerConn(constant::StreamPtr up, shadowaead::CipherPtr c, crypto::AeadPtr dec)
      : net::StreamWrapper(std::move(up)),
        c_(std::move(c)),
        r_(std::make_unique<shadowaead::Reader>(*up_, std::move(dec))) {}

  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    co_return co_await r_->Read(buf);
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    // Returning here keeps an empty write from drawing a salt, so the salt leaves together with
    // real data.
    if (data.empty()) co_return 0;
    if (w_) co_return co_await w_->Write(data);
    // The sending key depends on a fresh random salt, drawn once per connection. After that w_ is
    // set, and later writes go straight to it without a second salt.
    std::array<std::byte, kMaxSalt> salt{};
    auto s = std::span(salt).first(c_->SaltSize());
    if (auto r = RandomBytes(s); !r) co_return Unexpected(r.error());
    auto enc = c_->Encrypter(s);
    if (!enc) co_return Unexpected(enc.error());
    w_ = std::make_unique<shadowaead::Writer>(*up_, std::move(*enc));
    co_return co_await w_->Write(data, s);
  }
  // A negative value stands for no descriptor: bytes moved directly on the underlying socket would
  // skip the cipher.
  int NativeHandle() override { return -1; }

 private:
  shadowaead::CipherPtr c_;
  std::unique_ptr<shadowaead::Reader> r_;
  std::unique_ptr<shadowaead::Writer> w_;
};

class AeadReplier final : public Replier {
 public:
  AeadReplier(shadowaead::CipherPtr c, constant::Addr client)
      : c_(std::move(c)), client_(std::move(client)) {}
  Result<std::span<std::byte>> Seal(std::span<std::byte> out, socks5::AddrView source,
                                    std::span<const std::byte> payload) override {
    // Leaves the salt's length free in front and 16 bytes for the tag behind, so the packet can be
    // sealed where it lies in `out`.
    auto plain = PlainAt(out, c_->SaltSize(), 16, source, payload);
    if (!plain) return plain;
    return shadowaead::Pack(out, *plain, *c_);
  }
  constant::Addr Client() const override { return client_; }

 private:
  shadowaead::CipherPtr c_;
  constant::Addr client_;
};

class AeadService final : public Service {
 public:
  AeadService(shadowaead::CipherPtr c, std::size_t filterSize)
      : c_(std::move(c)), salts_(filterSize) {}

  // Reads the client's salt in the clear, derives the receiving key from it and wraps the stream,
  // so that the destination is already read through the cipher. The wrapper owns the stream from
  // then on, and any later error return destroys both.
  Task<Result<ServerConn>> Handshake(constant::StreamPtr c) override {
    std::array<std::byte, kMaxSalt> salt{};
    auto s = std::span(salt).first(c_->SaltSize());
    if (auto r = co_await socks5::ReadFull(*c, s); !r) co_return Unexpected(r.error());
    auto dec = c_->Decrypter(s);
    if (!dec) co_return Unexpected(dec.error());
    constant::StreamPtr conn = std::make_unique<AeadServerConn>(std::move(c), c_, std::move(*dec));
    // The first chunk authenticates the salt; only then is it remembered.
    auto dest = co_await socks5::ReadAddr0(*conn);
    if (!dest) co_return Unexpected(dest.error());
    if (!salts_.CheckAndAdd(s)) co_return Unexpected(Error::New("repeated salt"));
    co_return ServerConn{std::move(conn), std::move(*dest)};
  }

  Result<InPacket> OpenPacket(std::span<std::byte> pkt, const constant::Addr& from) override {
    const std::size_t s = c_->SaltSize();
    // The plaintext goes over the packet's own bytes, just past the salt. subspan beyond the end
    // is undefined, so a packet no longer than the salt passes an empty target instead.
    auto plain =
        shadowaead::Unpack(pkt.size() > s ? pkt.subspan(s) : std::span<std::byte>(), pkt, *c_);
    if (!plain) return Unexpected(plain.error());
    auto p = SplitPlain(*plain);
    if (!p) return p;
    p->reply = std::make_shared<AeadReplier>(c_, from);
    return p;
  }

 private:
  shadowaead::CipherPtr c_;
  SaltFilter salts_;
};

// ---- 2022 ----

// Every accepted request salt for 60 s, exact; when `size` salts are held, new requests are
// refused until old ones expire (a held salt is never forgotten early).
class SaltStore {
 public:
  explicit SaltStore(std::size_t size) : size_(size) {}
  bool CheckAndAdd(std::span<const std::byte> salt, std::uint64_t now) {
    std::lock_guard lock(mu_);
    // Salts are queued in the order they were accepted, so expiry can stop at the first one still
    // held. One taken at second 1000 is kept through 1060 and dropped at 1061.
    while (!order_.empty() && order_.front().first + kKeep < now) {
      held_.erase(order_.front().second);
      order_.pop_front();
    }
    auto k = Key(salt);
    // A repeated salt and a full store both give false, so the caller reports either one as a
    // repeated salt. Expired entries are dropped first, which may free the slot needed here.
    if (held_.count(k) || held_.size() >= size_) return false;
    // Copied into the set before the queue takes the string by move; the other order would insert
    // an emptied string.
    held_.insert(k);
    order_.emplace_back(now, std::move(k));
    return true;
  }

 private:
  static constexpr std::uint64_t kKeep = 60;
  std::mutex mu_;
  std::size_t size_;
  std::unordered_set<std::string> held_;
  std::deque<std::pair<std::uint64_t, std::string>> order_;
};

// Keys, clock and options held jointly by the service, its connections and its sessions, so a
// connection or replier that outlives the service can still derive keys and read the time.
struct Shared2022 {
  ss2022::Keys keys;
  UnixClock now;
  ServiceOptions opt;
};

class Server2022Conn final : public net::StreamWrapper {
 public:
  Server2022Conn(constant::StreamPtr up, std::shared_ptr<const Shared2022> sh,
                 std::span<const std::byte> requestSalt, crypto::AeadPtr dec)
      : net::StreamWrapper(std::move(up)),
        sh_(std::move(sh)),
        requestSalt_(requestSalt.begin(), requestSalt.end()),
        r_(std::make_unique<shadowaead::Reader>(*up_, std::move(dec), ss2022::kMaxPayload)) {}

  // Fixed and variable header; the destination. The salt is checked once the fixed header
  // proved it genuine.
  Task<Result<socks5::Addr>> ReadRequest(SaltStore& salts) {
    // The fixed header is one type byte, eight of time and two giving the length of the next
    // chunk, 11 in all, followed by a 16-byte tag.
    std::array<std::byte, 11 + 16> fixed{};
    if (auto r = co_await r_->ReadSealed(fixed, 11); !r) co_return Unexpected(r.error());
    if (fixed[0] != std::byte{0})
      co_return Unexpected(Errorf("bad header type %d", int(std::uint8_t(fixed[0]))));
    const std::uint64_t now = sh_->now();
    if (auto r = ss2022::CheckTime(GetU64(fixed.data() + 1), now); !r)
      co_return Unexpected(r.error());
    const std::size_t varLen = GetU16(fixed.data() + 9);
    // Comes after the type and time checks, so a stale request takes no slot in the store.
    if (!salts.CheckAndAdd(requestSalt_, now)) co_return Unexpected(Error::New("repeated salt"));
    pool::Bytes var = pool::Get(std::int64_t(varLen + r_->Overhead()));
    if (auto r = co_await r_->ReadSealed(std::span(var.data(), varLen + r_->Overhead()), varLen);
        !r)
      co_return Unexpected(r.error());
    auto body = std::span<const std::byte>(var.data(), varLen);
    const std::size_t alen = SocksAddrLen(body);
    // The two extra bytes are the padding length, which must be inside the chunk before GetU16
    // reads it.
    if (alen == 0 || alen + 2 > varLen) co_return Unexpected(Error::New("bad request header"));
    const std::size_t pad = GetU16(body.data() + alen);
    if (pad > ss2022::kMaxPadding || alen + 2 + pad > varLen)
      co_return Unexpected(Error::New("bad request padding"));
    // Whatever follows the padding is first payload. A chunk of 100 bytes with a 7-byte address
    // and no padding gives an offset of 9 and 91 bytes of payload.
    const std::size_t off = alen + 2 + pad;
    if (pad == 0 && off == varLen)
      co_return Unexpected(Error::New("request has neither payload nor padding"));
    // Built while `body` still points into the buffer, which the next line may hand over to the
    // reader for the first calls to Read.
    socks5::Addr dest(socks5::AddrView(body.first(alen)));
    if (off < varLen) r_->SetLeftover(std::move(var), off, varLen);
    co_return dest;
  }

  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    co_return co_await r_->Read(buf);
  }

  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    if (data.empty()) co_return 0;
    if (w_) co_return co_await w_->Write(data);
    // Salt, the fixed response header and the first chunk in one write.
    const std::size_t keyLen = sh_->keys.keyLen;
    std::array<std::byte, 32> salt{};
    // The salt is as long as the key, and the array has room for keys of up to 32 bytes.
    auto s = std::span(salt).first(keyLen);
    if (auto r = RandomBytes(s); !r) co_return Unexpected(r.error());
    auto enc = ss2022::StreamAead(
        sh_->keys.kind, ss2022::DeriveKey(ss2022::kSessionContext, sh_->keys.UserKey(), s, keyLen));
    if (!enc) co_return Unexpected(enc.error());
    w_ = std::make_unique<shadowaead::Writer>(*up_, std::move(*enc), ss2022::kMaxPayload);
    const std::size_t tag = w_->Overhead();
    // Type, time, the echoed request salt and the length of the first payload chunk. With a
    // 16-byte key that is 27 bytes, so the payload starts at 16 + 27 + 16 = 59.
    const std::size_t fixedLen = 1 + 8 + keyLen + 2;
    const std::size_t head = keyLen + fixedLen + tag;
    // The first chunk is bounded by the data at hand, the protocol's chunk limit and the largest
    // pool buffer, less the header and the payload's own tag.
    const std::size_t first =
        std::min({data.size(), ss2022::kMaxPayload, pool::Allocator::kMaxSize - head - tag});
    pool::Bytes buf = pool::Get(std::int64_t(head + first + tag));
    std::byte* p = buf.data();
    std::memcpy(p, s.data(), keyLen);
    std::byte* f = p + keyLen;
    f[0] = std::byte{1};
    PutU64(f + 1, sh_->now());
    // Echoing the request's salt ties this response to the request it answers.
    std::memcpy(f + 9, requestSalt_.data(), keyLen);
    f[9 + keyLen] = std::byte(first >> 8);
    f[10 + keyLen] = std::byte(first);
    // Header and payload must be sealed in the order they go on the wire, since each seal uses the
    // next nonce of the stream and the client opens them in that order.
    w_->SealNext(std::span(f, fixedLen + tag), fixedLen);
    std::memcpy(p + head, data.data(), first);
    w_->SealNext(std::span(p + head, first + tag), first);
    // Goes to the raw stream, because the buffer is already sealed; passing it to w_ would encrypt
    // it a second time.
    if (auto r = co_await up_->Write(std::span(p, head + first + tag)); !r)
      co_return Unexpected(r.error());
    // Data beyond the first chunk continues through the same writer, and so with the nonces that
    // follow. The full size is reported once everything has been written.
    if (first < data.size()) {
      auto rest = co_await w_->Write(data.subspan(first));
      if (!rest) co_return Unexpected(rest.error());
    }
    co_return data.size();
  }
  int NativeHandle() override { return -1; }

 private:
  std::shared_ptr<const Shared2022> sh_;
  std::vector<std::byte> requestSalt_;
  std::unique_ptr<shadowaead::Reader> r_;
  std::unique_ptr<shadowaead::Writer> w_;
};

// One client session of UDP: the client's ID and replay window (read task only), and our own
// session with its packet counter and sealing state (any replying task, under the mutex).
class Session2022 final : public Replier {
 public:
  Session2022(std::shared_ptr<const Shared2022> sh, std::uint64_t clientID)
      : sh_(std::move(sh)), clientID_(clientID) {}

  Result<void> Init() {
    std::byte id[8];
    if (auto r = RandomBytes(id); !r) return r;
    serverID_ = GetU64(id);
    // The AES methods use a separate body key for each direction, one derived from the client's
    // session ID and one from ours, plus a block cipher for the packet header. The other methods
    // use the key itself, and recv_ stays null there.
    if (sh_->keys.AES()) {
      std::byte cid[8];
      PutU64(cid, clientID_);
      auto rec = ss2022::PacketAead(sh_->keys, cid);
      if (!rec) return Unexpected(rec.error());
      recv_ = std::move(*rec);
      auto snd = ss2022::PacketAead(sh_->keys, id);
      if (!snd) return Unexpected(snd.error());
      send_ = std::move(*snd);
      auto block = crypto::AESBlock::New(sh_->keys.UserKey());
      if (!block) return Unexpected(block.error());
      block_ = std::move(*block);
    } else {
      auto snd = ss2022::PacketAead(sh_->keys, {});
      if (!snd) return Unexpected(snd.error());
      send_ = std::move(*snd);
    }
    return {};
  }

  Result<std::span<std::byte>> Seal(std::span<std::byte> out, socks5::AddrView source,
                                    std::span<const std::byte> payload) override {
    std::lock_guard lock(mu_);
    const bool aes = sh_->keys.AES();
    // AES packets begin with a 16-byte encrypted header of session and packet ID. The others begin
    // with a 24-byte nonce and carry the two IDs inside the sealed body.
    const std::size_t front = aes ? 16 : 24;
    // For an IPv4 source and 100 bytes of payload, the AES body is 19 + 7 + 100 = 126 bytes and
    // the whole packet 16 + 126 + 16 = 158; the other form takes 182.
    const std::size_t bodyLen = (aes ? 0 : 16) + 1 + 8 + 8 + 2 + source.size() + payload.size();
    if (front + bodyLen + 16 > out.size()) return Unexpected(veyra::ErrShortBuffer());
    // Taken after the size check, so a buffer that is too short uses up no number, and under the
    // mutex, so two replying tasks cannot seal with the same one.
    const std::uint64_t pid = packetID_++;
    std::byte* b = out.data() + front;
    std::size_t off = 0;
    if (!aes) {
      PutU64(b, serverID_);
      PutU64(b + 8, pid);
      off = 16;
    }
    b[off] = std::byte{1};
    PutU64(b + off + 1, sh_->now());
    PutU64(b + off + 9, clientID_);
    // A padding length of zero; replies carry no padding.
    b[off + 17] = std::byte{0};
    b[off + 18] = std::byte{0};
    off += 19;
    std::memcpy(b + off, source.Bytes().data(), source.size());
    if (!payload.empty()) std::memmove(b + off + source.size(), payload.data(), payload.size());
    std::size_t n = 0;
    if (aes) {
      std::array<std::byte, 16> sep{};
      PutU64(sep.data(), serverID_);
      PutU64(sep.data() + 8, pid);
      // The nonce is the last 12 bytes of the plain header: the low half of the server's ID and
      // the packet ID. The header itself is encrypted separately afterwards, so the client has to
      // decrypt it before it can open the body.
      n = send_->Seal(std::span(sep).subspan(4), out.subspan(front), bodyLen);
      block_->Encrypt(sep, out.first<16>());
    } else {
      if (auto r = RandomBytes(out.first(24)); !r) return Unexpected(r.error());
      n = send_->Seal(out.first(24), out.subspan(front), bodyLen);
    }
    return out.first(front + n);
  }

  constant::Addr Client() const override {
    std::lock_guard lock(mu_);
    return client_;
  }
  // Called once a packet has passed its checks, so replies follow a client to its newest address
  // and a forged packet cannot redirect them.
  void Seen(const constant::Addr& from, std::uint64_t now) {
    std::lock_guard lock(mu_);
    client_ = from;
    lastSeen_ = now;
  }
  std::uint64_t LastSeen() const {
    std::lock_guard lock(mu_);
    return lastSeen_;
  }

  // Handed out without the mutex, so this and the window belong to the read task alone. Recv may
  // be called for the AES methods only, as recv_ is null for the others.
  crypto::Aead& Recv() { return *recv_; }
  ss2022::ReplayWindow& Window() { return window_; }

 private:
  std::shared_ptr<const Shared2022> sh_;
  std::uint64_t clientID_;
  crypto::AeadPtr recv_;  // AES methods: the client session's body key
  ss2022::ReplayWindow window_;
  mutable std::mutex mu_;
  std::uint64_t serverID_ = 0;
  std::uint64_t packetID_ = 0;
  crypto::AeadPtr send_;
  std::optional<crypto::AESBlock> block_;
  constant::Addr client_;
  std::uint64_t lastSeen_ = 0;
};

class Service2022 final : public Service {
 public:
  // Members are initialised in the order of their declaration, so sh_ must stay declared before
  // salts_, whose size is read through it.
  explicit Service2022(std::shared_ptr<Shared2022> sh)
      : sh_(std::move(sh)), salts_(sh_->opt.saltStoreSize) {}

  Result<void> Init() {
    // Prepares what the first step on a datagram needs: the block cipher that uncovers an AES
    // header, or the AEAD that opens a whole packet. NewService runs this before it hands the
    // service out.
    if (sh_->keys.AES()) {
      auto block = crypto::AESBlock::New(sh_->keys.UserKey());
      if (!block) return Unexpected(block.error());
      block_ = std::move(*block);
    } else {
      auto a = ss2022::PacketAead(sh_->keys, {});
      if (!a) return Unexpected(a.error());
      recv_ = std::move(*a);
    }
    return {};
  }

  Task<Result<ServerConn>> Handshake(constant::StreamPtr c) override {
    const std::size_t keyLen = sh_->keys.keyLen;
    std::array<std::byte, 32> salt{};
    auto s = std::span(salt).first(keyLen);
    if (auto r = co_await socks5::ReadFull(*c, s); !r) co_return Unexpected(r.error());
    auto dec = ss2022::StreamAead(
        sh_->keys.kind, ss2022::DeriveKey(ss2022::kSessionContext, sh_->keys.UserKey(), s, keyLen));
    if (!dec) co_return Unexpected(dec.error());
    // The connection copies the salt, which lives in this coroutine's frame, because the first
    // answer has to echo it later.
    auto conn = std::make_unique<Server2022Conn>(std::move(c), sh_, s, std::move(*dec));
    auto dest = co_await conn->ReadRequest(salts_);
    if (!dest) co_return Unexpected(dest.error());
    co_return ServerConn{std::move(conn), std::move(*dest)};
  }

  // Read task only.
  Result<InPacket> OpenPacket(std::span<std::byte> pkt, const constant::Addr& from) override {
    const bool aes = sh_->keys.AES();
    std::uint64_t sid = 0, pid = 0;
    std::shared_ptr<Session2022> session;
    std::span<std::byte> body;
    if (aes) {
      if (pkt.size() < 16 + 16) return Unexpected(Error::New("short packet"));
      std::array<std::byte, 16> sep{};
      block_->Decrypt(pkt.first<16>(), sep);
      sid = GetU64(sep.data());
      pid = GetU64(sep.data() + 8);
      // The session is needed before anything is authenticated, because the body key depends on
      // its ID. A forged ID costs a temporary session but gets no place in the table.
      auto s = Find(sid);
      if (!s) return Unexpected(s.error());
      session = std::move(*s);
      if (!session->Window().Check(pid)) return Unexpected(Error::New("replayed packet"));
      auto n = session->Recv().Open(std::span(sep).subspan(4), pkt.subspan(16));
      if (!n) return Unexpected(n.error());
      body = pkt.subspan(16, *n);
    } else {
      // Nonce, tag and the two IDs are the least such a packet can hold; the IDs are read after
      // opening, so they are authenticated already.
      if (pkt.size() < 24 + 16 + 16) return Unexpected(Error::New("short packet"));
      auto n = recv_->Open(pkt.first(24), pkt.subspan(24));
      if (!n) return Unexpected(n.error());
      body = pkt.subspan(24, *n);
      if (body.size() < 16) return Unexpected(Error::New("short packet"));
      sid = GetU64(body.data());
      pid = GetU64(body.data() + 8);
      body = body.subspan(16);
      auto s = Find(sid);
      if (!s) return Unexpected(s.error());
      session = std::move(*s);
      if (!session->Window().Check(pid)) return Unexpected(Error::New("replayed packet"));
    }
    // type, time, padding length, padding, destination, payload
    if (body.size() < 11) return Unexpected(Error::New("packet too short"));
    if (body[0] != std::byte{0})
      return Unexpected(Errorf("bad header type %d", int(std::uint8_t(body[0]))));
    const std::uint64_t now = sh_->now();
    if (auto r = ss2022::CheckTime(GetU64(body.data() + 1), now); !r) return Unexpected(r.error());
    const std::size_t pad = GetU16(body.data() + 9);
    if (11 + pad > body.size()) return Unexpected(Error::New("packet too short"));
    auto rest = body.subspan(11 + pad);
    auto p = SplitPlain(rest);
    if (!p) return p;
    // The packet ID is marked as used after decryption, time and address have all been accepted,
    // so a rejected packet cannot push the window past genuine ones.
    session->Window().Update(pid);
    session->Seen(from, now);
    Keep(sid, session, now);
    // Moved last, since Keep still needs the pointer. The replier shares ownership, so a reply can
    // be sent even after the table has dropped the session.
    p->reply = std::move(session);
    return p;
  }

 private:
  // The session of a client ID; a new one is made (not yet kept) for an unknown ID.
  Result<std::shared_ptr<Session2022>> Find(std::uint64_t sid) {
    {
      // The lock covers the lookup alone; key setup for a new session runs outside it, so
      // replacing this scope with a longer one would hold up other users of the table.
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(sid); it != sessions_.end()) return it->second;
    }
    auto s = std::make_shared<Session2022>(sh_, sid);
    if (auto r = s->Init(); !r) return Unexpected(r.error());
    return s;
  }

  // Keeps an authenticated session; expired ones go first, and a full table takes no new one
  // (its datagram is still served).
  void Keep(std::uint64_t sid, const std::shared_ptr<Session2022>& s, std::uint64_t now) {
    std::lock_guard lock(mu_);
    // A known session returns at once, so sweeps happen when a new ID arrives: if the table is
    // full, or 30 seconds or more after the last sweep.
    if (sessions_.count(sid)) return;
    if (sessions_.size() >= sh_->opt.maxSessions || now >= lastSweep_ + 30) {
      lastSweep_ = now;
      // LastSeen takes the session's mutex while the table's is held, so session code must not
      // take the table's lock in return. Erasing yields the next iterator, which keeps the loop
      // valid.
      for (auto it = sessions_.begin(); it != sessions_.end();)
        it = it->second->LastSeen() + sh_->opt.sessionTimeout < now ? sessions_.erase(it) : ++it;
    }
    if (sessions_.size() < sh_->opt.maxSessions) sessions_.emplace(sid, s);
  }

  std::shared_ptr<Shared2022> sh_;
  SaltStore salts_;
  std::optional<crypto::AESBlock> block_;
  crypto::AeadPtr recv_;  // ChaCha methods: the key's own AEAD
  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Session2022>> sessions_;
  std::uint64_t lastSweep_ = 0;
};

// A name listed here or below must also be known to the matching Find function, or NewService
// still reports it as unknown.
constexpr std::string_view k2022ServiceNames[] = {
    "2022-blake3-aes-128-gcm",      "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm",
};
constexpr std::string_view kAeadServiceNames[] = {
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305",
    "xchacha8-ietf-poly1305",
    "rabbit128-poly1305",
    "aes-128-ccm",
    "aes-192-ccm",
    "aes-256-ccm",
    "aes-128-gcm-siv",
    "aes-256-gcm-siv",
    "aegis-128l",
    "aegis-256",
    "aez-384",
    "deoxys-ii-256-128",
    "lea-128-gcm",
    "lea-192-gcm",
    "lea-256-gcm",
};

}  // namespace

// Gives the full length of the leading address, port included, or 0 if it is incomplete or of
// unknown type. IPv4 takes 1 + 4 + 2 bytes, IPv6 1 + 16 + 2, and a domain 1 + 1 + its length + 2,
// so "example.com" takes 15.
std::size_t SocksAddrLen(std::span<const std::byte> p) {
  if (p.empty()) return 0;
  std::size_t n = 0;
  switch (std::uint8_t(p[0])) {
    case socks5::kAtypIPv4:
      n = 7;
      break;
    case socks5::kAtypIPv6:
      n = 19;
      break;
    case socks5::kAtypDomainName:
      if (p.size() < 2) return 0;
      n = 4 + std::size_t(p[1]);
      break;
    default:
      return 0;
  }
  return n <= p.size() ? n : 0;
}

std::optional<ServiceKind> ServiceKindOf(std::string_view name) {
  if (name == "none") return ServiceKind::None;
  for (auto n : kAeadServiceNames)
    if (n == name) return ServiceKind::AEAD;
  for (auto n : k2022ServiceNames)
    if (n == name) return ServiceKind::S2022;
  return std::nullopt;
}

Result<ServicePtr> NewService(std::string_view name, std::string_view password,
                              ServiceOptions options) {
  if (!options.now) options.now = UnixNow;
  auto kind = ServiceKindOf(name);
  if (!kind) return Unexpected(Errorf("unknown method: %s", name));
  if (*kind == ServiceKind::None) return ServicePtr(std::make_shared<NoneService>());
  if (password.empty()) return Unexpected(Error::New("missing password"));
  if (*kind == ServiceKind::AEAD) {
    auto tmpl = FindAeadMethod(name);
    if (!tmpl) return Unexpected(Errorf("unknown method: %s", name));
    auto key = core::Kdf(password, tmpl->keyLen);
    // Builds one cipher just to test the key, so a key the method refuses fails here and not at
    // the first connection.
    if (auto a = tmpl->make(key); !a) return Unexpected(a.error());
    return ServicePtr(std::make_shared<AeadService>(
        std::make_shared<shadowaead::MetaCipher>(std::move(key), tmpl->make),
        options.saltFilterSize));
  }
  auto tmpl = Find2022Method(name);
  if (!tmpl) return Unexpected(Errorf("unknown method: %s", name));
  auto keys = ss2022::ParseKeys(tmpl->kind, tmpl->keyLen, password);
  if (!keys) return Unexpected(keys.error());
  // UserKey is used for streams and packets alike, so a list of several keys is refused here.
  if (keys->pskList.size() != 1) return Unexpected(Error::New("a 2022 server takes one key"));
  auto sh = std::make_shared<Shared2022>(Shared2022{std::move(*keys), options.now, options});
  auto svc = std::make_shared<Service2022>(std::move(sh));
  if (auto r = svc->Init(); !r) return Unexpected(r.error());
  return ServicePtr(std::move(svc));
}

}  // namespace veyra::transport::shadowsocks::method
