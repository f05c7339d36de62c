/*
 * Keeps one shared entry per client key, holding the sender, the local connections and their
 * condition variables, and forwards replies to a replaceable target. The table lock covers only
 * the key map, while each entry has its own lock for its side maps. Methods for local connections
 * fetch the entry first and then lock it, so they never hold both locks at once.
 */
#include "engine/tunnel/nat/table.h"

namespace veyra::tunnel::nat {

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(
    const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) {
  // The common case, an existing key, needs only the shared lock.
  if (auto e = GetEntry(key)) return {e->sender, true};
  std::unique_lock lock(mu_);
  // Looks again, because another caller may have added the key between the shared lock and this
  // one.
  if (auto it = mapping_.find(key); it != mapping_.end()) return {it->second->sender, true};
  // Made under the lock: concurrent callers for the same key wait for this one sender.
  auto e = std::make_shared<Entry>();
  // The maker must not call back into this table, since mu_ is held and is not recursive. If it
  // throws, the key stays absent.
  e->sender = maker();
  mapping_.emplace(key, e);
  return {e->sender, false};
}

// Removes the entry without calling Close on its sender. Callers that still hold the sender or the
// entry keep it alive.
void Table::Delete(const std::string& key) {
  std::shared_ptr<Entry> dropped;  // released after the lock
  std::unique_lock lock(mu_);
  if (auto it = mapping_.find(key); it != mapping_.end()) {
    dropped = std::move(it->second);
    mapping_.erase(it);
  }
}

// The returned pointer keeps the entry alive once the lock is gone, even if Delete removes the key
// meanwhile.
std::shared_ptr<Table::Entry> Table::GetEntry(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = mapping_.find(key);
  return it == mapping_.end() ? nullptr : it->second;
}

// False means that lAddr has no entry or that rAddr is already taken; the first connection stays
// in place.
bool Table::AddForLocalConn(const std::string& lAddr, const std::string& rAddr,
                            std::shared_ptr<constant::PacketConn> conn) {
  auto e = GetEntry(lAddr);
  if (!e) return false;
  std::lock_guard lock(e->mu);
  return e->localConns.emplace(rAddr, std::move(conn)).second;
}

std::shared_ptr<constant::PacketConn> Table::GetForLocalConn(const std::string& lAddr,
                                                             const std::string& rAddr) {
  auto e = GetEntry(lAddr);
  if (!e) return nullptr;
  std::lock_guard lock(e->mu);
  auto it = e->localConns.find(rAddr);
  return it == e->localConns.end() ? nullptr : it->second;
}

void Table::DeleteForLocalConn(const std::string& lAddr, const std::string& rAddr) {
  if (auto e = GetEntry(lAddr)) {
    std::lock_guard lock(e->mu);
    e->localConns.erase(rAddr);
  }
}

// The flag is true when the condition variable already existed, so the caller that created it sees
// false. A null pointer means there is no entry for lAddr.
std::pair<std::shared_ptr<std::condition_variable_any>, bool> Table::GetOrCreateLockForLocalConn(
    const std::string& lAddr, const std::string& key) {
  auto e = GetEntry(lAddr);
  if (!e) return {nullptr, false};
  std::lock_guard lock(e->mu);
  auto [it, inserted] = e->localLocks.try_emplace(key);
  if (inserted) it->second = std::make_shared<std::condition_variable_any>();
  return {it->second, !inserted};
}

// Only drops the table's reference: it wakes nobody, and holders of the pointer can go on using
// it.
void Table::DeleteLockForLocalConn(const std::string& lAddr, const std::string& key) {
  if (auto e = GetEntry(lAddr)) {
    std::lock_guard lock(e->mu);
    e->localLocks.erase(key);
  }
}

void Table::RangeForLocalConn(
    const std::string& lAddr,
    const std::function<bool(const std::string&, const std::shared_ptr<constant::PacketConn>&)>&
        f) {
  auto e = GetEntry(lAddr);
  if (!e) return;
  // Visit a copy so the visitor may change the map.
  std::map<std::string, std::shared_ptr<constant::PacketConn>> conns;
  {
    std::lock_guard lock(e->mu);
    conns = e->localConns;
  }
  // A connection removed by the visitor is still visited if it was in the copy.
  for (const auto& [k, v] : conns)
    if (!f(k, v)) break;
}

std::unique_ptr<Table> New() { return std::make_unique<Table>(); }

// The loaded pointer keeps the target alive across the await, even if UpdateWriteBack replaces it
// meanwhile.
constant::Task<Result<std::size_t>> WriteBackProxy::WriteBack(std::span<const std::byte> b,
                                                              const constant::Addr& from) {
  auto target = wb_.load();  // one whole target for this write
  if (!target) co_return Unexpected("no write-back target");
  co_return co_await target->WriteBack(b, from);
}

constant::Task<Result<void>> WriteBackProxy::WriteBackBatch(
    std::span<const constant::WriteBackDatagram> batch) {
  auto target = wb_.load();
  if (!target) co_return Unexpected("no write-back target");
  co_return co_await target->WriteBackBatch(batch);
}

std::shared_ptr<WriteBackProxy> NewWriteBackProxy(std::shared_ptr<constant::WriteBacker> wb) {
  return std::make_shared<WriteBackProxy>(std::move(wb));
}

}  // namespace veyra::tunnel::nat
