/*
 * Holds the two directions of a mapping in separate LRU maps of equal capacity. Callers store each
 * direction with its own call, and lookups touch both maps so that the halves of a pair age
 * together.
 */
#include "engine/component/fakeip/memory_store.h"

namespace veyra::component::fakeip {

MemoryStore::MemoryStore(int size)
    : cacheIP_(lru::WithSize(size)), cacheHost_(lru::WithSize(size)) {}

void MemoryStore::CloneTo(Store& other) {
  auto* o = dynamic_cast<MemoryStore*>(&other);
  // Copying into another kind of store, or into itself, does nothing.
  if (!o || o == this) return;
  cacheIP_.CloneTo(o->cacheIP_);
  cacheHost_.CloneTo(o->cacheHost_);
}

void MemoryStore::DelByIP(const netip::Addr& ip) {
  // The host must be read before the address entry goes: it is the key to the other map.
  if (auto host = cacheHost_.Get(ip)) cacheIP_.Delete(*host);
  cacheHost_.Delete(ip);
}

bool MemoryStore::Exist(const netip::Addr& ip) { return cacheHost_.Exist(ip); }

Result<void> MemoryStore::FlushFakeIP() {
  cacheIP_.Clear();
  cacheHost_.Clear();
  return {};
}

std::optional<netip::Addr> MemoryStore::GetByHost(std::string_view host) {
  std::string key(host);
  auto ip = cacheIP_.Get(key);
  if (!ip) return std::nullopt;
  auto back = cacheHost_.Get(*ip);  // keeps both entries recent
  if (!back || *back != host) return std::nullopt;
  return ip;
}

std::optional<std::string> MemoryStore::GetByIP(const netip::Addr& ip) {
  auto host = cacheHost_.Get(ip);
  // The result is dropped; the call just refreshes the host entry.
  if (host) cacheIP_.Get(*host);
  return host;
}

void MemoryStore::PutByHost(std::string_view host, const netip::Addr& ip) {
  cacheIP_.Set(std::string(host), ip);
}

void MemoryStore::PutByIP(const netip::Addr& ip, std::string_view host) {
  cacheHost_.Set(ip, std::string(host));
}

}  // namespace veyra::component::fakeip
