/*
 * Drives the manager and the TCP tracker over an in-memory pipe: bytes written through a tracker
 * must show in its own totals and, when counting is on, in the manager's. Each test has its own
 * Manager, so counters begin at zero, and since no ticker is started the tests call Tick
 * themselves. Make wraps one pipe end in a tracker and keeps the other in peer_, from which Send
 * reads.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "engine/common/net/pipe.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/runtime/sync.h"
#include "engine/tunnel/statistic/tracker.h"

namespace veyra::tunnel::statistic {
namespace {

using json = nlohmann::ordered_json;

// A pipe end as an outbound Conn with a fixed chain.
class ChainConn final : public net::WrapperOf<constant::Conn> {
 public:
  // The base gets a null connection, so the stream calls below go to s_ instead.
  ChainConn(constant::StreamPtr s, constant::Chain chain)
      : WrapperOf(nullptr), s_(std::move(s)), chain_(std::move(chain)) {}
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  // A fixed address from the documentation range. The tests expect it in the metadata, which shows
  // that NewTCPTracker fell back to this method.
  std::string RemoteDestination() const override { return "203.0.113.1"; }
  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return s_->Read(b); }
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    return s_->Write(b);
  }
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }

 private:
  constant::StreamPtr s_;
  constant::Chain chain_;
};

class StatisticTest : public ::testing::Test {
 protected:
  // Each call replaces peer_, so Send works only with the tracker made last. The rule is null and
  // the initial download count is 0.
  std::shared_ptr<TCPTracker> Make(constant::Chain chain, std::int64_t early, bool counting) {
    auto [a, b] = net::Pipe(runtime::DefaultExecutor());
    peer_ = std::move(b);
    return NewTCPTracker(std::make_unique<ChainConn>(std::move(a), std::move(chain)), m_,
                         std::make_shared<constant::Metadata>(), nullptr, early, 0, counting);
  }
  // Writes n bytes through the tracker while the far end reads them (the pipe is synchronous).
  void Send(TCPTracker& t, std::size_t n) {
    std::vector<std::byte> data(n);
    // RunSync blocks until the coroutine ends, so the references to data and the peer stay valid
    // throughout.
    auto r = runtime::RunSync([](TCPTracker& t, std::vector<std::byte>& d,
                                 constant::Stream& peer) -> constant::Task<bool> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto reader = [&]() -> constant::Task<bool> {
        std::vector<std::byte> got(d.size());
        std::size_t have = 0;
        // One read may return fewer bytes than asked for, so the loop goes on until all n have
        // arrived.
        while (have < got.size()) {
          auto r = co_await peer.Read(std::span(got).subspan(have));
          if (!r) co_return false;
          have += *r;
        }
        co_return true;
      };
      // Both sides must run at once: awaiting Write alone would wait forever for a reader.
      auto [w, ok] = co_await (t.Write(d) && reader());
      co_return w.has_value() && ok;
    }(t, data, *peer_));
    // A fatal assertion returns from Send only; the calling test goes on.
    ASSERT_TRUE(r);
  }
  Manager m_;
  constant::StreamPtr peer_;
};

TEST_F(StatisticTest, EmptySnapshotAndMemory) {
  auto j = json::parse(m_.GetSnapshot().MarshalJSON());
  EXPECT_TRUE(j["connections"].is_null());
  // Nothing has sampled the memory yet, so the snapshot shows 0; the Memory() call below takes the
  // first sample.
  EXPECT_EQ(j["memory"], 0);
  EXPECT_EQ(j.begin().key(), "downloadTotal");
  EXPECT_GT(m_.Memory(), 0u);
}

TEST_F(StatisticTest, EarlyDataAndDirectCounting) {
  // The 120 early bytes are counted while the tracker is built, in both the tracker and the
  // manager; the 30 sent later make 150.
  auto t = Make({"DIRECT"}, 120, true);
  auto j = json::parse(t->Info().MarshalJSON());
  EXPECT_EQ(j["upload"], 120);
  EXPECT_EQ(j["chains"], json::array({"DIRECT"}));
  EXPECT_EQ(j["metadata"]["remoteDestination"], "203.0.113.1");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_EQ(m_.Total(false).first, 120);
  Send(*t, 30);
  EXPECT_EQ(t->Info().UploadTotal.load(), 150);
  EXPECT_EQ(m_.Total(false).first, 150);
  EXPECT_EQ(m_.Total(true).first, 0);  // DIRECT is not proxy traffic
  // The first chain entry decides, and here it is not DIRECT, so these 10 bytes also enter the
  // proxy counters.
  auto p = Make({"HK-01", "Proxy"}, 0, true);
  Send(*p, 10);
  EXPECT_EQ(m_.Total(true).first, 10);
  // The first tick collects 120 + 30 + 10 = 160 bytes. Nothing is sent before the second, which
  // therefore reports 0.
  m_.Tick();
  EXPECT_EQ(m_.Now().first, 160);
  EXPECT_EQ(m_.Current(true).first, 10);
  m_.Tick();
  EXPECT_EQ(m_.Now().first, 0);
}

TEST_F(StatisticTest, CountingOffAndReset) {
  auto quiet = Make({"DIRECT"}, 0, false);
  Send(*quiet, 50);
  EXPECT_EQ(quiet->Info().UploadTotal.load(), 50);
  EXPECT_EQ(m_.Total(false).first, 0);
  auto loud = Make({"DIRECT"}, 0, true);
  Send(*loud, 7);
  m_.ResetStatistic();
  auto j = json::parse(m_.GetSnapshot().MarshalJSON());
  EXPECT_EQ(j["uploadTotal"], 0);
  // Turning counting off does not keep a tracker out of the table, and a reset does not empty it,
  // so both are listed.
  ASSERT_EQ(j["connections"].size(), 2u);
  EXPECT_EQ(loud->Info().UploadTotal.load(), 7);
}

TEST_F(StatisticTest, CloseByIdLeavesAndClosesBothEnds) {
  auto t = Make({"DIRECT"}, 0, true);
  std::string id = t->ID();
  ASSERT_NE(m_.Get(id), nullptr);
  m_.Get(id)->Close();
  // The entry goes within Close itself, although t still holds the tracker.
  EXPECT_EQ(m_.Get(id), nullptr);
  auto r = runtime::RunSync([](constant::Stream& peer) -> constant::Task<Result<std::size_t>> {
    std::byte b[1];
    co_return co_await peer.Read(b);
  }(*peer_));
  EXPECT_FALSE(r);  // the far end sees the close
  int hooked = 0;
  // Installed after the first Make, so only the second tracker reaches the hook.
  m_.SetRequestHook([&](const TrackerPtr&) { ++hooked; });
  auto again = Make({"DIRECT"}, 0, true);
  EXPECT_EQ(hooked, 1);
}

}  // namespace
}  // namespace veyra::tunnel::statistic
