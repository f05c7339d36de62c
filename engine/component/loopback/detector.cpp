#include "engine/component/loopback/detector.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/packet_batch.h"
#include "engine/common/net/wrapper.h"
#include "engine/component/iface/iface.h"

namespace veyra::component::loopback {

namespace {

// A set split into shards, so registrations and checks from many connections rarely meet on
// one lock. Counts, because two sockets may share a local address (SO_REUSEPORT).
template <class K, class Hash = std::hash<K>>
class ShardedSet {
 public:
  void Add(const K& k) {
    auto& s = Shard(k);
    std::lock_guard lock(s.mu);
    ++s.m[k];
  }
  void Remove(const K& k) {
    auto& s = Shard(k);
    std::lock_guard lock(s.mu);
    auto it = s.m.find(k);
    if (it != s.m.end() && --it->second == 0) s.m.erase(it);
  }
  bool Contains(const K& k) {
    auto& s = Shard(k);
    std::lock_guard lock(s.mu);
    return s.m.count(k) != 0;
  }

 private:
  struct S {
    std::mutex mu;
    std::unordered_map<K, int, Hash> m;
  };
  S& Shard(const K& k) { return shards_[Hash{}(k) % shards_.size()]; }
  std::array<S, 16> shards_;
};

// Runs `onClose` once, when the connection is first closed or dropped.
class CloseHookConn final : public net::ConnWrapper {
 public:
  CloseHookConn(constant::ConnPtr c, std::function<void()> onClose)
      : ConnWrapper(std::move(c)), onClose_(std::move(onClose)) {}
  ~CloseHookConn() override { Fire(); }
  void Close() override {
    up_->Close();
    Fire();
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  int NativeHandle() override { return up_->NativeHandle(); }

 private:
  void Fire() {
    std::call_once(once_, [this] { onClose_(); });
  }
  std::function<void()> onClose_;
  std::once_flag once_;
};

class CloseHookPacketConn final : public net::PassWritesPacketConn {
 public:
  CloseHookPacketConn(constant::PacketConnPtr c, std::function<void()> onClose)
      : PassWritesPacketConn(std::move(c)), onClose_(std::move(onClose)) {}
  ~CloseHookPacketConn() override { Fire(); }
  void Close() override {
    up_->Close();
    Fire();
  }

 private:
  void Fire() {
    std::call_once(once_, [this] { onClose_(); });
  }
  std::function<void()> onClose_;
  std::once_flag once_;
};

// An address as a scratch record's destination reads it, IPv4-mapped forms unmapped.
std::optional<netip::AddrPort> UnmappedEndpoint(const constant::Addr& a) {
  constant::Metadata scratch;
  if (!scratch.SetRemoteAddr(a) || !scratch.DstIP.IsValid()) return std::nullopt;
  return netip::AddrPort(scratch.DstIP.Unmap(), scratch.DstPort);
}

Error Reject(const constant::Metadata& m) {
  return Errorf("%w to: %s", ErrReject(), m.RemoteAddress());
}

// Both ends of an open direct connection. A looped connection arrives from its local end at an
// inbound listening on its remote end; the kernel gives one ephemeral port to connections with
// different destinations, so the local end alone would also match unrelated clients.
struct Ends {
  netip::AddrPort local, remote;
  bool operator==(const Ends&) const = default;
};

struct EndsHash {
  std::size_t operator()(const Ends& e) const noexcept {
    std::hash<netip::AddrPort> h;
    return h(e.local) * 0x9E3779B97F4A7C15ULL ^ h(e.remote);
  }
};

}  // namespace

struct Detector::State {
  ShardedSet<Ends, EndsHash> connMap;
  // Local ends alone, for a record that lacks the inbound's own address.
  ShardedSet<netip::AddrPort> localMap;
  ShardedSet<std::uint16_t> packetConnMap;
};

const Error& ErrReject() {
  static const Error e = Error::New("reject loopback connection");
  return e;
}

bool ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  return false;
}

Detector NewDetectorFor(bool disabled) {
  Detector d;
  if (!disabled) d.state_ = std::make_shared<Detector::State>();
  return d;
}

Detector NewDetector() {
  static const bool disabled = [] {
    const char* v = std::getenv("DISABLE_LOOPBACK_DETECTOR");
    return v && ParseBool(v);
  }();
  return NewDetectorFor(disabled);
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr c) const {
  if (!state_ || !c) return c;
  auto local = UnmappedEndpoint(c->LocalAddr());
  if (!local) return c;
  auto remote = UnmappedEndpoint(c->RemoteAddr()).value_or(netip::AddrPort());
  Ends k{*local, remote};
  state_->connMap.Add(k);
  state_->localMap.Add(*local);
  return std::make_unique<CloseHookConn>(std::move(c), [s = state_, k] {
    s->connMap.Remove(k);
    s->localMap.Remove(k.local);
  });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr c) const {
  if (!state_ || !c) return c;
  auto local = UnmappedEndpoint(c->LocalAddr());
  if (!local) return c;
  state_->packetConnMap.Add(local->port());
  return std::make_unique<CloseHookPacketConn>(
      std::move(c), [s = state_, p = local->port()] { s->packetConnMap.Remove(p); });
}

Result<void> Detector::CheckConn(const constant::Metadata& m) const {
  if (!state_) return {};
  netip::Addr ip = m.SrcIP.Unmap();
  if (!ip.IsValid()) return {};
  netip::AddrPort src(ip, m.SrcPort);
  netip::Addr inIp = m.InIP.Unmap();
  bool looped = inIp.IsValid() && m.InPort != 0
                    ? state_->connMap.Contains(Ends{src, netip::AddrPort(inIp, m.InPort)})
                    : state_->localMap.Contains(src);
  if (looped) return Unexpected(Reject(m));
  return {};
}

Result<void> Detector::CheckPacketConn(const constant::Metadata& m) const {
  if (!state_) return {};
  netip::Addr ip = m.SrcIP.Unmap();
  if (!ip.IsValid()) return {};
  auto local = iface::IsLocalIp(ip);
  if (!local) return Unexpected(local.error());
  if (!*local && !ip.IsLoopback()) return {};
  if (state_->packetConnMap.Contains(m.SrcPort)) return Unexpected(Reject(m));
  return {};
}

}  // namespace veyra::component::loopback
