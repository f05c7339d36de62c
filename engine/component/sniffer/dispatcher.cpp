/*
 * Finds the host name a connection is asking for in its first bytes and writes it into the
 * connection's metadata. Both entry points first ask ShouldOverride whether the connection
 * qualifies, then try the sniffers that support its network and port, and finish in ReplaceDomain.
 * TCP has to wait for data under a deadline, so it also keeps failure counts per destination in
 * skipList_ and stops trying where sniffing keeps failing. UDP looks only at the packet in hand
 * and uses no counts.
 */
#include "engine/component/sniffer/dispatcher.h"

#include "engine/component/sniffer/http_sniffer.h"
#include "engine/component/sniffer/quic_sniffer.h"
#include "engine/component/sniffer/tls_sniffer.h"
#include "engine/log/log.h"

namespace veyra::component::sniffer {

namespace {

using constant::Metadata;
using constant::NetWork;

constexpr std::uint8_t kMaxFailures = 6;  // the count saturates here
constexpr std::uint8_t kSkipAbove = 5;    // so the sixth failure starts the skipping
constexpr int kFailureCacheSize = 128;
constexpr std::int64_t kFailureCacheAge = 600;

// Null matchers are passed over, and an empty list matches nothing.
template <class M>
bool MatchAnyDomain(const M& list, std::string_view host) {
  for (const auto& m : list)
    if (m && m->MatchDomain(host)) return true;
  return false;
}

bool MatchAnyIp(const IpMatchers& list, const netip::Addr& ip) {
  for (const auto& m : list)
    if (m && m->MatchIp(ip)) return true;
  return false;
}

netip::AddrPort CacheKey(const Metadata& m) { return {m.DstIP.Unmap(), m.DstPort}; }

// A failed network operation (a timeout or a socket error), as opposed to the client closing.
bool IsNetError(const Error& e) {
  // End of stream is ruled out first, so a client that hangs up is not taken for a network
  // failure.
  if (e.Is(ErrEOF()) || e.Is(ErrUnexpectedEOF())) return false;
  return e.Is(ErrTimeout()) || e.Is(ErrNetClosing()) || static_cast<bool>(e.Code());
}

bool IsIPLiteral(std::string_view name) { return netip::Addr::Parse(name).has_value(); }

// The found name is recorded in SniffHost even without overrideDest; only Host then keeps its old
// value. The log line comes before the assignment because it prints the old Host.
void ReplaceDomain(Metadata& m, const std::string& host, bool overrideDest) {
  m.SniffHost = host;
  if (overrideDest) {
    log::Debugln("[Sniffer] Sniff %s [%s]-->[%s] success, replace domain [%s]-->[%s]",
                 constant::ToString(m.NetWork), m.SourceDetail(), m.RemoteAddress(), m.Host, host);
    m.Host = host;
  }
  m.DNSMode = constant::DNSMode::Normal;
}

}  // namespace

Dispatcher::Dispatcher(Config cfg, std::vector<SnifferEntry> sniffers, Clock clock)
    : enable_(cfg.Enable),
      sniffers_(std::move(sniffers)),
      forceDomain_(std::move(cfg.ForceDomain)),
      skipSrcAddress_(std::move(cfg.SkipSrcAddress)),
      skipDstAddress_(std::move(cfg.SkipDstAddress)),
      skipDomain_(std::move(cfg.SkipDomain)),
      skipList_(lru::WithSize(kFailureCacheSize), lru::WithAge(kFailureCacheAge),
                lru::WithClock(clock.unixSeconds)),
      forceDnsMapping_(cfg.ForceDnsMapping),
      parsePureIp_(cfg.ParsePureIp),
      clock_(std::move(clock)) {}

// The skip lists win over everything below them: a destination address in skipDstAddress_ is left
// alone even if its host is in forceDomain_. After that, one reason is enough: no host name, a
// mapped DNS answer, or a forced domain, the first two only with their options on.
bool Dispatcher::ShouldOverride(const Metadata& m) const {
  if (MatchAnyIp(skipDstAddress_, m.DstIP)) return false;
  if (MatchAnyIp(skipSrcAddress_, m.SrcIP)) return false;
  if ((m.Host.empty() && parsePureIp_) ||
      (m.DNSMode == constant::DNSMode::Mapping && forceDnsMapping_))
    return true;
  return MatchAnyDomain(forceDomain_, m.Host);
}

void Dispatcher::CacheSniffFailed(const Metadata& m) const {
  skipList_.Compute(CacheKey(m), [](std::uint8_t old, bool loaded) {
    // Starts at 1 for a new key and stays at the cap: 1, 2, up to 6, then 6 again.
    std::uint8_t next = !loaded ? 1 : old < kMaxFailures ? old + 1 : kMaxFailures;
    return std::pair<std::uint8_t, bool>(next, false);
  });
}

// Returns true only when a name was found and applied. The cheap checks on addresses, ports and
// earlier failures come before SniffDomain, since that may hold the connection up while it waits
// for the client's data.
constant::Task<bool> Dispatcher::TCPSniff(net::BufferedConn& conn, Metadata& m) const {
  if (!ShouldOverride(m)) co_return false;

  // The flag of the first sniffer that claims the port applies whichever sniffer finds the name.
  const SnifferConfig* claimed = nullptr;
  for (const auto& [s, cfg] : sniffers_) {
    auto net = s->SupportNetwork();
    if ((net == NetWork::TCP || net == NetWork::ALLNet) && s->SupportPort(m.DstPort)) {
      claimed = &cfg;
      break;
    }
  }
  if (!claimed) co_return false;
  const bool overrideDest = claimed->OverrideDest;

  // A forced host is sniffed however high the count for its destination is.
  const bool forced = MatchAnyDomain(forceDomain_, m.Host);
  const auto key = CacheKey(m);
  if (!forced) {
    if (auto count = skipList_.Get(key); count && *count > kSkipAbove) {
      log::Debugln("[Sniffer] Skip sniffing[%s] due to multiple failures", key.String());
      co_return false;
    }
  }

  auto host = co_await SniffDomain(conn, m);
  if (!host) {
    if (!forced) CacheSniffFailed(m);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [%s:%d] to [%s:%d]",
                 m.SrcIP.String(), m.SrcPort, m.String(), m.DstPort);
    co_return false;
  }
  // A name on the skip list is a successful sniff that is not applied, so the failure count is
  // neither raised nor cleared.
  if (MatchAnyDomain(skipDomain_, *host)) {
    log::Debugln("[Sniffer] Skip sni[%s]", *host);
    co_return false;
  }
  // A success clears the count, so old failures do not add up with later ones.
  skipList_.Delete(key);
  ReplaceDomain(m, *host, overrideDest);
  co_return true;
}

constant::Task<Result<std::string>> Dispatcher::SniffDomain(net::BufferedConn& conn,
                                                            const Metadata& m) const {
  // Sniffers run in configured order and the first usable name wins. One that cannot read the data
  // hands over to the next, but a failure to get even the first byte ends the search, as the
  // others would look at the same stream.
  for (const auto& [s, cfg] : sniffers_) {
    if (s->SupportNetwork() != NetWork::TCP || !s->SupportPort(m.DstPort)) continue;

    // The deadline covers the peek alone and is cleared right after it; left in place, it would
    // cut off later reads of the connection.
    conn.SetReadDeadline(clock_.now() + kPeekTimeout);
    auto first = co_await conn.Peek(1);
    conn.SetReadDeadline({});
    if (!first) {
      // A client that waits for the server to speak first lands here. Its stream is left open:
      // closing it would break exactly the connections the time limit is meant to spare.
      if (IsNetError(first.error())) {
        CacheSniffFailed(m);
        log::Errorln("[Sniffer] [%s] [%s] may not have any sent data, Consider adding skip",
                     m.DstIP.String(), s->Protocol());
      }
      co_return Unexpected(first.error());
    }

    // Takes what has already arrived. The one-byte peek above did the waiting.
    auto buffered = co_await conn.Peek(conn.Buffered());
    if (!buffered) {
      log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", m.DstIP.String(),
                   s->Protocol(), buffered.error());
      continue;
    }
    auto name = s->SniffData(*buffered);
    if (!name) {
      // The sniffer may say how many bytes it needs, and gets one more try with that length. If it
      // asks again, the search moves on to the next sniffer.
      if (const auto* need = name.error().As<NeedAtLeastData>()) {
        conn.SetReadDeadline(clock_.now() + kPeekTimeout);
        auto more = co_await conn.Peek(need->length);
        conn.SetReadDeadline({});
        if (!more) {
          log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v",
                       m.DstIP.String(), s->Protocol(), more.error());
          continue;
        }
        name = s->SniffData(*more);
      }
    }
    // An empty server name is no name: it must not replace the destination.
    if (name && !name->empty() && !IsIPLiteral(*name)) co_return std::move(*name);
  }
  co_return Unexpected("all sniffer failed");
}

// Decides on a single packet, without waiting. The override flag comes from the sniffer that found
// the name, unlike in TCPSniff, where the first one to claim the port supplies it.
bool Dispatcher::UDPSniff(const constant::PacketAdapter& packet) const {
  const auto& mp = packet.GetMetadata();
  if (!mp) return false;
  Metadata& m = *mp;
  if (!ShouldOverride(m)) return false;
  for (const auto& [s, cfg] : sniffers_) {
    auto net = s->SupportNetwork();
    if ((net != NetWork::UDP && net != NetWork::ALLNet) || !s->SupportPort(m.DstPort)) continue;
    auto name = s->SniffData(packet.Data());
    if (!name || name->empty()) continue;
    ReplaceDomain(m, *name, cfg.OverrideDest);
    return true;
  }
  return false;
}

Result<std::shared_ptr<const Sniffer>> NewSniffer(Type kind, const SnifferConfig& cfg) {
  auto ports = [&](std::uint16_t def) {
    // Without configured ports a sniffer covers its default port alone, such as 443 to 443 for
    // TLS.
    return cfg.Ports.empty() ? PortRanges({{def, def}}) : cfg.Ports;
  };
  switch (kind) {
    case Type::TLS:
      return std::make_shared<const TLSSniffer>(ports(443));
    case Type::HTTP:
      return std::make_shared<const HTTPSniffer>(ports(80));
    case Type::QUIC:
      return std::make_shared<const QuicSniffer>(ports(443));
  }
  // Reached only for a kind outside the cases above.
  return Unexpected("unsupported sniffer");
}

// One sniffer that cannot be built rejects the whole configuration. The caller still gets a usable
// object next to the error: a dispatcher without sniffers, whose TCPSniff and UDPSniff return
// false.
std::pair<std::shared_ptr<const Dispatcher>, Error> NewDispatcher(Config cfg, Clock clock) {
  std::vector<Dispatcher::SnifferEntry> sniffers;
  for (const auto& [kind, sc] : cfg.Sniffers) {
    auto s = NewSniffer(kind, sc);
    if (!s) {
      log::Errorln("Sniffer name[%s] is error", String(kind));
      return {std::shared_ptr<const Dispatcher>(new Dispatcher(Config{}, {}, std::move(clock))),
              s.error()};
    }
    // Stores a copy of the sniffer's settings, so the entry stays valid when cfg is moved below.
    sniffers.emplace_back(std::move(*s), sc);
  }
  return {std::shared_ptr<const Dispatcher>(
              new Dispatcher(std::move(cfg), std::move(sniffers), std::move(clock))),
          Error()};
}

}  // namespace veyra::component::sniffer
