/*
 * Checks the in-process inbound end to end: the error before a tunnel is installed, bytes echoed
 * through the pipe, and the metadata the tunnel receives. The installed tunnel is process-wide
 * state, so the failing call must come before New.
 */
#include "engine/listener/inner/inner.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/listener/http/test_support.h"

namespace veyra::listener::inner {
namespace {

TEST(Inner, PipeIntoTheTunnel) {
  auto before = HandleTcp("1.2.3.4:80", "");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "tcp uninitialized");

  testing::FakeTunnel tunnel;  // echoes
  New(&tunnel);
  auto c = HandleTcp("example.com:443", "PROXY");
  ASSERT_TRUE(c) << c.error().Message();
  // A failed write or read yields an empty string, which the comparison with "hi" then reports.
  auto echoed = runtime::RunSync([&]() -> constant::Task<std::string> {
    std::string_view hi = "hi";
    if (!co_await (*c)->Write(std::as_bytes(std::span(hi.data(), hi.size())))) co_return "";
    std::byte buf[2];
    auto n = co_await (*c)->Read(buf);
    co_return n ? std::string(reinterpret_cast<char*>(buf), *n) : "";
  }());
  EXPECT_EQ(echoed, "hi");
  (*c)->Close();
  ASSERT_TRUE(HandleTcp("10.0.0.1:x", ""));
  auto md = tunnel.WaitTCP(2);
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(md[0].Type, constant::Type::INNER);
  EXPECT_EQ(md[0].Process, "ravlin");
  EXPECT_EQ(md[0].Host, "example.com");
  EXPECT_EQ(md[0].DstPort, 443);
  EXPECT_EQ(md[0].SpecialProxy, "PROXY");
  EXPECT_FALSE(md[0].SourceValid());
  // An IP literal gives only the IP; a port that does not read stays 0.
  EXPECT_EQ(md[1].DstIP.String(), "10.0.0.1");
  EXPECT_EQ(md[1].Host, "");
  EXPECT_EQ(md[1].DstPort, 0);
  // The fake tunnel is a local, so the global pointer is cleared before it goes out of scope.
  New(nullptr);
}

}  // namespace
}  // namespace veyra::listener::inner
