#include "engine/component/netstack/netstack.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

namespace veyra::component::netstack {
namespace {

using constant::Task;

std::shared_ptr<Device> Make(const char* prefix) {
  auto d = Device::New({*netip::Prefix::Parse(prefix)}, 1420);
  EXPECT_TRUE(d);
  return *d;
}

Task<std::string> Exchange(Device& client, TcpListener& server, std::string to, std::string msg) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto c = co_await client.DialTCP(ex, *netip::AddrPort::Parse(to),
                                   std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!c) co_return "dial: " + c.error().Message();
  auto s = co_await server.Accept();
  if (!s) co_return "accept: " + s.error().Message();
  auto w = co_await (*c)->Write(std::as_bytes(std::span(msg)));
  if (!w) co_return "write: " + w.error().Message();
  std::string got(msg.size(), '\0');
  std::size_t n = 0;
  while (n < got.size()) {
    auto r = co_await (*s)->Read(std::as_writable_bytes(std::span(got)).subspan(n));
    if (!r) co_return "read: " + r.error().Message();
    n += *r;
  }
  // Half-close: the server reads end of stream.
  (void)(*c)->CloseWrite();
  std::array<std::byte, 8> more;
  auto eof = co_await (*s)->Read(more);
  if (eof || !eof.error().Is(ErrEOF())) co_return "no end of stream";
  co_return got;
}

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override { runner_ = std::thread([this] { io_.run(); }); }
  void TearDown() override {
    work_.reset();
    runner_.join();
  }
  template <class T>
  T Run(Task<T> t) {
    auto f = boost::asio::co_spawn(io_, std::move(t), boost::asio::use_future);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return f.get();
  }
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread runner_;
};

TEST(Netstack, NewChecksItsArguments) {
  EXPECT_FALSE(Device::New({}, 1420));
  EXPECT_FALSE(Device::New({*netip::Prefix::Parse("10.0.0.1/32"), *netip::Prefix::Parse("10.0.0.2/32")}, 1420));
  EXPECT_FALSE(Device::New({*netip::Prefix::Parse("10.0.0.1/32")}, 100));
  // Nothing works before Start, and Close then is harmless.
  auto d = Make("10.0.0.1/32");
  EXPECT_FALSE(d->ListenUDP(boost::asio::system_executor(), false));
  d->Close();
}

// Two clients with the same address, each wired to a server of its own: each stream leaves by
// its own netif and its replies reach it there. (lwIP allows one listener per address and
// port over all netifs, so the servers differ in port.)
TEST_F(StackTest, DevicesWithOneAddressStayApart) {
  // Output runs under lwIP's lock, so each hop is posted rather than fed in at once.
  // `syns` counts the connection openings (SYN without ACK) that leave by the wire.
  auto wire = [this](std::shared_ptr<Device> to, std::atomic<int>* count,
                     std::atomic<int>* syns = nullptr) {
    return [this, to, count, syns](std::span<const std::uint8_t> p) {
      if (count) ++*count;
      const std::size_t ihl = p.empty() ? 0 : (p[0] & 0x0f) * 4u;
      if (syns && p.size() > ihl + 13 && p[9] == 6 && (p[ihl + 13] & 0x12) == 0x02) ++*syns;
      boost::asio::post(io_, [to, pkt = std::vector<std::uint8_t>(p.begin(), p.end())] {
        to->Input(pkt);
      });
    };
  };
  auto c1 = Make("10.9.0.2/32"), c2 = Make("10.9.0.2/32");
  auto s1 = Make("10.9.0.1/32"), s2 = Make("10.9.0.1/32");
  std::atomic<int> out1{0}, out2{0}, syn2{0};
  c1->SetOutput(wire(s1, &out1));
  s1->SetOutput(wire(c1, nullptr));
  c2->SetOutput(wire(s2, &out2, &syn2));
  s2->SetOutput(wire(c2, nullptr));
  for (auto& d : {c1, c2, s1, s2}) ASSERT_TRUE(d->Start());
  auto l1 = s1->ListenTCP(io_.get_executor(), 7, false);
  auto l2 = s2->ListenTCP(io_.get_executor(), 8, false);
  ASSERT_TRUE(l1 && l2);
  EXPECT_EQ(Run(Exchange(*c1, **l1, "10.9.0.1:7", "one")), "one");
  EXPECT_EQ(out2.load(), 0);
  EXPECT_EQ(Run(Exchange(*c2, **l2, "10.9.0.1:8", "two")), "two");
  // c2's finished connection may still send its last segments; a dial of c1 leaving by c2's
  // netif would show as a SYN there.
  const int before = out1.load(), synBefore2 = syn2.load();
  EXPECT_GE(synBefore2, 1);  // c2's own dial
  // s2's port 8 is not reachable from c1: its SYN leaves by c1's netif only, and the dial ends
  // at its deadline (lwIP does not route a reset out of a /32 netif).
  auto ex = io_.get_executor();
  auto refused = Run([](std::shared_ptr<Device> c, boost::asio::any_io_executor ex) -> Task<std::string> {
    auto r = co_await c->DialTCP(ex, *netip::AddrPort::Parse("10.9.0.1:8"),
                                 std::chrono::steady_clock::now() + std::chrono::seconds(1));
    co_return r ? std::string("connected") : r.error().Message();
  }(c1, ex));
  EXPECT_EQ(refused, "i/o timeout");
  EXPECT_GT(out1.load(), before);
  EXPECT_EQ(syn2.load(), synBefore2);

  // A packet not addressed to a device is dropped, not forwarded or answered.
  auto other = Make("10.9.0.3/32");
  std::atomic<int> otherOut{0};
  other->SetOutput([&otherOut](std::span<const std::uint8_t>) { ++otherOut; });
  ASSERT_TRUE(other->Start());
  const std::uint8_t syn[40] = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0, 10, 9, 0, 2, 10, 9, 0, 1,
                                0x30, 0x39, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff};
  other->Input(syn);
  EXPECT_EQ(otherOut.load(), 0);
  (*l1)->Close();
  (*l2)->Close();
  for (auto& d : {c1, c2, s1, s2, other}) {
    d->Close();
    d->SetOutput(nullptr);  // the wiring holds the devices in a ring
  }
}

}  // namespace
}  // namespace veyra::component::netstack
