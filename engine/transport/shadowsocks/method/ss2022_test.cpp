/*
 * Checks the codecs against fixed hex vectors, then runs whole exchanges through CreateMethod over
 * in-memory connections. FakeServer and Reply play the server, sealing with the same codecs and
 * keys as the client under test, so a mismatch shows up as a failed open or a wrong error text.
 * The exchange tests replace the clock with FixedNow and put it back at the end, which makes
 * 1700000000 the local time that timestamps are measured against.
 */
#include "engine/transport/shadowsocks/method/ss2022.h"

#include <gtest/gtest.h>

#include "engine/common/clock/clock.h"
#include "engine/common/crypto/blake3.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/utils/base64.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/shadowsocks/method/method.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::shadowsocks::method::ss2022 {
namespace {

using testing::ScriptStream;
using Buf = std::vector<std::byte>;

// Turns hex text into bytes two digits at a time. Spaces are skipped before a pair, so they may
// separate bytes but not split one: "01 0002" gives 01 00 02.
Buf H(std::string_view h) {
  Buf b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    while (h[i] == ' ') ++i;
    b.push_back(std::byte(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return b;
}
// Drops the spaces of testing::Hex so that results compare equal to the unbroken vectors below.
std::string Hex(std::span<const std::byte> b) {
  auto s = testing::Hex(b);
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}
// Counting bytes, so that a shifted or swapped field is visible in a failure: Seq(3, 0xa0) is a0
// a1 a2.
Buf Seq(std::size_t n, int from) {
  Buf b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::byte(from + int(i));
  return b;
}

// Exchange passes this key as base64 while ServerResponse seals with the raw bytes, so the two
// spellings must stay in step.
const Buf kPSK = H("00112233445566778899aabbccddeeff");
const Buf kIPSK = H("ffeeddccbbaa99887766554433221100");
// The two salts have no byte in common, so using one where the other belongs cannot pass
// unnoticed.
const Buf kReqSalt = Seq(16, 0xa0);
const Buf kRespSalt = Seq(16, 0xb0);

// Key order matters: UserKey() is the last entry, and those before it are identity keys.
Keys Aes128(std::vector<Buf> keys = {kPSK}) { return Keys{Kind::AESGCM, 16, std::move(keys)}; }

// One key with two salts must give two unrelated subkeys; the other cases cover 32-byte output and
// the identity context.
TEST(SS2022, SessionSubkeys) {
  EXPECT_EQ(Hex(DeriveKey(kSessionContext, kPSK, kReqSalt, 16)), "9fb3a235d00c684c0a9f405c32c80aab");
  EXPECT_EQ(Hex(DeriveKey(kSessionContext, kPSK, kRespSalt, 16)), "bafa8cdba9736b251e123aa139173b4d");
  EXPECT_EQ(Hex(DeriveKey(kSessionContext, Seq(32, 0), Seq(32, 0x80), 32)),
            "11289b9d205255930f83932405c2b0a38ec32be703fe33f290ff25ffeff402f9");
  EXPECT_EQ(Hex(DeriveKey(kIdentityContext, kIPSK, kReqSalt, 16)), "ede53fc8cee6e3ca317fade95542d1f2");
}

TEST(SS2022, RequestHeaderMatchesTheNote) {
  auto keys = Aes128();
  ScriptStream sink({});
  // EncodeRequestHeader does not derive the session key itself. The writer must be fresh and keyed
  // from the same salt that is passed as an argument, or the sealed parts would not match the salt
  // sent in front.
  shadowaead::Writer w(sink, *StreamAead(Kind::AESGCM, DeriveKey(kSessionContext, kPSK, kReqSalt, 16)),
                       kMaxPayload);
  auto dest = socks5::ParseAddr("example.com:80");
  auto payload = testing::Bytes("GET / HTTP/1.1\r\n\r\n");
  Buf out(200);
  auto n = EncodeRequestHeader(keys, w, out, kReqSalt, 1700000000, dest, {}, payload);
  ASSERT_TRUE(n);
  // 94 bytes in all: the salt in clear, 11 + 16 for the fixed header, and 35 + 16 for the variable
  // one, where 35 is a 15-byte address, 2 bytes of padding length and 18 of payload.
  EXPECT_EQ(Hex(std::span(out).first(*n)),
            Hex(kReqSalt) + "50eabc42eb4ae12d82d3b4e7d4aae38f733e37a5639bfdbab58808" +
                "0033308115ab860b23b9c38e638a96cff4280e07ee80804bb4d1ff32daad5ed42d4973a0a6c57f4ffb1e1b045260269198d520");
  // Neither payload nor padding: refused.
  EXPECT_FALSE(EncodeRequestHeader(keys, w, out, kReqSalt, 1, dest, {}, {}));
}

TEST(SS2022, IdentityHeaders) {
  // This hash is the plaintext of the identity blocks checked below. Testing it alone tells a
  // hashing error from an encryption error.
  Buf h(16);
  crypto::Blake3Hash(kPSK, h);
  EXPECT_EQ(Hex(h), "2ff58ddf3d00b27143e7960de70679f1");
  auto keys = Aes128({kIPSK, kPSK});
  ScriptStream sink({});
  // The stream is still sealed under the user key; the identity key matters just for the extra
  // block.
  shadowaead::Writer w(sink, *StreamAead(Kind::AESGCM, DeriveKey(kSessionContext, kPSK, kReqSalt, 16)),
                       kMaxPayload);
  Buf out(300);
  auto n = EncodeRequestHeader(keys, w, out, kReqSalt, 1700000000,
                               socks5::ParseAddr("example.com:80"), {}, testing::Bytes("x"));
  ASSERT_TRUE(n);
  // The identity block sits right behind the 16-byte salt and before the sealed fixed header.
  EXPECT_EQ(Hex(std::span(out).subspan(16, 16)), "7f71edff6c1de240ff5e3a97165383fc");

  // Two keys need two blocks: the encrypted IDs and one identity header.
  Buf sep(32);
  EncodeSeparateHeader(keys, sep, 0x0102030405060708, 0);
  // Encrypted under kIPSK, the first key of the list, so it differs from the single-key vector in
  // UDPPacketMatchesTheNote although the IDs are the same.
  EXPECT_EQ(Hex(std::span(sep).first(16)), "75f4f05b9fc3941c2697b4d55c0e24e6");
  EXPECT_EQ(Hex(std::span(sep).subspan(16)), "fe603d0d19f38b56ee52205057617a63");
}

TEST(SS2022, ResponseHeaderOpensAndIsChecked) {
  auto key = DeriveKey(kSessionContext, kPSK, kRespSalt, 16);
  auto aead = *StreamAead(Kind::AESGCM, key);
  auto sealed = H("ffe8952b1bcd07c734eb9d431fa80a01b855272bbce7a83c5f83cbdd03cdfe766e85bc8fd66df9ba8c4f6f");
  // The first chunk of a stream is sealed with the all-zero nonce.
  Buf nonce(12);
  auto n = aead->Open(nonce, sealed);
  ASSERT_TRUE(n);
  auto h = DecodeResponseHeader(std::span(sealed).first(*n), 16);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->unixTime, 1700000001u);
  EXPECT_EQ(h->firstLength, 19u);
  // The header says 1700000001, so the accepted local times run 30 seconds either way from there;
  // 31 fails on both sides and exactly 30 passes.
  EXPECT_TRUE(CheckResponse(*h, kReqSalt, 1700000000));
  EXPECT_FALSE(CheckResponse(*h, kRespSalt, 1700000000));  // a foreign echoed salt
  EXPECT_FALSE(CheckResponse(*h, kReqSalt, 1700000001 + 31));
  EXPECT_FALSE(CheckResponse(*h, kReqSalt, 1700000001 - 31));
  EXPECT_TRUE(CheckResponse(*h, kReqSalt, 1700000001 + 30));
  // 19 bytes of text, as firstLength announced, plus the 16-byte tag.
  auto body = H("b86a64c6139a4d4b1dc79bad9a44f88263790f1de00f9ccb2d62f71a9e92408230494a");
  // The counter is little-endian, so the second chunk's nonce has its 1 in the first byte.
  nonce[0] = std::byte{1};
  auto m = aead->Open(nonce, body);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(body.data()), *m), "HTTP/1.1 200 OK\r\n\r\n");
  // The right size for a 16-byte key, 1 + 8 + 16 + 2 = 27, so the size check passes and the type
  // check is what refuses it.
  Buf wrongType = H("02000000006553f101a0a1a2a3a4a5a6a7a8a9aaabacadaeaf0013");
  EXPECT_EQ(DecodeResponseHeader(wrongType, 16).error().Message(), "bad header type 2");
}

TEST(SS2022, UDPPacketMatchesTheNote) {
  auto keys = Aes128();
  Buf sep(16);
  EncodeSeparateHeader(keys, sep, 0x0102030405060708, 0);
  EXPECT_EQ(Hex(sep), "a17b863d00c60d546537f953363b43db");
  // On UDP the 8-byte session ID takes the place of the salt in the key derivation.
  EXPECT_EQ(Hex(DeriveKey(kSessionContext, kPSK, H("0102030405060708"), 16)),
            "870e229a8de43e168be938ec1a9463a2");
  Buf body(100);
  auto n = EncodeClientPacket(body, std::nullopt, 1700000000, socks5::ParseAddr("8.8.8.8:53"), {},
                              H("1234"));
  ASSERT_TRUE(n);
  // Type 0, eight bytes of time, padding length 0, the 7-byte IPv4 address and the payload: 1 + 8
  // + 2 + 7 + 2 = 20.
  EXPECT_EQ(Hex(std::span(body).first(*n)), "00000000006553f1000000010808080800351234");
  auto aead = *PacketAead(keys, H("0102030405060708"));
  // The nonce is the last 12 bytes of the plaintext separate header: the low half of the session
  // ID, then the packet ID, here 0.
  auto sealed = aead->Seal(H("050607080000000000000000"), body, *n);
  EXPECT_EQ(Hex(std::span(body).first(sealed)),
            "8dd7c254ded688d0a9f9bcf298b473c99c559e8538b1f17800cef0bd5f6b161101c1408d");
}

TEST(SS2022, ServerPacketDecoding) {
  // type 1, time, client session 0102..08, padding 2, address, payload.
  auto plain = H("01 000000006553f100 0102030405060708 0002 ffff 01 08080808 0035 6869");
  auto p = DecodeServerPacket(plain, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->clientSessionID, 0x0102030405060708u);
  EXPECT_EQ(p->addr.String(), "8.8.8.8:53");
  EXPECT_EQ(Hex(p->payload), "6869");
  // The packet is 30 bytes long and its payload 2. Cuts from 0 to 27 lose part of a field and must
  // fail; a cut at 28 would be a valid packet with an empty payload, so the loop stops before it.
  for (std::size_t cut = 0; cut < plain.size() - 2; ++cut)
    EXPECT_FALSE(DecodeServerPacket(std::span(plain).first(cut), false)) << cut;
  // The ChaCha layout: the server's session ID and packet ID lead the same body.
  auto withIDs = testing::Cat(H("1111111111111111 0000000000000005"), plain);
  auto q = DecodeServerPacket(withIDs, true);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->packetID, 5u);
}

TEST(SS2022, ReplayWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.Check(5));
  w.Update(5);
  EXPECT_FALSE(w.Check(5));
  // Older than the newest ID but unseen and inside the window, so late arrivals still pass.
  EXPECT_TRUE(w.Check(3));
  w.Update(3);
  EXPECT_FALSE(w.Check(3));
  // The jump from 5 exceeds 1024, which takes the branch that wipes the whole bitmap.
  w.Update(2000);
  EXPECT_FALSE(w.Check(5));  // fell out of the window
  // Skipped by the jump and never received, so it must count as new.
  EXPECT_TRUE(w.Check(1999));
  EXPECT_FALSE(w.Check(2000));
  w.Update(1999);
  EXPECT_FALSE(w.Check(1999));
  // The last ID of the range (a loop to it must not wrap).
  w.Update(~std::uint64_t{0} - 3);
  // Advances by three and clears the three slots on the way. The ID just below the top was not
  // received, so it must still pass afterwards.
  w.Update(~std::uint64_t{0});
  EXPECT_FALSE(w.Check(~std::uint64_t{0}));
  EXPECT_TRUE(w.Check(~std::uint64_t{0} - 1));
}

TEST(SS2022, KeysFromPasswords) {
  EXPECT_EQ(ParseKeys(Kind::AESGCM, 16, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=").error().Message(),
            "bad key length, required 16, got 32");
  // The identity key comes first and the user key last, as UserKey() expects.
  auto k = ParseKeys(Kind::AESGCM, 16, "/+7dzLuqmYh3ZlVEMyIRAA==:ABEiM0RVZneImaq7zN3u/w==");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->pskList.size(), 2u);
  EXPECT_EQ(k->UserKey(), kPSK);
  // Both parts have the required 32 bytes, so the refusal comes from the rule that identity
  // headers need AES.
  EXPECT_FALSE(ParseKeys(Kind::ChaCha20, 32,
                         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
}

// A whole exchange through the method's stream: the server side is built from the codecs here,
// and the clock is fixed so the response time can be made stale.
clock::Time FixedNow() { return clock::Time(std::chrono::seconds(1700000000)); }

// Builds a complete server stream: salt, sealed fixed header, then a two-byte chunk "ok". The
// echoed salt and the time are arguments, so a test can spoil one of them while the rest still
// opens.
Buf ServerResponse(const Buf& requestSalt, std::uint64_t t) {
  auto key = DeriveKey(kSessionContext, kPSK, kRespSalt, 16);
  ScriptStream sink({});
  shadowaead::Writer w(sink, *StreamAead(Kind::AESGCM, key), kMaxPayload);
  Buf out = kRespSalt;
  // 27 header bytes for a 16-byte salt, then room for the tag that SealNext appends in place.
  Buf fixed(1 + 8 + 16 + 2 + 16);
  fixed[0] = std::byte{1};
  for (int i = 0; i < 8; ++i) fixed[1 + i] = std::byte(t >> (56 - 8 * i));
  std::copy(requestSalt.begin(), requestSalt.end(), fixed.begin() + 9);
  // The announced length of the first chunk, big-endian 2, must match the body sealed below.
  fixed[25] = std::byte{0};
  fixed[26] = std::byte{2};
  // The header is sealed before the body so that they get nonces 0 and 1, the order in which the
  // client opens them.
  w.SealNext(fixed, 27);
  out.insert(out.end(), fixed.begin(), fixed.end());
  Buf body = {std::byte('o'), std::byte('k'), {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  w.SealNext(body, 2);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A server end that answers once it has seen the request: the response is made from the
// request's salt (optionally altered) at a chosen time.
class FakeServer final : public constant::Stream {
 public:
  FakeServer(std::uint64_t t, bool foreignSalt) : t_(t), foreign_(foreignSalt) {}
  Buf written;
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    // Built on the first read because the response needs the request's salt. The client must have
    // written at least 16 bytes by then.
    if (resp_.empty()) {
      Buf salt(written.begin(), written.begin() + 16);
      // One flipped bit in an otherwise valid response: it still opens, so the echo check alone
      // has to catch it.
      if (foreign_) salt[0] ^= std::byte{1};
      resp_ = ServerResponse(salt, t_);
    }
    if (pos_ == resp_.size()) co_return Unexpected(ErrEOF());
    // Hands out no more than the caller's buffer takes and keeps the position for the next read.
    std::size_t n = std::min(buf.size(), resp_.size() - pos_);
    std::copy_n(resp_.begin() + std::ptrdiff_t(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> d) override {
    written.insert(written.end(), d.begin(), d.end());
    co_return d.size();
  }
  void Close() override {}
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  std::uint64_t t_;
  bool foreign_;
  Buf resp_;
  std::size_t pos_ = 0;
};

// Returns the text the client read, or a message saying which step failed, so the caller compares
// a single string for success and failure alike.
std::string Exchange(std::uint64_t responseTime, bool foreignSalt) {
  auto m = *CreateMethod("2022-blake3-aes-128-gcm", "ABEiM0RVZneImaq7zN3u/w==");
  auto srv = std::make_unique<FakeServer>(responseTime, foreignSalt);
  // Ownership of the server moves into the connection; this pointer is for looking at what was
  // written while `c` is alive.
  auto* wire = srv.get();
  auto c = m->DialEarlyConn(std::move(srv), socks5::ParseAddr("example.com:80"));
  if (auto w = runtime::RunSync(c->Write(testing::Bytes("GET / HTTP/1.1\r\n\r\n"))); !w)
    return "write: " + w.error().Message();
  // The request carries the hooked time.
  Buf salt(wire->written.begin(), wire->written.begin() + 16);
  // The client picks its own salt, so the key for opening its request has to be derived from the
  // first 16 bytes on the wire.
  auto aead = *StreamAead(Kind::AESGCM, DeriveKey(kSessionContext, kPSK, salt, 16));
  // With a single key there is no identity block, so the 27 sealed bytes follow the salt directly.
  Buf fixed(wire->written.begin() + 16, wire->written.begin() + 16 + 27);
  Buf nonce(12);
  if (!aead->Open(nonce, fixed)) return "request does not open";
  std::uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | std::uint64_t(fixed[1 + i]);
  if (t != 1700000000) return "request time " + std::to_string(t);
  std::byte buf[100];
  auto n = runtime::RunSync(c->Read(buf));
  if (!n) return "read: " + n.error().Message();
  return std::string(reinterpret_cast<char*>(buf), *n);
}

TEST(SS2022, StreamUsesTheClockHookAndChecksTheResponse) {
  clock::SetNow(&FixedNow);
  // The edge of the time window, still accepted; the last case is one second beyond it on the
  // other side.
  EXPECT_EQ(Exchange(1700000000 + 30, false), "ok");
  EXPECT_EQ(Exchange(1700000000, true), "read: bad request salt in response");
  EXPECT_EQ(Exchange(1700000000 - 31, false), "read: invalid timestamp: -31 s from local time");
  // Restores the default clock so that the fixed time does not leak into later tests.
  clock::SetNow(nullptr);
}

// An in-memory packet socket: writes are kept, reads hand out queued datagrams.
class FakePacketConn final : public constant::PacketConn {
 public:
  std::vector<Buf> sent;
  std::vector<Buf> queue;
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  // Fails on purpose: the connections under test get their datagrams through WaitReadFrom, and a
  // change to that would show here.
  constant::Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(
      std::span<std::byte>) override {
    co_return Unexpected(Error::New("unused"));
  }
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    // End of file once the queue is used up, which ends the read loops of the tests.
    if (next_ == queue.size()) co_return Unexpected(ErrEOF());
    constant::WaitReadResult r;
    r.data = queue[next_++];
    co_return r;
  }
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> d,
                                              const constant::Addr&) override {
    sent.emplace_back(d.begin(), d.end());
    co_return d.size();
  }
  void Close() override {}
  constant::Addr LocalAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  constant::Chain chain_;
  std::size_t next_ = 0;
};

// The codec's own integer helpers are local to its source file, so the tests carry a pair of their
// own.
std::uint64_t U64(const std::byte* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | std::uint64_t(p[i]);
  return v;
}
void Put64(std::byte* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = std::byte(v);
}

// A server reply for the client session `csid`, as a real server seals it.
Buf Reply(const Keys& k, std::uint64_t ssid, std::uint64_t spid, std::uint64_t csid,
          std::uint64_t t, std::string_view payload) {
  // Type, time, client session ID and padding length; the last two bytes stay zero, so the address
  // follows at once.
  Buf plain(19);
  plain[0] = std::byte{1};
  Put64(plain.data() + 1, t);
  Put64(plain.data() + 9, csid);
  auto a = socks5::ParseAddr("8.8.8.8:53");
  plain.insert(plain.end(), a.Bytes().begin(), a.Bytes().end());
  auto pb = testing::Bytes(payload);
  plain.insert(plain.end(), pb.begin(), pb.end());
  if (k.AES()) {
    Buf sep(16);
    Put64(sep.data(), ssid);
    Put64(sep.data() + 8, spid);
    // The server's session ID, in plaintext, selects the subkey for the body.
    Buf sid(sep.begin(), sep.begin() + 8);
    auto aead = *PacketAead(k, sid);
    std::size_t n = plain.size();
    plain.resize(n + 16);
    // Bytes 4 to 15 of the plaintext header are the nonce, so `sep` must stay unencrypted; the
    // encrypted copy goes into `out`.
    aead->Seal(std::span(sep).subspan(4), plain, n);
    Buf out(16);
    crypto::AESBlock::New(k.UserKey())->Encrypt(std::span<const std::byte, 16>(sep.data(), 16),
                                                std::span<std::byte, 16>(out.data(), 16));
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
  }
  Buf ids(16);
  Put64(ids.data(), ssid);
  Put64(ids.data() + 8, spid);
  // The ChaCha methods have no separate header, so the IDs go inside the sealed body, in front of
  // the type byte.
  plain.insert(plain.begin(), ids.begin(), ids.end());
  Buf nonce = Seq(24, 7);
  auto aead = *PacketAead(k, {});
  std::size_t n = plain.size();
  plain.resize(n + 16);
  aead->Seal(nonce, plain, n);
  // The 24-byte nonce goes in front in clear, since the receiver needs it to open the rest.
  nonce.insert(nonce.end(), plain.begin(), plain.end());
  return nonce;
}

TEST(SS2022, PacketsBothWaysDroppingBadStaleAndReplayedReplies) {
  clock::SetNow(&FixedNow);
  for (const char* method : {"2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305",
                             "2022-blake3-chacha8-poly1305", "2022-blake3-aes-256-ccm"}) {
    SCOPED_TRACE(method);
    bool aes = std::string_view(method).find("aes") != std::string_view::npos;
    std::size_t keyLen = std::string_view(method).find("128") != std::string_view::npos ? 16 : 32;
    Buf psk = Seq(keyLen, 0x40);
    std::string pw = utils::EncodeBase64(std::string_view(reinterpret_cast<char*>(psk.data()), psk.size()));
    auto m = *CreateMethod(method, pw);
    // The test's own keys, parsed from the password the method gets, for opening client packets
    // and sealing replies.
    Keys k = *ParseKeys(std::string_view(method).find("ccm") != std::string_view::npos
                            ? Kind::AESCCM
                            : aes ? Kind::AESGCM
                                  : std::string_view(method).find("chacha8") != std::string_view::npos
                                        ? Kind::ChaCha8
                                        : Kind::ChaCha20,
                        keyLen, pw);
    auto up = std::make_unique<FakePacketConn>();
    auto* raw = up.get();
    auto pc = m->DialPacketConn(std::move(up), nullptr);
    auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("8.8.8.8:53"));
    ASSERT_TRUE(runtime::RunSync(pc->WriteTo(testing::Bytes("q1"), to)));
    ASSERT_TRUE(runtime::RunSync(pc->WriteTo(testing::Bytes("q2"), to)));
    ASSERT_EQ(raw->sent.size(), 2u);
    // The client's session ID, from its first packet.
    std::uint64_t csid = 0, pid0 = 0, pid1 = 0;
    // Reads session and packet ID back from a sent packet: from the encrypted first block for AES,
    // from the opened body for ChaCha. Results leave through references because ASSERT_TRUE needs
    // a function returning void.
    auto ids = [&](const Buf& pkt, std::uint64_t& sid, std::uint64_t& pid) {
      if (aes) {
        std::array<std::byte, 16> sep{};
        crypto::AESBlock::New(k.UserKey())->Decrypt(std::span<const std::byte, 16>(pkt.data(), 16), sep);
        sid = U64(sep.data());
        pid = U64(sep.data() + 8);
      } else {
        Buf body(pkt.begin() + 24, pkt.end());
        ASSERT_TRUE((*PacketAead(k, {}))->Open(std::span(pkt).first(24), body));
        sid = U64(body.data());
        pid = U64(body.data() + 8);
      }
    };
    ids(raw->sent[0], csid, pid0);
    std::uint64_t csid2 = 0;
    ids(raw->sent[1], csid2, pid1);
    // One connection keeps its session ID, and its packet IDs count up from 0.
    EXPECT_EQ(csid, csid2);
    EXPECT_EQ(pid0, 0u);
    EXPECT_EQ(pid1, 1u);

    // Seven datagrams, of which three may reach the reader. Each bad one has a single defect, and
    // a good one comes later, so the test also shows that a dropped packet does not end the read.
    raw->queue.push_back(Seq(60, 1));                                   // garbage
    raw->queue.push_back(Reply(k, 77, 0, csid + 1, 1700000000, "x"));   // another client's
    raw->queue.push_back(Reply(k, 77, 0, csid, 1700000000 - 31, "x"));  // stale
    raw->queue.push_back(Reply(k, 77, 0, csid, 1700000000, "a1"));
    raw->queue.push_back(Reply(k, 77, 0, csid, 1700000000, "a1"));      // replayed
    // Packet ID 0 again, but from a new server session, so it must be judged by a window of its
    // own.
    raw->queue.push_back(Reply(k, 78, 0, csid, 1700000000, "b1"));      // server restarted
    // Session 77 has to keep its window and key after 78 appears, or this late packet would be
    // lost.
    raw->queue.push_back(Reply(k, 77, 1, csid, 1700000000, "a2"));      // the old session, late
    std::vector<std::string> got;
    std::byte buf[100];
    for (;;) {
      auto r = runtime::RunSync(pc->ReadFrom(buf));
      if (!r) break;
      got.push_back(std::string(reinterpret_cast<char*>(buf), r->first) + "@" + r->second->String());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a1@8.8.8.8:53", "b1@8.8.8.8:53", "a2@8.8.8.8:53"}));
  }
  clock::SetNow(nullptr);
}

// The SIP004 and stream packet conns also drop a reply that fails to open and read on.
TEST(Methods, PacketConnDropsUndecryptableRepliesAndReadsOn) {
  for (const char* method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb", "none"}) {
    SCOPED_TRACE(method);
    auto m = *CreateMethod(method, "pw");
    // The registry calls the plain method "dummy" where CreateMethod says "none".
    auto reg = *core::PickCipher(std::string(method) == "none" ? "dummy" : method, {}, "pw");
    auto up = std::make_unique<FakePacketConn>();
    auto* raw = up.get();
    auto pc = m->DialPacketConn(std::move(up), nullptr);
    // What the server would send: the source address, then the payload, through the registry's
    // packet conn over a second fake.
    auto srvUp = std::make_unique<FakePacketConn>();
    auto* srvRaw = srvUp.get();
    auto srv = reg->PacketConn(std::move(srvUp));
    auto a = socks5::ParseAddr("9.9.9.9:53");
    Buf plain(a.Bytes().begin(), a.Bytes().end());
    plain.push_back(std::byte('r'));
    // The destination can be null because the fake ignores it; the source address already leads
    // the plaintext.
    ASSERT_TRUE(runtime::RunSync(srv->WriteTo(plain, nullptr)));
    // Without encryption these bytes would be accepted: they start 03 04, a domain name of 4
    // letters, so 8 bytes of address and 32 of payload.
    if (std::string(method) != "none") raw->queue.push_back(Seq(40, 3));  // undecryptable
    raw->queue.push_back(Buf{std::byte{9}});  // no valid address
    raw->queue.push_back(srvRaw->sent[0]);
    std::byte buf[100];
    auto r = runtime::RunSync(pc->ReadFrom(buf));
    ASSERT_TRUE(r) << r.error().Message();
    // The address in front is stripped, leaving the single payload byte.
    EXPECT_EQ(r->first, 1u);
    EXPECT_EQ(r->second->String(), "9.9.9.9:53");
  }
}

}  // namespace
}  // namespace veyra::transport::shadowsocks::method::ss2022
