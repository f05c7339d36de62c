#include "engine/transport/hysteria2/udp.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "engine/common/runtime/sync.h"
#include "engine/transport/hysteria2/config.h"

namespace veyra::transport::hysteria2 {
namespace {

namespace asio = boost::asio;

// One side's datagrams go to a reassembler and then the other side's table.
class FakeTransport final : public DatagramTransport {
 public:
  explicit FakeTransport(constant::Executor ex) : ex_(std::move(ex)) {}
  constant::Executor GetExecutor() override { return ex_; }
  Task<Result<void>> SendDatagram(ByteView payload) override {
    sizes.push_back(payload.size());
    auto m = ParseUDPMessage(payload);
    if (!m) co_return Unexpected(m.error());
    if (auto whole = defrag_.Feed(std::move(*m)); whole && deliver) deliver(std::move(*whole));
    co_return Result<void>{};
  }
  std::size_t MaxDatagramPayload() const override { return 1400; }
  constant::Addr LocalAddr() const override { return nullptr; }

  std::function<void(UDPMessage)> deliver;
  std::vector<std::size_t> sizes;

 private:
  constant::Executor ex_;
  Defragger defrag_;
};

std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s)); }

TEST(Hysteria2UDP, SessionsBothWaysWithFragments) {
  runtime::RunSync([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto up = std::make_shared<FakeTransport>(ex), down = std::make_shared<FakeTransport>(ex);
    auto client = std::make_shared<UDPClientTable>(up, 1197);
    std::vector<std::shared_ptr<UDPSessionConn>> opened;
    auto server = std::make_shared<UDPServerTable>(
        down, 1197, std::chrono::seconds(60),
        [&](std::shared_ptr<UDPSessionConn> c) { opened.push_back(std::move(c)); });
    up->deliver = [&](UDPMessage m) { server->Dispatch(std::move(m)); };
    down->deliver = [&](UDPMessage m) { client->Dispatch(std::move(m)); };

    auto a = client->Open(), b = client->Open();
    EXPECT_NE(a->SessionID(), b->SessionID());
    const std::string big(3000, 'q');
    auto w = co_await a->WriteTo(B(big), constant::MakeUDPAddr(*netip::AddrPort::Parse("1.1.1.1:53")));
    EXPECT_TRUE(w && *w == big.size());
    EXPECT_EQ(up->sizes.size(), 3u);
    for (auto n : up->sizes) EXPECT_LE(n, 1197u);
    co_await b->WriteTo(B("small"), std::make_shared<constant::TextAddr>("udp", "example.com:53"));
    EXPECT_EQ(opened.size(), 2u);  // one flow per session
    if (opened.size() != 2) co_return;

    std::byte buf[4096];
    auto r = co_await opened[0]->ReadFrom(buf);
    EXPECT_TRUE(r && r->first == big.size());
    if (!r) co_return;
    EXPECT_EQ(r->second->String(), "1.1.1.1:53");
    auto r2 = co_await opened[1]->ReadFrom(buf);
    EXPECT_TRUE(r2 && r2->second->String() == "example.com:53");
    if (r2) {
      EXPECT_FALSE(r2->second->AddrPort());  // a name stays a name
    }

    // The answer comes back to the session that asked, from the address it went to.
    co_await opened[0]->WriteTo(B("answer"), r->second);
    auto back = co_await a->WaitReadFrom();
    EXPECT_TRUE(back);
    if (!back) co_return;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->data.data()), back->data.size()),
              "answer");
    EXPECT_EQ(back->from->String(), "1.1.1.1:53");
    back->release();

    // A closed session leaves the table; a read pending on it ends.
    b->Close();
    EXPECT_EQ(client->Size(), 1u);
    auto closed = co_await b->ReadFrom(buf);
    EXPECT_FALSE(closed);
    server->CloseAll();
  }());
}

TEST(Hysteria2UDP, ServerTableBoundAndIdleTimeout) {
  runtime::RunSync([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto t = std::make_shared<FakeTransport>(ex);
    std::vector<std::shared_ptr<UDPSessionConn>> opened;
    auto table = std::make_shared<UDPServerTable>(
        // Long enough that no session expires while the table fills on a busy machine.
        t, 1197, std::chrono::seconds(1),
        [&](std::shared_ptr<UDPSessionConn> c) { opened.push_back(std::move(c)); });
    for (std::uint32_t id = 0; id < kMaxUDPSessions + 6; ++id)
      table->Dispatch(UDPMessage{id, 0, 0, 1, "1.1.1.1:53", {1}});
    EXPECT_EQ(table->Size(), kMaxUDPSessions);
    EXPECT_EQ(opened.size(), kMaxUDPSessions);
    // Idle sessions close by themselves: a reader sees its first message, then the close.
    std::byte buf[16];
    auto first = co_await opened[0]->ReadFrom(buf);
    EXPECT_TRUE(first);
    auto end = co_await opened[0]->ReadFrom(buf);
    EXPECT_FALSE(end);
    // An expired id opens a fresh flow.
    opened.clear();  // the flows end with their handlers
    table->Dispatch(UDPMessage{0, 0, 0, 1, "1.1.1.1:53", {2}});
    EXPECT_EQ(opened.size(), 1u);
    table->CloseAll();
  }());
}

}  // namespace
}  // namespace veyra::transport::hysteria2
