// The wrapper every outbound is handed around in: health state (alive flags and delay
// histories, per test URL too), the URL test and the JSON form the controller and app read.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "engine/common/queue/queue.h"
#include "engine/constant/adapters.h"

namespace veyra::adapter {

using constant::ConnPtr;
using constant::DialOptions;
using constant::MetadataPtr;
using constant::PacketConnPtr;
using constant::Task;

// Entries kept per history.
inline constexpr std::size_t kHistoryLimit = 10;
// What LastDelayForTestUrl answers when there is no usable delay.
inline constexpr std::uint16_t kNoDelay = 0xFFFF;

// Read once at the start of each URL test: measure a second request over the same connection.
std::atomic<bool>& UnifiedDelay();

// Called after every URL test with (test URL, outbound name, delay; 0 after a failure).
using DelayHookFunc = std::function<void(const std::string&, const std::string&, std::uint16_t)>;
void SetDelayHook(DelayHookFunc hook);  // empty clears

class Proxy final : public constant::Proxy {
 public:
  explicit Proxy(std::shared_ptr<constant::ProxyAdapter> a);

  // Proxy
  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return adapter_; }
  bool AliveForTestUrl(const std::string& url) const override;
  std::vector<constant::DelayHistory> GetDelayHistory() const override;
  Task<Result<ConnPtr>> Dial(const MetadataPtr& m) override;
  Task<Result<PacketConnPtr>> DialUDP(const MetadataPtr& m) override;
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  // The newest delay of the URL's record when it is alive and not 0, else kNoDelay.
  std::uint16_t LastDelayForTestUrl(const std::string& url) const override;
  // One HEAD request (two in unified mode) over one connection dialed through the outbound.
  // A status outside `expected` is no error: the URL's record is marked dead.
  Task<Result<std::uint16_t>> URLTest(const context::Context& ctx, const std::string& url,
                                      const constant::ExpectedStatus& expected) override;
  // The outbound's JSON with the wrapper's keys, all keys sorted.
  Result<std::string> MarshalJSON() const override;

  // Forwarded unchanged to the wrapped outbound.
  std::string Addr() const override { return adapter_->Addr(); }
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override {
    return adapter_->DialContext(ctx, m, opts);
  }
  Task<Result<ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                              const MetadataPtr& m) override {
    return adapter_->DialContextWithDialer(ctx, d, m);
  }
  bool IsL3Protocol(const constant::Metadata& m) const override {
    return adapter_->IsL3Protocol(m);
  }
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override {
    return adapter_->ListenPacketContext(ctx, m, opts);
  }
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx,
                                                     constant::Dialer& d,
                                                     const MetadataPtr& m) override {
    return adapter_->ListenPacketWithDialer(ctx, d, m);
  }
  const std::string& Name() const override { return adapter_->Name(); }
  constant::ProxyInfo GetProxyInfo() const override { return adapter_->GetProxyInfo(); }
  Task<Result<ConnPtr>> StreamConnContext(const context::Context& ctx, ConnPtr c,
                                          const MetadataPtr& m) override {
    return adapter_->StreamConnContext(ctx, std::move(c), m);
  }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::NetWork SupportWithDialer() const override { return adapter_->SupportWithDialer(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& m, bool touch) override {
    return adapter_->Unwrap(m, touch);
  }

  bool Alive() const { return alive_.load(); }

 private:
  struct UrlState {
    std::atomic<bool> alive{true};
    queue::Queue<constant::DelayHistory> history{kHistoryLimit};
  };
  std::shared_ptr<UrlState> Find(const std::string& url) const;
  void Record(const std::string& url, std::uint16_t t, bool alive, bool satisfied);

  std::shared_ptr<constant::ProxyAdapter> adapter_;
  std::atomic<bool> alive_{true};
  queue::Queue<constant::DelayHistory> history_{kHistoryLimit};
  mutable std::shared_mutex mu_;  // guards extra_ (the records themselves are shared)
  std::map<std::string, std::shared_ptr<UrlState>> extra_;
};

std::shared_ptr<Proxy> NewProxy(std::shared_ptr<constant::ProxyAdapter> a);

// A measured delay in milliseconds, truncated; above 65534 it stays 65534, so a slow success
// neither wraps nor reads as "no usable delay".
std::uint16_t DelayOf(std::chrono::steady_clock::duration elapsed);

// The connection record of a test URL: host and port only.
Result<MetadataPtr> UrlToMetadata(const std::string& url);

}  // namespace veyra::adapter
