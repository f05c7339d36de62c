#include "engine/component/fakeip/pool.h"

#include <algorithm>

#include "engine/component/fakeip/cachefile_store.h"
#include "engine/component/fakeip/memory_store.h"
#include "engine/log/log.h"

namespace veyra::component::fakeip {
namespace {

constexpr std::string_view kOffsetKey = "key-offset-fake-ip";
constexpr std::string_view kCycleKey = "key-cycle-fake-ip";

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::uint64_t LowMask(int bits) { return bits >= 64 ? ~0ULL : (1ULL << bits) - 1; }

// The prefix's last address: every host bit set.
netip::Addr LastAddress(const netip::Prefix& p) {
  const netip::Addr& a = p.addr();
  std::uint64_t hi = a.Hi(), lo = a.Lo();
  int hostBits = a.BitLen() - p.bits();
  if (hostBits > 64) {
    hi |= LowMask(hostBits - 64);
    lo = ~0ULL;
  } else {
    lo |= LowMask(hostBits);
  }
  return netip::Addr::FromUint128(hi, lo, a.Is4());
}

}  // namespace

Pool::Pool(const PoolOptions& o) : host_(o.Filter), mode_(o.FilterMode), ipnet_(o.Prefix) {}

Result<std::unique_ptr<Pool>> Pool::New(PoolOptions options) {
  const netip::Prefix& prefix = options.Prefix;
  netip::Addr network = prefix.Masked().addr();
  netip::Addr first = network.Next().Next().Next().Next();
  netip::Addr last = prefix.IsValid() ? LastAddress(prefix) : netip::Addr();
  if (!prefix.IsValid() || !first.IsValid() || !(first < last))
    return Unexpected("ipnet don't have valid ip");

  std::unique_ptr<Pool> pool(new Pool(options));
  pool->gateway_ = network.Next();
  pool->first_ = first;
  pool->last_ = last;
  pool->offset_ = first.Prev();
  if (options.Persistent) {
    auto cache = profile::cachefile::Cache();
    if (cache->IsOpen()) {
      auto store = std::make_unique<CachefileStore>(profile::cachefile::FakeIpStore(cache));
      pool->persistent_ = store.get();
      pool->store_ = std::move(store);
    } else {
      // A store on a file that is not open keeps nothing: every connection would lose its name.
      log::Warnln("[DNS] fake-ip: the cache file is not open, mappings are kept in memory only");
    }
  }
  if (!pool->store_) pool->store_ = std::make_unique<MemoryStore>(options.MemorySize);
  pool->RestoreState();
  return pool;
}

netip::Addr Pool::Lookup(std::string_view host) {
  std::lock_guard lock(mu_);
  std::string name = ToLower(host);
  // A mapping copied or kept from a pool of another prefix is not this pool's to answer.
  if (auto ip = store_->GetByHost(name); ip && ipnet_.Contains(*ip)) return *ip;
  netip::Addr ip = Next(name);
  store_->PutByHost(name, ip);
  return ip;
}

netip::Addr Pool::Next(std::string_view host) {
  offset_ = offset_.Next();
  if (!(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

// Reads take no pool lock: both stores are safe for concurrent use and every write they see is
// whole, so reverse lookups from many connections run side by side.
std::optional<std::string> Pool::LookBack(const netip::Addr& ip) { return store_->GetByIP(ip); }

bool Pool::Exist(const netip::Addr& ip) { return store_->Exist(ip); }

bool Pool::ShouldSkipped(std::string_view domain) const {
  if (persistent_) {
    // Host entries, address entries and the state keys share one key space in the file.
    std::string name = ToLower(domain);
    if (name == kOffsetKey || name == kCycleKey) return true;
    if (name.size() == 4 || name.size() == 16) {
      auto ip = netip::Addr::FromSlice(
          std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
      if (ipnet_.Contains(ip)) return true;
    }
  }
  bool matched = std::any_of(host_.begin(), host_.end(),
                             [&](const auto& m) { return m && m->MatchDomain(domain); });
  return mode_ == constant::FilterMode::FilterWhiteList ? !matched : matched;
}

Result<void> Pool::FlushFakeIP() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

Result<void> Pool::FlushLocked() {
  if (auto r = store_->FlushFakeIP(); !r) return r;
  cycle_ = false;
  offset_ = first_.Prev();
  return {};
}

void Pool::StoreState() {
  std::lock_guard lock(mu_);
  if (!persistent_) return;
  store_->PutByHost(kOffsetKey, offset_);
  if (cycle_) store_->PutByHost(kCycleKey, offset_);
  persistent_->Flush();
}

void Pool::RestoreState() {
  if (!persistent_) return;
  std::lock_guard lock(mu_);
  if (store_->GetByHost(kCycleKey)) cycle_ = true;
  if (auto offset = store_->GetByHost(kOffsetKey)) {
    // Within the ring only: a position saved under another prefix could otherwise make the
    // next address the gateway's neighbour.
    if (ipnet_.Contains(*offset) && !(*offset < first_.Prev()) && *offset < last_) {
      offset_ = *offset;
      return;
    }
    (void)FlushLocked();
    return;
  }
  // Mappings without a saved position are dropped.
  if (store_->Exist(first_)) (void)FlushLocked();
}

}  // namespace veyra::component::fakeip
