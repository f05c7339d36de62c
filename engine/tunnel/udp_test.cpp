#include "engine/tunnel/udp.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <csignal>
#include <set>
#include <thread>

#include "engine/common/dnsmsg/msg.h"
#include "engine/common/net/packet_batch.h"
#include "engine/common/net/signal.h"
#include "engine/common/pool/allocator.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/resolver/plain.h"
#include "engine/log/log.h"
#include "engine/rules/parser.h"
#include "engine/tunnel/nat/table.h"
#include "engine/tunnel/statistic/manager.h"
#include "engine/tunnel/testing_proxy.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/dnsmasq.h"

namespace veyra::tunnel {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using testing::FakeProxy;
using namespace std::chrono_literals;

netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }
netip::AddrPort AP(std::string_view s) { return *netip::AddrPort::Parse(s); }

// Every datagram handed to the road must be dropped exactly once.
std::atomic<int> created{0}, dropped{0}, doubleDrops{0};

// Replies the road wrote back, with the source it gave them.
struct Replies {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;  // data, source text

  void Add(std::string data, std::string from) {
    {
      std::lock_guard lock(mu);
      got.emplace_back(std::move(data), std::move(from));
    }
    cv.notify_all();
  }
  bool WaitCount(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
  }
};

// Holds batch write-backs until the test opens it, and notes the size of each batch.
struct ReplyGate {
  std::mutex mu;
  bool open = false;
  std::vector<std::size_t> batches;

  std::vector<std::size_t> Batches() {
    std::lock_guard lock(mu);
    return batches;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
  }
};

// A datagram whose bytes sit in a pool block; a reply goes to the client through `out`. With a
// gate, replies go back in batches, each once the gate is open.
class TestPacket final : public constant::UDPPacket {
 public:
  TestPacket(std::span<const std::byte> data, udp::endpoint client, udp::socket* out,
             std::shared_ptr<Replies> replies, std::shared_ptr<ReplyGate> gate = nullptr)
      : buf_(pool::Get(static_cast<std::int64_t>(data.size()))),
        client_(client),
        out_(out),
        replies_(std::move(replies)),
        gate_(std::move(gate)) {
    std::copy(data.begin(), data.end(), buf_.begin());
    ++created;
  }
  std::span<const std::byte> Data() const override { return buf_.Span(); }
  void Drop() override {
    if (droppedOnce_.exchange(true)) {
      ++doubleDrops;
      return;
    }
    pool::Put(std::move(buf_));
    ++dropped;
  }
  constant::Addr LocalAddr() const override {
    return constant::MakeUDPAddr(
        netip::AddrPort(*netip::Addr::Parse(client_.address().to_string()), client_.port()));
  }
  constant::Task<Result<std::size_t>> WriteBack(std::span<const std::byte> b,
                                                const constant::Addr& from) override {
    if (out_) {
      boost::system::error_code ec;
      out_->send_to(asio::buffer(b.data(), b.size()), client_, 0, ec);
      if (ec) co_return Unexpected(Error::FromCode(ec));
    }
    replies_->Add(std::string(reinterpret_cast<const char*>(b.data()), b.size()),
                  from ? from->String() : "");
    co_return b.size();
  }
  constant::Task<Result<void>> WriteBackBatch(
      std::span<const constant::WriteBackDatagram> batch) override {
    if (!gate_) co_return co_await UDPPacket::WriteBackBatch(batch);
    {
      std::lock_guard lock(gate_->mu);
      gate_->batches.push_back(batch.size());
    }
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(gate_->mu);
        if (gate_->open) break;
      }
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    for (const auto& d : batch) (void)co_await WriteBack(d.data, *d.from);
    co_return Result<void>{};
  }

 private:
  pool::Bytes buf_;
  udp::endpoint client_;
  udp::socket* out_;
  std::shared_ptr<Replies> replies_;
  std::shared_ptr<ReplyGate> gate_;
  std::atomic<bool> droppedOnce_{false};
};

constant::MetadataPtr Record(const udp::endpoint& client, netip::AddrPort dst) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Type = constant::Type::SOCKS5;
  m->SrcIP = IP(client.address().to_string());
  m->SrcPort = client.port();
  m->DstIP = dst.addr();
  m->DstPort = dst.port();
  return m;
}

// A UDP echo on 127.0.0.1, served by a thread of its own.
class Echo {
 public:
  Echo() : s_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    timeval tv{0, 50000};  // wakes to look at stop_
    setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Plain calls: Asio's blocking receive would wait again past the timeout.
    th_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(s_.native_handle(), buf, sizeof buf, 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0)
          ::sendto(s_.native_handle(), buf, static_cast<std::size_t>(n), 0,
                   reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    th_.join();
  }
  netip::AddrPort Addr() const {
    return AP("127.0.0.1:" + std::to_string(s_.local_endpoint().port()));
  }

 private:
  asio::io_context io_;
  udp::socket s_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Polls `pred` until it holds or 5 s pass (for effects that have no event to await).
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The trackers of flows from `srcPort`.
int FlowsFrom(std::uint16_t srcPort) {
  int n = 0;
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
    if (t->Info().Metadata && t->Info().Metadata->SrcPort == srcPort) ++n;
    return true;
  });
  return n;
}

class UDPRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput([](std::string_view) {});
    OnRunning();
    SetMode(TunnelMode::Direct);
    SetRetrySleeper(
        [](const context::Context& ctx, std::chrono::nanoseconds) -> asio::awaitable<Error> {
          co_return ctx.Err();
        });
    SetUDPIdleTimeout(300ms);
    direct_ = std::make_shared<FakeProxy>("DIRECT");
    UpdateProxies({{"DIRECT", direct_}}, {});
    UpdateRules({}, {}, {});
    created = dropped = doubleDrops = 0;
    testing::outstandingReplies = 0;
  }
  void TearDown() override {
    // Every flow is gone by now: the pool blocks of all datagrams and replies are back.
    EXPECT_TRUE(Eventually([] { return created == dropped; }))
        << created << " datagrams, " << dropped << " dropped";
    EXPECT_EQ(doubleDrops, 0);
    EXPECT_TRUE(Eventually([] { return testing::outstandingReplies == 0; }));
    SetUDPIdleTimeout(0ns);
    SetRetrySleeper({});
    UpdateProxies({}, {});
    UpdateRules({}, {}, {});
    SetMode(TunnelMode::Rule);
    OnSuspend();
    log::SetOutput(nullptr);
  }
  // Sends one datagram from `client` to `dst` through the road.
  void Send(const udp::endpoint& client, netip::AddrPort dst, std::string_view data,
            udp::socket* out = nullptr, std::shared_ptr<ReplyGate> gate = nullptr) {
    DefaultTunnel()->HandleUDPPacket(
        std::make_unique<TestPacket>(std::as_bytes(std::span(data)), client, out, replies_,
                                     std::move(gate)),
        Record(client, dst));
  }

  std::shared_ptr<FakeProxy> direct_;
  std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
};

TEST(UDPWorkers, AtLeastFourQueues) {
  struct Case {
    unsigned processors;
    std::size_t queues;
  } cases[] = {{0, 4}, {1, 4}, {2, 4}, {4, 4}, {8, 8}, {16, 16}};
  for (auto c : cases) EXPECT_EQ(UDPWorkerCount(c.processors), c.queues) << c.processors;
}

TEST(UDPReplySource, Rewriting) {
  auto flowDst = AP("93.184.216.34:53");
  std::optional<netip::Addr> fake = IP("198.18.0.7");
  struct Case {
    const char* what;
    constant::Addr from;
    std::optional<netip::Addr> fakeSrc;
    std::string want;
  } cases[] = {
      {"own source kept", constant::MakeUDPAddr(AP("1.2.3.4:53")), std::nullopt, "1.2.3.4:53"},
      {"mapped source unmapped", constant::MakeUDPAddr(AP("[::ffff:1.2.3.4]:53")), std::nullopt,
       "1.2.3.4:53"},
      {"IPv6 source kept", constant::MakeUDPAddr(AP("[2001:db8::1]:53")), fake, "[2001:db8::1]:53"},
      {"another kind: flow destination",
       std::make_shared<constant::TextAddr>("tcp", "example.com:53"), fake, "93.184.216.34:53"},
      {"no source: flow destination", nullptr, std::nullopt, "93.184.216.34:53"},
      {"empty UDP source: flow destination", constant::MakeUDPAddr(netip::AddrPort()), std::nullopt,
       "93.184.216.34:53"},
      {"real address of a fake destination: fake",
       constant::MakeUDPAddr(AP("[::ffff:93.184.216.34]:53")), fake, "198.18.0.7:53"},
      {"another address with a fake destination: own", constant::MakeUDPAddr(AP("8.8.8.8:53")),
       fake, "8.8.8.8:53"},
      {"the port of the reply stays", constant::MakeUDPAddr(AP("93.184.216.34:5353")), fake,
       "198.18.0.7:5353"},
  };
  log::SetOutput([](std::string_view) {});
  for (auto& c : cases) {
    auto got = ReplySource(c.from, flowDst, c.fakeSrc);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->Network(), "udp") << c.what;
    EXPECT_EQ(got->String(), c.want) << c.what;
  }
  log::SetOutput(nullptr);
}

TEST_F(UDPRoadTest, SendQueueHoldsAtMost128AndCloseDropsTheRest) {
  auto s = NewPacketSender();
  udp::endpoint client(asio::ip::make_address("127.0.0.1"), 4000);
  auto m = Record(client, AP("127.0.0.1:9"));
  std::byte b[1] = {std::byte{1}};
  for (int i = 0; i < 200; ++i)
    s->Send(
        constant::NewPacketAdapter(std::make_unique<TestPacket>(b, client, nullptr, replies_), m));
  EXPECT_EQ(dropped, 200 - static_cast<int>(kUDPSendQueueSize));
  s->Close();
  EXPECT_EQ(dropped, 200);
  s->Send(
      constant::NewPacketAdapter(std::make_unique<TestPacket>(b, client, nullptr, replies_), m));
  EXPECT_EQ(dropped, 201);  // a closed flow takes nothing
}

TEST_F(UDPRoadTest, IdleFlowIsTornDownAndTheNextDatagramMakesANewOne) {
  Echo echo;
  udp::endpoint client(asio::ip::make_address("127.0.0.1"), 40001);
  Send(client, echo.Addr(), "one");
  Send(client, echo.Addr(), "two");
  ASSERT_TRUE(replies_->WaitCount(2));
  EXPECT_EQ(replies_->got[0], (std::pair<std::string, std::string>("one", echo.Addr().String())));
  EXPECT_EQ(replies_->got[1].first, "two");
  EXPECT_EQ(direct_->listens, 1);  // one flow for both
  EXPECT_EQ(FlowsFrom(client.port()), 1);

  // Nothing moves for the idle limit: the tracker leaves the statistics.
  EXPECT_TRUE(Eventually([&] { return FlowsFrom(client.port()) == 0; }));
  Send(client, echo.Addr(), "three");
  ASSERT_TRUE(replies_->WaitCount(3));
  EXPECT_EQ(direct_->listens, 2);
  EXPECT_TRUE(Eventually([&] { return FlowsFrom(client.port()) == 0; }));
}

TEST_F(UDPRoadTest, RejectDropEndsTheFlowAndEveryDatagramMatchesAgain) {
  SetMode(TunnelMode::Rule);
  auto drop = std::make_shared<FakeProxy>("REJECT-DROP", constant::AdapterType::RejectDrop);
  UpdateProxies({{"DIRECT", direct_}, {"REJECT-DROP", drop}}, {});
  auto rule = rules::ParseRule("MATCH", "", "REJECT-DROP", {}, nullptr);
  ASSERT_TRUE(rule);
  UpdateRules({*rule}, {}, {});
  Echo echo;
  udp::endpoint client(asio::ip::make_address("127.0.0.1"), 40002);
  for (int i = 1; i <= 3; ++i) {
    Send(client, echo.Addr(), "x");
    // The flow is gone before its datagram is dropped, so the next one sets up anew.
    ASSERT_TRUE(Eventually([&] { return dropped == i; }));
  }
  EXPECT_EQ(drop->listens, 3);
  EXPECT_EQ(direct_->listens, 0);
  EXPECT_EQ(FlowsFrom(client.port()), 0);
  EXPECT_TRUE(replies_->got.empty());
}

TEST_F(UDPRoadTest, FailedDialDropsTheQueuedDatagrams) {
  direct_->listen =
      [](const constant::Metadata&) -> constant::Task<Result<constant::PacketConnPtr>> {
    co_return Unexpected(Error::New("refused"));
  };
  udp::endpoint client(asio::ip::make_address("127.0.0.1"), 40003);
  for (int i = 0; i < 5; ++i) Send(client, AP("127.0.0.1:9"), "x");
  EXPECT_TRUE(Eventually([] { return dropped == 5; }));
  EXPECT_GE(direct_->listens, 1);
}

TEST_F(UDPRoadTest, SlowDialHoldsTheWorkerAndTheWorkerQueueDropsTheOverflow) {
  std::atomic<bool> release{false};
  direct_->listen =
      [&](const constant::Metadata& m) -> constant::Task<Result<constant::PacketConnPtr>> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!release) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto pc = co_await component::dialer::ListenPacket(context::Context(), "udp", "",
                                                       netip::AddrPort(m.DstIP, m.DstPort));
    if (!pc) co_return Unexpected(pc.error());
    co_return std::make_unique<testing::ChainPacketConn>(std::move(*pc), "DIRECT");
  };
  Echo echo;
  udp::endpoint client(asio::ip::make_address("127.0.0.1"), 40004);
  auto drops0 = UDPQueueDrops();
  for (int i = 0; i < 200; ++i) Send(client, echo.Addr(), "x");
  // 128 wait in the flow's queue, one in the held worker, at most 64 in the worker's queue.
  std::uint64_t atEntry = UDPQueueDrops() - drops0;
  EXPECT_GE(atEntry, 200u - kUDPSendQueueSize - 1 - kUDPWorkerQueueSize);
  EXPECT_EQ(dropped, static_cast<int>(atEntry));  // nothing else was dropped while dialing
  release = true;
  ASSERT_TRUE(replies_->WaitCount(200 - atEntry));
  EXPECT_EQ(direct_->listens, 1);
}

// A test connection that notes the threads its sends and reads ran on.
// A packet connection that sends only in batches, each held until the test lets one go; it notes
// every batch as it arrives.
class GatedBatchConn final : public constant::PacketConn, public net::PacketBatchWriter {
 public:
  struct State {
    std::mutex mu;
    std::vector<std::vector<std::string>> batches;
    int permits = 0;
  };
  GatedBatchConn(const constant::Executor& ex, std::shared_ptr<State> st)
      : ex_(ex), gate_(ex), st_(std::move(st)) {}
  // Lets the batch waiting (or the next one) complete.
  void Release() {
    {
      std::lock_guard lock(st_->mu);
      ++st_->permits;
    }
    gate_.Notify();
  }
  std::size_t Entered() {
    std::lock_guard lock(st_->mu);
    return st_->batches.size();
  }

  constant::Task<net::BatchSent> WriteBatch(std::span<const net::OutDatagram> batch) override {
    {
      std::lock_guard lock(st_->mu);
      auto& b = st_->batches.emplace_back();
      for (const auto& d : batch)
        b.emplace_back(reinterpret_cast<const char*>(d.data.data()), d.data.size());
    }
    for (;;) {
      {
        std::lock_guard lock(st_->mu);
        if (st_->permits > 0) {
          --st_->permits;
          break;
        }
      }
      co_await gate_.Wait(constant::Deadline());
    }
    net::BatchSent out;
    out.datagrams = batch.size();
    for (const auto& d : batch) out.bytes += d.data.size();
    co_return out;
  }
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte>,
                                              const constant::Addr&) override {
    ADD_FAILURE() << "a datagram was written alone";
    co_return Unexpected(ErrNetClosing());
  }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  constant::Executor GetExecutor() override { return ex_; }
  constant::Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(
      std::span<std::byte>) override {
    co_return Unexpected(ErrNetClosing());
  }
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    co_return Unexpected(ErrNetClosing());
  }
  void Close() override {}
  constant::Addr LocalAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  constant::Executor ex_;
  net::Signal gate_;
  std::shared_ptr<State> st_;
  constant::Chain chain_;
};

constant::Task<void> RunProcess(constant::PacketSenderPtr s, constant::PacketConn* pc,
                                std::atomic<bool>* ended) {
  co_await s->Process(*pc, nat::NewWriteBackProxy(nullptr));
  *ended = true;
}

// The send loop sends what is queued in batches of up to kUDPSendBatch, in order. A flow holds
// what it held sending one at a time: 128 queued beside the datagram being sent, and a batch
// being sent counts as queued but for one. A close while a batch is out drops the queue at once
// and the batch once it returns; nothing more goes out.
TEST_F(UDPRoadTest, SendLoopBatchesTheQueueAndHoldsAsBefore) {
  auto s = NewPacketSender();
  udp::endpoint client(asio::ip::make_address("127.0.0.1"), 4001);
  auto m = Record(client, AP("127.0.0.1:9"));
  auto send = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      std::string d = std::to_string(i);
      s->Send(constant::NewPacketAdapter(
          std::make_unique<TestPacket>(std::as_bytes(std::span(d)), client, nullptr, replies_), m));
    }
  };
  auto st = std::make_shared<GatedBatchConn::State>();
  GatedBatchConn conn(runtime::DefaultExecutor(), st);
  std::atomic<bool> ended{false};
  send(0, 1);
  runtime::Spawn(runtime::DefaultExecutor(), RunProcess(s, &conn, &ended), "test send loop");
  ASSERT_TRUE(Eventually([&] { return conn.Entered() == 1; }));
  send(1, 201);  // "0" is out: 128 more fit
  EXPECT_EQ(dropped, 200 - static_cast<int>(kUDPSendQueueSize));
  conn.Release();
  ASSERT_TRUE(Eventually([&] { return conn.Entered() == 2; }));
  EXPECT_EQ(dropped, 73);  // "0" is done
  // The next batch took 32 and is out: room for one.
  send(201, 205);
  EXPECT_EQ(dropped, 76);
  s->Close();
  EXPECT_EQ(dropped, 76 + 97);  // the queue, at once
  EXPECT_FALSE(ended);
  conn.Release();
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  EXPECT_EQ(dropped, 205);
  std::lock_guard lock(st->mu);
  ASSERT_EQ(st->batches.size(), 2u);
  EXPECT_EQ(st->batches[0], std::vector<std::string>{"0"});
  ASSERT_EQ(st->batches[1].size(), kUDPSendBatch);
  for (std::size_t i = 0; i < kUDPSendBatch; ++i)
    EXPECT_EQ(st->batches[1][i], std::to_string(i + 1));
}

class ThreadNotingConn final : public net::PacketConnWrapper, public net::PacketBatchWriter {
 public:
  struct Seen {
    std::mutex mu;
    std::set<std::thread::id> writes, reads;
  };
  ThreadNotingConn(constant::PacketConnPtr pc, std::shared_ptr<Seen> seen)
      : PacketConnWrapper(std::move(pc)), seen_(std::move(seen)) {}
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> b,
                                              const constant::Addr& to) override {
    Note(seen_->writes);
    co_return co_await up_->WriteTo(b, to);
  }
  constant::Task<net::BatchSent> WriteBatch(std::span<const net::OutDatagram> batch) override {
    Note(seen_->writes);
    co_return co_await net::WriteBatch(*up_, batch);
  }
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    auto r = co_await up_->WaitReadFrom();
    Note(seen_->reads);
    co_return r;
  }

 private:
  void Note(std::set<std::thread::id>& s) {
    std::lock_guard lock(seen_->mu);
    s.insert(std::this_thread::get_id());
  }
  std::shared_ptr<Seen> seen_;
};

// A DIRECT flow's sends and replies run on two threads; other outbounds' packet connections are
// used from one. Either way every datagram's echo comes back once, in order, and the flow's
// tracker counts every byte both ways.
TEST_F(UDPRoadTest, BurstsBothWaysKeepOrderAndCounts) {
  for (auto type : {constant::AdapterType::Direct, constant::AdapterType::Socks5}) {
    SCOPED_TRACE(std::string(constant::ToString(type)));
    auto proxy = std::make_shared<FakeProxy>("DIRECT", type);
    auto seen = std::make_shared<ThreadNotingConn::Seen>();
    proxy->listen = [seen](const constant::Metadata& m)
        -> constant::Task<Result<constant::PacketConnPtr>> {
      auto pc = co_await component::dialer::ListenPacket(context::Context(), "udp", "",
                                                         netip::AddrPort(m.DstIP, m.DstPort));
      if (!pc) co_return Unexpected(pc.error());
      co_return std::make_unique<testing::ChainPacketConn>(
          std::make_unique<ThreadNotingConn>(std::move(*pc), seen), "DIRECT");
    };
    UpdateProxies({{"DIRECT", proxy}}, {});
    replies_ = std::make_shared<Replies>();
    Echo echo;
    udp::endpoint client(asio::ip::make_address("127.0.0.1"),
                         type == constant::AdapterType::Direct ? 40005 : 40006);
    constexpr int kBursts = 8, kWindow = 32;  // a burst stays below the worker queue
    std::int64_t bytes = 0;
    for (int b = 0; b < kBursts; ++b) {
      for (int i = 0; i < kWindow; ++i) {
        std::string d = "datagram " + std::to_string(b * kWindow + i);
        bytes += static_cast<std::int64_t>(d.size());
        Send(client, echo.Addr(), d);
      }
      ASSERT_TRUE(replies_->WaitCount(static_cast<std::size_t>((b + 1) * kWindow)));
    }
    ASSERT_EQ(replies_->got.size(), static_cast<std::size_t>(kBursts * kWindow));
    for (int i = 0; i < kBursts * kWindow; ++i)
      EXPECT_EQ(replies_->got[i].first, "datagram " + std::to_string(i));
    // A reply reaches the client before its bytes are counted: wait for the counts to settle.
    std::int64_t up = 0, down = 0;
    Eventually([&] {
      up = down = 0;
      statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
        if (t->Info().Metadata && t->Info().Metadata->SrcPort == client.port()) {
          up += t->Info().UploadTotal;
          down += t->Info().DownloadTotal;
        }
        return true;
      });
      return up == bytes && down == bytes;
    });
    EXPECT_EQ(up, bytes);
    EXPECT_EQ(down, bytes);
    {
      std::lock_guard lock(seen->mu);
      ASSERT_EQ(seen->writes.size(), 1u);
      ASSERT_EQ(seen->reads.size(), 1u);
      EXPECT_EQ(*seen->writes.begin() == *seen->reads.begin(),
                type != constant::AdapterType::Direct);
    }
    EXPECT_EQ(proxy->listens, 1);
    EXPECT_TRUE(Eventually([&] { return FlowsFrom(client.port()) == 0; }));
  }
}


// Replies that come while a batch write-back is out wait for it, at most kUDPReplyBatch of them
// read from the socket; the rest stay there. Once the client takes them, every reply goes back
// once, in order, in batches.
TEST_F(UDPRoadTest, RepliesWaitForASlowWriteBackInOrder) {
  Echo echo;
  udp::endpoint client(asio::ip::make_address("127.0.0.1"), 40007);
  auto gate = std::make_shared<ReplyGate>();
  constexpr int kCount = 100;  // below the flow's queue
  auto data = [](int i) { return std::to_string(i) + std::string(20, 'p'); };
  auto counted = [&](bool up) {
    std::int64_t n = 0;
    statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
      if (t->Info().Metadata && t->Info().Metadata->SrcPort == client.port())
        n += up ? t->Info().UploadTotal : t->Info().DownloadTotal;
      return true;
    });
    return n;
  };
  auto drops0 = UDPQueueDrops();
  Send(client, echo.Addr(), data(0), nullptr, gate);
  ASSERT_TRUE(Eventually([&] { return gate->Batches().size() == 1; }));
  std::int64_t sent = static_cast<std::int64_t>(data(0).size()), held = 0;
  for (int i = 1; i < kCount; ++i) {
    Send(client, echo.Addr(), data(i), nullptr, gate);
    sent += static_cast<std::int64_t>(data(i).size());
    if (i <= static_cast<int>(kUDPReplyBatch)) held = sent;
    // In windows below the worker queue.
    if (i % 32 == 0 || i == kCount - 1)
      ASSERT_TRUE(Eventually([&] { return counted(true) == sent; }));
  }
  // "0" is out alone; the reply loop reads a full batch more and waits for it.
  ASSERT_TRUE(Eventually([&] { return counted(false) == held; }))
      << counted(false) << " of " << held;
  EXPECT_EQ(gate->Batches().size(), 1u);
  gate->Open();
  ASSERT_TRUE(replies_->WaitCount(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(replies_->got[i].first, data(i));
  auto batches = gate->Batches();
  ASSERT_GE(batches.size(), 2u);
  EXPECT_EQ(batches[0], 1u);
  EXPECT_EQ(batches[1], kUDPReplyBatch);
  std::size_t total = 0;
  for (auto b : batches) {
    EXPECT_LE(b, kUDPReplyBatch);
    total += b;
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kCount));
  EXPECT_EQ(UDPQueueDrops(), drops0);
  EXPECT_TRUE(Eventually([&] { return FlowsFrom(client.port()) == 0; }));
}

TEST_F(UDPRoadTest, DnsQueryThroughDirectToDnsmasq) {
  veyra::testing::Dnsmasq d;  // answers example.test names with 10.1.2.3
  VEYRA_REQUIRE_DNSMASQ(d);
  netip::AddrPort server(IP("127.0.0.1"), d.Port());

  // client socket -> inbound socket -> the road -> DIRECT -> dnsmasq, and back.
  asio::io_context io;
  udp::socket clientSock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket inbound(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket replySock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  timeval tv{5, 0};
  setsockopt(clientSock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto q = dnsmsg::Msg::NewQuery("www.example.test", dnsmsg::kTypeA);
  auto wire = q.Pack();
  ASSERT_TRUE(wire);
  clientSock.send_to(asio::buffer(*wire), inbound.local_endpoint());
  std::array<std::byte, 2048> buf;
  udp::endpoint from;
  ASSERT_TRUE(Eventually([&] { return inbound.available() > 0; }));
  std::size_t n = inbound.receive_from(asio::buffer(buf), from);
  DefaultTunnel()->HandleUDPPacket(
      std::make_unique<TestPacket>(std::span(buf).first(n), from, &replySock, replies_),
      Record(from, server));

  std::array<std::uint8_t, 2048> answer;
  ssize_t got = ::recv(clientSock.native_handle(), answer.data(), answer.size(), 0);
  ASSERT_GT(got, 0) << "no answer";
  auto msg = dnsmsg::Msg::Unpack(std::span(answer).first(static_cast<std::size_t>(got)));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Id(), q.Id());
  EXPECT_EQ(msg->AnswerCount(), 1u);
  ASSERT_TRUE(replies_->WaitCount(1));
  EXPECT_EQ(replies_->got[0].second, server.String());  // the original destination
  EXPECT_TRUE(Eventually([&] { return FlowsFrom(from.port()) == 0; }));
}

}  // namespace
}  // namespace veyra::tunnel
