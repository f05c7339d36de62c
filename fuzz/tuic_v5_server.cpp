// The TUIC v5 server handler on a fake connection: the first byte chooses whether the client
// authenticated (else the time-out settles it), then records of [kind][length u16 BE][bytes]
// go to HandleMessage or HandleUniStream.
#include <cstdlib>

#include "engine/transport/tuic/v5/server.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;
namespace v5 = veyra::transport::tuic::v5;
using veyra::constant::Task;

namespace {

boost::asio::io_context& Io() {
  static boost::asio::io_context io;
  return io;
}

class FakeConn final : public v5::ServerConnection {
 public:
  constant::Executor GetExecutor() override { return Io().get_executor(); }
  Result<void> SendDatagram(std::span<const std::byte>) override { return {}; }
  Task<Result<void>> SendUniStream(std::span<const std::byte>) override { co_return Result<void>(); }
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void CloseWithError(std::uint64_t, std::string) override {}
  Task<Result<std::vector<std::byte>>> Export(std::span<const std::byte>, std::span<const std::byte>,
                                        std::size_t n) override {
    co_return std::vector<std::byte>(n);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto opt = std::make_shared<v5::ServerOption>();
  opt->Users[{}] = "";
  opt->MaxUdpRelayPacketSize = 1 + data[0] % 1200;
  opt->HandleTcpFn = [](constant::StreamPtr, transport::socks5::Addr, std::string) -> Task<Result<void>> {
    co_return Result<void>();
  };
  opt->HandleUdpFn = [](transport::socks5::Addr, constant::UDPPacketPtr p, std::string) -> Task<Result<void>> {
    co_await p->WriteBack(p->Data(), constant::MakeUDPAddr(*netip::AddrPort::Parse("1.2.3.4:5")));
    co_return Result<void>();
  };
  auto h = std::make_shared<v5::ServerHandler>(opt, std::make_shared<FakeConn>(), "u");
  if (data[0] & 1) {
    std::vector<std::byte> auth(50);
    auth[0] = std::byte{5};
    RunFuzzTask(h->HandleUniStream(auth));
    if (!h->AuthOk()) std::abort();
  } else {
    h->HandleTimeout();
  }
  std::size_t off = 1;
  while (off + 3 <= size) {
    const bool uni = data[off] & 1;
    const std::size_t n = std::min<std::size_t>((data[off + 1] << 8) | data[off + 2], size - off - 3);
    off += 3;
    std::vector<std::byte> b(reinterpret_cast<const std::byte*>(data + off),
                             reinterpret_cast<const std::byte*>(data + off + n));
    off += n;
    if (uni)
      RunFuzzTask(h->HandleUniStream(std::move(b)));
    else
      RunFuzzTask(h->HandleMessage(std::move(b)));
  }
  return 0;
}
