// The TUIC server handler of either version on a fake connection: the first byte chooses
// whether the client authenticated with `auth` (else the time-out settles it) and the relay
// size, then records of [kind][length u16 BE][bytes] go to HandleMessage or HandleUniStream.
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/transport/tuic/v5/basic_server.h"
#include "fuzz/socks_fuzz.h"

namespace veyra::fuzz {

using veyra::constant::Task;

inline boost::asio::io_context& TuicIo() {
  static boost::asio::io_context io;
  return io;
}

class TuicFakeConn final : public transport::tuic::v5::ServerConnection {
 public:
  constant::Executor GetExecutor() override { return TuicIo().get_executor(); }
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

// `opt` has the credentials `auth` passes; the callbacks and relay size are set here.
template <class Handler, class Option>
int FuzzTuicServer(const std::uint8_t* data, std::size_t size, std::shared_ptr<Option> opt,
                   std::vector<std::byte> auth) {
  if (size < 1) return 0;
  opt->MaxUdpRelayPacketSize = 1 + data[0] % 1200;
  opt->HandleTcpFn = [](constant::StreamPtr, transport::socks5::Addr, std::string) -> Task<Result<void>> {
    co_return Result<void>();
  };
  opt->HandleUdpFn = [](transport::socks5::Addr, constant::UDPPacketPtr p, std::string) -> Task<Result<void>> {
    co_await p->WriteBack(p->Data(), constant::MakeUDPAddr(*netip::AddrPort::Parse("1.2.3.4:5")));
    co_return Result<void>();
  };
  auto h = std::make_shared<Handler>(opt, std::make_shared<TuicFakeConn>(), "u");
  if (data[0] & 1) {
    RunFuzzTask(h->HandleUniStream(std::move(auth)));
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

}  // namespace veyra::fuzz
