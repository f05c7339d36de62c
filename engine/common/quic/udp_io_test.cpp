#include "engine/common/quic/udp_io.h"

#include <gtest/gtest.h>

#include "engine/common/quic/test_endpoint.h"
#include "engine/common/runtime/sync.h"

namespace veyra::quic {
namespace {

using namespace testing;

// A run of equal datagrams and a shorter last one leave in batched sends and arrive, split
// again, with their boundaries, bytes and sender.
TEST(UdpBatch, RunsKeepTheirDatagramBoundaries) {
  runtime::RunSync([]() -> Task<void> {
    auto a = co_await Bound();
    auto b = co_await Bound();
    auto sendSide = UdpBatch::For(*a);
    auto recvSide = UdpBatch::For(*b);
    EXPECT_TRUE(sendSide && recvSide);
    if (!sendSide || !recvSide) co_return;
    // 100 datagrams of 1200 bytes and one of 300: more than one call's worth.
    constexpr std::size_t kSeg = 1200, kCount = 100, kLast = 300;
    Bytes run;
    for (std::size_t i = 0; i < kCount; ++i) {
      const Bytes d = Pattern(kSeg, static_cast<std::uint8_t>(i));
      run.insert(run.end(), d.begin(), d.end());
    }
    const Bytes last = Pattern(kLast, 200);
    run.insert(run.end(), last.begin(), last.end());
    EXPECT_TRUE(co_await sendSide->Send(run, kSeg, b->LocalAddr()));
    std::vector<Bytes> got;
    while (got.size() < kCount + 1) {
      auto r = co_await recvSide->Receive(
          [&](std::span<std::uint8_t> d, const constant::Addr& from) {
            EXPECT_EQ(from->String(), a->LocalAddr()->String());
            got.emplace_back(d.begin(), d.end());
          });
      EXPECT_TRUE(r);
      if (!r) co_return;
    }
    EXPECT_EQ(got.size(), kCount + 1);
    if (got.size() != kCount + 1) co_return;
    for (std::size_t i = 0; i < kCount; ++i)
      EXPECT_EQ(got[i], Pattern(kSeg, static_cast<std::uint8_t>(i))) << i;
    EXPECT_EQ(got.back(), last);
    a->Close();
    b->Close();
  }());
}

}  // namespace
}  // namespace veyra::quic
