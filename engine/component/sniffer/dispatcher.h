// Chooses which connections to sniff, runs the sniffers over their first bytes and writes the
// name found into the connection record. Immutable after construction except for the cache of
// destinations where sniffing keeps failing; shared by every connection.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/lru/lru.h"
#include "engine/common/net/buffered_conn.h"
#include "engine/common/netip/netip.h"
#include "engine/component/sniffer/sniffer.h"
#include "engine/constant/metadata.h"
#include "engine/constant/rule.h"
#include "engine/constant/tunnel.h"

namespace veyra::component::sniffer {

struct SnifferConfig {
  bool OverrideDest = false;  // a name found replaces the destination Host
  PortRanges Ports;           // empty: the kind's default port
};

using DomainMatchers = std::vector<std::shared_ptr<const constant::DomainMatcher>>;
using IpMatchers = std::vector<std::shared_ptr<const constant::IpMatcher>>;

struct Config {
  bool Enable = false;
  std::map<Type, SnifferConfig> Sniffers;
  DomainMatchers ForceDomain;  // always sniffed; the failure cache never skips them
  IpMatchers SkipSrcAddress;
  IpMatchers SkipDstAddress;
  DomainMatchers SkipDomain;  // sniffed names that are discarded (TCP only)
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

// Time sources; tests replace them.
struct Clock {
  // Base of the peek deadlines.
  std::function<constant::Deadline()> now = [] { return constant::DeadlineClock::now(); };
  // Unix seconds for the failure cache's ages.
  lru::Clock unixSeconds = lru::SystemSeconds;
};

// How long a sniffer waits for the client's first bytes.
inline constexpr std::chrono::seconds kPeekTimeout{1};

class Dispatcher {
 public:
  // A disabled dispatcher that sniffs nothing.
  Dispatcher() : Dispatcher(Config{}, {}, Clock{}) {}

  bool Enable() const { return enable_; }

  // Sniffs the first bytes of an accepted stream, only peeking (nothing is consumed); waits up
  // to about 1 s (twice at most per sniffer) for client data. True when `m` was changed. A
  // client that stays silent is counted as a failure but its stream is left alone.
  constant::Task<bool> TCPSniff(net::BufferedConn& conn, constant::Metadata& m) const;
  // Sniffs one datagram and updates the packet's record; true when it was changed.
  bool UDPSniff(const constant::PacketAdapter& packet) const;

 private:
  friend std::pair<std::shared_ptr<const Dispatcher>, Error> NewDispatcher(Config, Clock);
  using SnifferEntry = std::pair<std::shared_ptr<const Sniffer>, SnifferConfig>;
  using FailureCache = lru::LruCache<netip::AddrPort, std::uint8_t>;

  Dispatcher(Config cfg, std::vector<SnifferEntry> sniffers, Clock clock);

  bool ShouldOverride(const constant::Metadata& m) const;
  constant::Task<Result<std::string>> SniffDomain(net::BufferedConn& conn,
                                                  const constant::Metadata& m) const;
  void CacheSniffFailed(const constant::Metadata& m) const;

  bool enable_;
  std::vector<SnifferEntry> sniffers_;  // in kind order
  DomainMatchers forceDomain_;
  IpMatchers skipSrcAddress_;
  IpMatchers skipDstAddress_;
  DomainMatchers skipDomain_;
  mutable FailureCache skipList_;
  bool forceDnsMapping_;
  bool parsePureIp_;
  Clock clock_;
};

// A failure leaves a disabled dispatcher beside the error; the caller installs it all the same.
std::pair<std::shared_ptr<const Dispatcher>, Error> NewDispatcher(Config cfg, Clock clock = {});
// The sniffer of that kind over the configured ports, or the kind's default port.
Result<std::shared_ptr<const Sniffer>> NewSniffer(Type kind, const SnifferConfig& cfg);

}  // namespace veyra::component::sniffer
