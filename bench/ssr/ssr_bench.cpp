// ShadowsocksR codecs on in-memory streams: the xorshift generator, auth_sha1_v4 framing and
// its decoder, and tls1.2_ticket_auth records both ways, in bytes per second of plain data.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>

#include "engine/transport/ssr/obfs/tls12_ticket.h"
#include "engine/transport/ssr/protocol/protocol.h"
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
