// A QUIC connection stand-in for association tests: records what is sent, refuses datagrams
// over a set limit the way the QUIC layer does.
#pragma once

#include <mutex>
#include <vector>

#include "engine/common/quic/errors.h"
#include "engine/common/runtime/runtime.h"
#include "engine/transport/tuic/v5/packet_conn.h"

namespace veyra::transport::tuic::v5::testing {

class FakeTransport final : public Transport {
 public:
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  Result<void> SendDatagram(std::span<const std::byte> payload) override {
    std::lock_guard lock(mu);
    if (limit && payload.size() > limit) return Unexpected(quic::DatagramTooLargeError(limit));
    datagrams.emplace_back(payload.begin(), payload.end());
    return {};
  }
  Task<Result<void>> SendUniStream(std::span<const std::byte> data) override {
    std::lock_guard lock(mu);
    uniStreams.emplace_back(data.begin(), data.end());
    co_return Result<void>();
  }
  constant::Addr LocalAddr() const override {
    return constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:1"));
  }

  std::mutex mu;
  std::size_t limit = 0;  // 0: no limit
  std::vector<std::vector<std::byte>> datagrams, uniStreams;
};

}  // namespace veyra::transport::tuic::v5::testing
