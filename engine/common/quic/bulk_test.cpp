// Bulk transfers between two engine endpoints: 64 MiB each way over eight streams, checked
// by SHA-256, over an OS socket, over a wrapped packet connection (plain I/O) and between a
// listener and three clients dialling from one shared endpoint.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/common/net/wrapper.h"
#include "engine/common/quic/test_endpoint.h"
#include "engine/common/runtime/sync.h"

namespace veyra::quic {
namespace {

using namespace testing;

constexpr int kStreams = 8;
constexpr std::size_t kTotal = 64u << 20;  // each way
constexpr std::size_t kChunk = 64u << 10;

// The bytes a stream with `seed` carries, chunk by chunk, and their SHA-256.
struct Source {
  std::uint64_t state;
  explicit Source(std::uint64_t seed) : state(seed * 0x9e3779b97f4a7c15ull + 1) {}
  void Fill(std::span<std::uint8_t> out) {
    for (auto& b : out) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<std::uint8_t>(state);
    }
  }
};

class Sha256 {
 public:
  Sha256() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(c_); }
  void Update(std::span<const std::byte> d) { EVP_DigestUpdate(c_, d.data(), d.size()); }
  Bytes Final() {
    Bytes out(32);
    unsigned n = 0;
    EVP_DigestFinal_ex(c_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* c_;
};

Bytes Digest(std::uint64_t seed, std::size_t size) {
  Source src(seed);
  Sha256 h;
  std::vector<std::uint8_t> buf(kChunk);
  for (std::size_t done = 0; done < size; done += kChunk) {
    const std::size_t n = std::min(kChunk, size - done);
    src.Fill(std::span(buf.data(), n));
    h.Update(std::as_bytes(std::span(buf.data(), n)));
  }
  return h.Final();
}

Task<void> Send(constant::Stream& s, std::uint64_t seed, std::size_t size) {
  Source src(seed);
  std::vector<std::uint8_t> buf(kChunk);
  for (std::size_t done = 0; done < size; done += kChunk) {
    const std::size_t n = std::min(kChunk, size - done);
    src.Fill(std::span(buf.data(), n));
    auto w = co_await s.Write(std::as_bytes(std::span(buf.data(), n)));
    EXPECT_TRUE(w) << (w ? "" : w.error().Message());
    if (!w) co_return;
  }
  auto e = s.CloseWrite();
  EXPECT_TRUE(e) << (e ? "" : e.error().Message());
}

// Reads to the stream's end: the SHA-256 of what came and its size.
Task<std::pair<Bytes, std::size_t>> Receive(constant::Stream& s) {
  Sha256 h;
  std::size_t total = 0;
  std::vector<std::byte> buf(kChunk);
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(ErrEOF())) << n.error().Message();
      break;
    }
    h.Update(std::span(buf.data(), *n));
    total += *n;
  }
  co_return std::pair{h.Final(), total};
}

// The client writes `perStream` bytes on each of eight streams it opens, the server writes as
// much back on each at the same time; each side checks what it read. The first byte-pattern
// seed of a stream is told by its ID, so either side knows what the other sent.
Task<void> Exchange(std::shared_ptr<Session> cs, std::shared_ptr<Session> ss,
                    std::size_t perStream, std::uint64_t salt) {
  const Bytes up = Digest(salt, perStream), down = Digest(salt + 1000, perStream);
  auto both = [](StreamConnPtr st, std::uint64_t sendSeed, std::size_t size,
                 Bytes want) -> Task<void> {
    std::pair<Bytes, std::size_t> got;
    auto read = [](constant::Stream* s, std::pair<Bytes, std::size_t>* out) -> Task<void> {
      *out = co_await Receive(*s);
    };
    co_await Together(
        [&](int i) -> Task<void> { return i == 0 ? Send(*st, sendSeed, size) : read(st.get(), &got); },
        2);
    EXPECT_EQ(got.second, size);
    EXPECT_TRUE(got.first == want) << "SHA-256 differs";
  };
  co_await Together(
      [&](int i) -> Task<void> {
        if (i < kStreams) {
          return [](std::shared_ptr<Session> cs, std::size_t n, std::uint64_t salt, Bytes want,
                    decltype(both) both) -> Task<void> {
            auto st = co_await cs->OpenStream();
            EXPECT_TRUE(st) << (st ? "" : st.error().Message());
            if (!st) co_return;
            co_await both(std::move(*st), salt, n, std::move(want));
          }(cs, perStream, salt, down, both);
        }
        return [](std::shared_ptr<Session> ss, std::size_t n, std::uint64_t salt, Bytes want,
                  decltype(both) both) -> Task<void> {
          auto st = co_await ss->AcceptStream();
          EXPECT_TRUE(st) << (st ? "" : st.error().Message());
          if (!st) co_return;
          co_await both(std::move(*st), salt + 1000, n, std::move(want));
        }(ss, perStream, salt, up, both);
      },
      2 * kStreams);
}

Task<std::uint64_t> KeyUpdates(std::shared_ptr<Session> s) {
  co_return co_await asio::co_spawn(
      s->GetExecutor(),
      [](std::shared_ptr<Session> s) -> Task<std::uint64_t> { co_return s->Conn().KeyUpdates(); }(
          s),
      asio::use_awaitable);
}

#define NEED_CERT()                                                       \
  if (!TestCert().cred) {                                                 \
    if (std::getenv("CI")) FAIL() << "openssl cannot make a certificate"; \
    GTEST_SKIP() << "openssl cannot make a certificate";                  \
  }

// Over OS sockets (batched I/O), with a key update every 200 packets on the client (on
// loopback its packets grow to nearly 64 KiB: some 1,000 carry its 64 MiB).
TEST(Bulk, OverOsSockets) {
  NEED_CERT();
  runtime::RunSync([]() -> Task<void> {
    ConnectionConfig cfg;
    cfg.keyUpdateInterval = 200;
    auto c = co_await Connect({}, cfg, ConnectionConfig{});
    EXPECT_TRUE(c);
    if (!c) co_return;
    co_await Exchange(c->cs, c->ss, kTotal / kStreams, 1);
    EXPECT_GE(co_await KeyUpdates(c->cs), 3u);
    c->client->Close();
    c->server->Close();
  }());
}

// A packet connection the endpoint knows only by its interface: plain reads and writes.
class Plain final : public net::PacketConnWrapper {
 public:
  using PacketConnWrapper::PacketConnWrapper;
};

TEST(Bulk, OverWrappedConns) {
  NEED_CERT();
  runtime::RunSync([]() -> Task<void> {
    auto server = Endpoint::New(std::make_unique<Plain>(co_await Bound()));
    server->Listen(ConnectionConfig{}, MakeTls);
    auto cs = co_await Dial(std::make_unique<Plain>(co_await Bound()), server->LocalAddr(),
                            ConnectionConfig{}, MakeTls);
    EXPECT_TRUE(cs) << (cs ? "" : cs.error().Message());
    if (!cs) co_return;
    auto ss = co_await server->Accept();
    EXPECT_TRUE(ss);
    if (!ss) co_return;
    co_await Exchange(*cs, *ss, kTotal / kStreams, 2);
    (*cs)->Close(0, "");
    server->Close();
  }());
}

// Three connections from one client endpoint to one listener: the same addresses on both
// sides, told apart by connection ID alone.
TEST(Bulk, ThreeClientsOnASharedEndpoint) {
  NEED_CERT();
  runtime::RunSync([]() -> Task<void> {
    auto server = Endpoint::New(co_await Bound());
    server->Listen(ConnectionConfig{}, MakeTls);
    auto client = Endpoint::New(co_await Bound());
    std::vector<std::shared_ptr<Session>> cs, ss;
    for (int i = 0; i < 3; ++i) {
      auto s = client->Dial(server->LocalAddr(), ConnectionConfig{}, MakeTls);
      EXPECT_TRUE(s);
      if (!s) co_return;
      cs.push_back(*s);
    }
    for (int i = 0; i < 3; ++i) {
      auto hs = co_await cs[static_cast<std::size_t>(i)]->Handshake();
      EXPECT_TRUE(hs) << (hs ? "" : hs.error().Message());
      auto a = co_await server->Accept();
      EXPECT_TRUE(a);
      if (!hs || !a) co_return;
      // The server's side ends a moment later, with the client's Finished.
      hs = co_await (*a)->Handshake();
      EXPECT_TRUE(hs) << (hs ? "" : hs.error().Message());
      if (!hs) co_return;
      ss.push_back(*a);
    }
    // The server accepts in its own order: a connection's two sides export the same keying
    // material, and no two connections do.
    std::vector<Bytes> serverKeys;
    const Bytes label = {'b', 'u', 'l', 'k'};
    for (auto& s : ss) {
      auto k = co_await s->ExportKeyingMaterial(label, {}, 16);
      EXPECT_TRUE(k);
      if (!k) co_return;
      serverKeys.push_back(*k);
    }
    std::vector<std::shared_ptr<Session>> peers;
    for (auto& c : cs) {
      auto k = co_await c->ExportKeyingMaterial(label, {}, 16);
      EXPECT_TRUE(k);
      if (!k) co_return;
      const auto it = std::find(serverKeys.begin(), serverKeys.end(), *k);
      EXPECT_TRUE(it != serverKeys.end());
      if (it == serverKeys.end()) co_return;
      peers.push_back(ss[static_cast<std::size_t>(it - serverKeys.begin())]);
    }
    co_await Together(
        [&](int i) -> Task<void> {
          return Exchange(cs[static_cast<std::size_t>(i)], peers[static_cast<std::size_t>(i)],
                          kTotal / kStreams, 10 + static_cast<std::uint64_t>(i));
        },
        3);
    client->Close();
    server->Close();
  }());
}

}  // namespace
}  // namespace veyra::quic
