// ShadowsocksR codecs on in-memory streams: the xorshift generator, auth_sha1_v4 framing and
// its decoder, tls1.2_ticket_auth records both ways, and the framing of every protocol side by
// side (encode, and decode where a looped server stream can stand for the peer), in bytes per
// second of plain data.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>

#include "engine/common/crypto/stream.h"
#include "engine/common/utils/base64.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/ssr/obfs/tls12_ticket.h"
#include "engine/transport/ssr/protocol/auth_aes128.h"
#include "engine/transport/ssr/protocol/auth_chain.h"
#include "engine/transport/ssr/protocol/protocol.h"
#include "engine/transport/ssr/tools/test_source.h"
#include "engine/transport/ssr/tools/tools.h"

namespace {

using namespace veyra;
namespace ssr = transport::ssr;
using Buf = std::vector<std::byte>;

boost::asio::io_context& Io() {
  static boost::asio::io_context io;
  return io;
}

template <class T>
constant::Task<void> Store(constant::Task<T> t, T* out) {
  *out = co_await std::move(t);
}
template <class T>
T Run(constant::Task<T> t) {
  T out{};
  boost::asio::co_spawn(Io(), Store(std::move(t), &out), boost::asio::detached);
  Io().restart();
  Io().run();
  return out;
}

// Reads hand out `prefix` once, then `loop` over and over; writes are counted and dropped.
class LoopStream final : public constant::Stream {
 public:
  LoopStream(Buf prefix, Buf loop) : prefix_(std::move(prefix)), loop_(std::move(loop)) {}
  constant::Executor GetExecutor() override { return Io().get_executor(); }
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> b) override {
    const Buf& src = pos_ < prefix_.size() ? prefix_ : loop_;
    std::size_t at = pos_ < prefix_.size() ? pos_ : (pos_ - prefix_.size()) % loop_.size();
    std::size_t n = std::min(b.size(), src.size() - at);
    std::memcpy(b.data(), src.data() + at, n);
    pos_ += n;
    co_return n;
  }
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> d) override {
    written += d.size();
    co_return d.size();
  }
  void Close() override {}
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}
  std::size_t written = 0;

 private:
  Buf prefix_, loop_;
  std::size_t pos_ = 0;
};

void BM_XorShift128Plus(benchmark::State& st) {
  ssr::tools::XorShift128Plus g;
  g.InitFromBinAndLength(Buf(16, std::byte{3}), 100);
  for (auto _ : st) benchmark::DoNotOptimize(g.Next());
}
BENCHMARK(BM_XorShift128Plus);

ssr::protocol::ProtocolPtr AuthSHA1V4() {
  ssr::protocol::Base b;
  b.Key = Buf(16, std::byte{1});
  return *ssr::protocol::PickProtocol("auth_sha1_v4", b);
}

void BM_AuthSHA1V4Encode(benchmark::State& st) {
  auto conn = AuthSHA1V4()->StreamConn(std::make_unique<LoopStream>(Buf{}, Buf(1)), {});
  Buf data(st.range(0), std::byte{5});
  for (auto _ : st) Run(conn->Write(data));
  st.SetBytesProcessed(std::int64_t(st.iterations()) * st.range(0));
}
BENCHMARK(BM_AuthSHA1V4Encode)->Arg(1400)->Arg(16384);

void BM_AuthSHA1V4Decode(benchmark::State& st) {
  // A loop of server frames of 8,100 data bytes, as a sender of bulk data makes them.
  Buf frames;
  Buf d(8100, std::byte{6});
  Buf f;
  ssr::tools::PutBE16(f, std::uint16_t(d.size() + 9));
  ssr::tools::PutLE16(f, std::uint16_t(ssr::tools::CRC32(f) & 0xFFFF));
  f.push_back(std::byte{1});
  f.insert(f.end(), d.begin(), d.end());
  ssr::tools::PutLE32(f, ssr::tools::Adler32(f));
  for (int i = 0; i < 8; ++i) frames.insert(frames.end(), f.begin(), f.end());
  auto conn = AuthSHA1V4()->StreamConn(std::make_unique<LoopStream>(Buf{}, frames), {});
  Buf buf(16384);
  std::int64_t bytes = 0;
  for (auto _ : st) bytes += std::int64_t(Run(conn->Read(buf)).value_or(0));
  st.SetBytesProcessed(bytes);
}
BENCHMARK(BM_AuthSHA1V4Decode);

// Protocol framing of 16 KiB writes, one connection per protocol.
void BM_ProtocolEncode(benchmark::State& st, const char* name) {
  ssr::protocol::Base b;
  b.Key = Buf(32, std::byte{1});
  auto p = ssr::protocol::PickProtocol(name, b);
  auto conn = (*p)->StreamConn(std::make_unique<LoopStream>(Buf{}, Buf(1)), Buf(16, std::byte{2}));
  Buf data(16384, std::byte{5});
  for (auto _ : st) Run(conn->Write(data));
  st.SetBytesProcessed(std::int64_t(st.iterations()) * 16384);
}
BENCHMARK_CAPTURE(BM_ProtocolEncode, origin, "origin");
BENCHMARK_CAPTURE(BM_ProtocolEncode, auth_sha1_v4, "auth_sha1_v4");
BENCHMARK_CAPTURE(BM_ProtocolEncode, auth_aes128_sha1, "auth_aes128_sha1");
BENCHMARK_CAPTURE(BM_ProtocolEncode, auth_chain_a, "auth_chain_a");
BENCHMARK_CAPTURE(BM_ProtocolEncode, auth_chain_b, "auth_chain_b");

// auth_aes128_sha1 decoding: a client connection's own data frames have the server's layout,
// and frame numbers restart with each looped run of the stream as a fresh connection's would.
void BM_AuthAES128Decode(benchmark::State& st) {
  ssr::protocol::Base b;
  b.Key = Buf(32, std::byte{1});
  auto p = std::dynamic_pointer_cast<const ssr::protocol::AuthAES128>(
      *ssr::protocol::PickProtocol("auth_aes128_sha1", b));
  auto enc = p->NewConnection({});
  pool::Buffer out;
  (void)enc->Encode(out, {});
  Buf data(40000, std::byte{6});  // F > 32 KiB: unpadded frames of 8100 bytes
  (void)enc->Encode(out, data);
  Buf frames(out.Bytes().begin(), out.Bytes().end());
  std::int64_t bytes = 0;
  Buf buf(16384);
  for (auto _ : st) {
    st.PauseTiming();
    auto conn = p->StreamConn(std::make_unique<LoopStream>(frames, Buf(1)), {});
    st.ResumeTiming();
    for (std::size_t got = 0; got < data.size();) {
      auto n = Run(conn->Read(buf));
      if (!n) break;
      got += *n;
    }
    bytes += std::int64_t(data.size());
  }
  st.SetBytesProcessed(bytes);
}
BENCHMARK(BM_AuthAES128Decode);

// auth_chain decoding: with the chance source pinned every connection sends the same head, so
// one stream of server frames (2,800 data bytes each, as the server's sender makes them) built
// for it serves a fresh connection per iteration.
void BM_AuthChainDecode(benchmark::State& st, const char* name) {
  namespace p = ssr::protocol;
  p::Base b;
  b.Key = Buf(32, std::byte{1});
  // A fresh proxy each time: its identifiers and the pinned source start over.
  auto make = [&] {
    p::Base c = b;
    c.Rand = std::make_shared<ssr::tools::PinnedSource>();
    return std::dynamic_pointer_cast<const p::AuthChain>(*p::PickProtocol(name, c));
  };
  auto proxy = make();
  const Buf iv(16, std::byte{2});
  auto probe = proxy->NewConnection(iv);
  pool::Buffer head;
  (void)probe->Encode(head, Buf(7, std::byte{1}));
  // The server's side: its hash chain and RC4 stream from the head.
  Buf macKey = iv;
  macKey.insert(macKey.end(), b.Key.begin(), b.Key.end());
  auto clientHash = ssr::tools::HmacMD5(macKey, head.Bytes().first(4));
  auto b64 = [](std::span<const std::byte> x) {
    return utils::EncodeBase64(std::string(reinterpret_cast<const char*>(x.data()), x.size()));
  };
  auto rc4 = crypto::NewRC4(transport::shadowsocks::core::Kdf(b64(b.Key) + b64(clientHash), 16));
  p::AuthChain::Hash h{};
  auto first = ssr::tools::HmacMD5(b.Key, head.Bytes().subspan(12, 20));
  std::copy(first.begin(), first.begin() + 16, h.begin());
  Buf frames;
  const std::size_t kFrames = 64, kData = 2800;
  for (std::size_t i = 0; i < kFrames; ++i) {
    Buf data(kData, std::byte{6});
    rc4->XorKeyStream(data);
    ssr::tools::XorShift128Plus g;
    const std::size_t r = probe->RandLength(kData, h, g);
    Buf f;
    ssr::tools::PutLE16(f, std::uint16_t(kData ^ ssr::tools::LE16(&h[14])));
    f.insert(f.end(), data.begin(), data.end());
    f.resize(f.size() + r);
    Buf key = b.Key;
    ssr::tools::PutLE32(key, std::uint32_t(i + 1));
    auto m = ssr::tools::HmacMD5(key, f);
    std::copy(m.begin(), m.begin() + 16, h.begin());
    f.insert(f.end(), m.begin(), m.begin() + 2);
    frames.insert(frames.end(), f.begin(), f.end());
  }
  const std::size_t want = kFrames * kData - 2;
  Buf buf(16384);
  std::int64_t bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto conn = make()->StreamConn(std::make_unique<LoopStream>(frames, Buf(1)), iv);
    Run(conn->Write(Buf(7, std::byte{1})));
    st.ResumeTiming();
    std::size_t got = 0;
    while (got < want) {
      auto n = Run(conn->Read(buf));
      if (!n) {
        st.SkipWithError(n.error().Message().c_str());
        return;
      }
      got += *n;
    }
    bytes += std::int64_t(got);
  }
  st.SetBytesProcessed(bytes);
}
BENCHMARK_CAPTURE(BM_AuthChainDecode, auth_chain_a, "auth_chain_a");
BENCHMARK_CAPTURE(BM_AuthChainDecode, auth_chain_b, "auth_chain_b");

// A tls1.2_ticket_auth conn past its handshake, reading a loop of 4,096-byte records.
struct TlsConn {
  constant::StreamPtr conn;
  TlsConn() {
    ssr::obfs::Base b;
    b.Key = Buf(16, std::byte{1});
    auto plugin = std::make_shared<ssr::obfs::Tls12Ticket>(b);
    Buf flight = {std::byte{0x16}, std::byte{0x03}, std::byte{0x03}, std::byte{0}, std::byte{95}};
    flight.resize(100, std::byte{2});
    auto a = plugin->Hmac(std::span(flight).subspan(11, 22));
    std::copy(a.begin(), a.end(), flight.begin() + 33);
    auto m = plugin->Hmac(std::span(flight).first(90));
    std::copy(m.begin(), m.end(), flight.begin() + 90);
    Buf rec = {std::byte{0x17}, std::byte{0x03}, std::byte{0x03}, std::byte{0x10}, std::byte{0x00}};
    rec.resize(5 + 4096, std::byte{8});
    conn = plugin->StreamConn(std::make_unique<LoopStream>(flight, rec));
    std::byte x[1] = {};
    Run(conn->Write(x));
    Buf buf(16);
    Run(conn->Read(buf));
  }
};

void BM_Tls12TicketWrite(benchmark::State& st) {
  TlsConn t;
  Buf data(st.range(0), std::byte{5});
  for (auto _ : st) Run(t.conn->Write(data));
  st.SetBytesProcessed(std::int64_t(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Tls12TicketWrite)->Arg(1400)->Arg(16384);

void BM_Tls12TicketRead(benchmark::State& st) {
  TlsConn t;
  Buf buf(16384);
  std::int64_t bytes = 0;
  for (auto _ : st) bytes += std::int64_t(Run(t.conn->Read(buf)).value_or(0));
  st.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Tls12TicketRead);

}  // namespace
