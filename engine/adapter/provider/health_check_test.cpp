#include "engine/adapter/provider/health_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/adapter/parser.h"
#include "engine/common/runtime/sync.h"
#include "engine/log/log.h"

namespace veyra::adapter::provider {
namespace {

// An HTTP server on 127.0.0.1 that answers 204 to every request, counts requests per path and
// holds each answer briefly so that concurrent tests overlap and can be counted.
class CountingServer {
 public:
  CountingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~CountingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (auto& t : workers_) t.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Count(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }
  int Total() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [k, v] : counts_) n += v;
    return n;
  }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    auto sp = req.find(' ');
    std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    {
      std::unique_lock lock(mu_);
      ++counts_[path];
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      cv_.notify_all();
      // Hold until ten answers are pending, or briefly.
      cv_.wait_for(lock, std::chrono::milliseconds(30), [this] { return inFlight_ >= 10; });
      --inFlight_;
    }
    static const char kAnswer[] =
        "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::write(c, kAnswer, sizeof kAnswer - 1);
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
  int inFlight_ = 0, maxInFlight_ = 0;
};

std::vector<constant::ProxyPtr> Direct(const std::vector<std::string>& names) {
  std::vector<constant::ProxyPtr> out;
  for (const auto& n : names) out.push_back(*ParseProxy({{"name", n}, {"type", "direct"}}));
  return out;
}

std::vector<std::string> Numbered(int n) {
  std::vector<std::string> out;
  const char* regions[] = {"HK", "US", "JP", "SG", "DE"};
  for (int i = 0; i < n; ++i) out.push_back(std::string(regions[i % 5]) + " " + std::to_string(i));
  return out;
}

class HealthCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput([](std::string_view) {});
    log::SetLevel(log::LogLevel::Debug);
    sub_ = log::Subscribe();
  }
  void TearDown() override {
    log::UnSubscribe(sub_);
    log::SetLevel(log::LogLevel::Info);
    log::SetOutput(nullptr);
  }
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    while (auto e = sub_->TryReceive()) out.push_back(e->Payload);
    return out;
  }
  bool LoggedStart(const std::string& prefix) {
    for (const auto& l : Logged())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  log::Subscription sub_;
  CountingServer server_;
};

TEST_F(HealthCheckTest, NoProviderUrlGroupStartsTimer) {
  auto hc = std::make_shared<HealthCheck>(Direct({"a", "b"}), "", 0, 60, true,
                                          constant::ExpectedStatus());
  EXPECT_EQ(hc->Interval().count(), 0);  // no url, no timer
  EXPECT_EQ(hc->Timeout().count(), 5000);
  EXPECT_FALSE(hc->Started());
  hc->registerHealthCheckTask(server_.Url("/u"), {}, "", 300);
  EXPECT_EQ(hc->Interval().count(), 300);
  EXPECT_TRUE(hc->Started());
  // Its own url and an empty one are ignored.
  hc->registerHealthCheckTask("  ", {}, "", 10);
  runtime::RunSync(hc->check());
  EXPECT_TRUE(LoggedStart("Health Check has been skipped due to testUrl is empty, {"));
  EXPECT_EQ(server_.Count("/u"), 2);
  hc->Close();
}

TEST_F(HealthCheckTest, TenAtOnceAndOneRunPerSecond) {
  auto hc = std::make_shared<HealthCheck>(Direct(Numbered(25)), server_.Url("/own"), 0, 0, true,
                                          constant::ExpectedStatus());
  hc->registerHealthCheckTask(server_.Url("/group"), {}, "", 0);
  runtime::RunSync(hc->check());
  EXPECT_EQ(server_.Count("/own"), 25);
  EXPECT_EQ(server_.Count("/group"), 25);
  EXPECT_LE(server_.MaxInFlight(), 10);
  EXPECT_GE(server_.MaxInFlight(), 2);
  runtime::RunSync(hc->check());  // within the second: no new run
  EXPECT_EQ(server_.Total(), 50);
  hc->Close();
}

TEST_F(HealthCheckTest, UnfilteredRegistrationTestsEveryProxy) {
  // Filtered first and unfiltered last still tests all: the unfiltered group needs every member.
  auto hc = std::make_shared<HealthCheck>(Direct(Numbered(25)), "", 0, 0, true,
                                          constant::ExpectedStatus());
  hc->registerHealthCheckTask(server_.Url("/u"), {}, "HK", 0);
  hc->registerHealthCheckTask(server_.Url("/u"), {}, "US", 0);
  hc->registerHealthCheckTask(server_.Url("/v"), {}, "HK`JP", 0);
  hc->registerHealthCheckTask(server_.Url("/u"), {}, "", 0);
  runtime::RunSync(hc->check());
  EXPECT_EQ(server_.Count("/u"), 25);
  EXPECT_EQ(server_.Count("/v"), 10);  // HK and JP only
  hc->Close();
}

TEST_F(HealthCheckTest, LazyTicksSkipUntilUsed) {
  auto now = std::chrono::steady_clock::now();
  auto hc = std::make_shared<HealthCheck>(
      Direct({"a"}), server_.Url("/t"), 0, 60, true, constant::ExpectedStatus(),
      [&now] { return now; });
  runtime::RunSync(hc->tick());  // never used
  EXPECT_EQ(server_.Total(), 0);
  EXPECT_TRUE(LoggedStart("Skip once health check because we are lazy"));
  hc->touch();
  now += std::chrono::seconds(30);
  runtime::RunSync(hc->tick());
  EXPECT_EQ(server_.Count("/t"), 1);
  hc->Close();
}

}  // namespace
}  // namespace veyra::adapter::provider
