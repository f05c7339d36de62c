/*
 * Keeps byte counters and a table of weak references to live connections, and renders both as
 * JSON. Bytes come in through CountUpload and CountDownload, which add them to a per-tick
 * accumulator and to a running total; once a second Tick moves the accumulators into the blips
 * that Now and Current report. The counters are atomics read without a lock, so a snapshot taken
 * while traffic flows may mix values from slightly different moments. The table is guarded by a
 * shared mutex and the request hook by a mutex of its own.
 */
#include "engine/tunnel/statistic/manager.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/timefmt.h"
#include "engine/constant/metadata_json.h"

namespace veyra::tunnel::statistic {

namespace {

nlohmann::ordered_json InfoJson(const TrackerInfo& i) {
  nlohmann::ordered_json j;
  j["id"] = i.UUID.String();
  // A default-constructed json value is null, so a record without metadata still carries the key.
  j["metadata"] = i.Metadata ? constant::MetadataToJson(*i.Metadata) : nlohmann::ordered_json();
  j["upload"] = i.UploadTotal.load();
  j["download"] = i.DownloadTotal.load();
  j["start"] = utils::FormatRFC3339Nano(i.Start);
  j["chains"] = static_cast<const std::vector<std::string>&>(i.Chain);
  j["rule"] = i.Rule;
  j["rulePayload"] = i.RulePayload;
  return j;
}

}  // namespace

std::string TrackerInfo::MarshalJSON() const { return InfoJson(*this).dump(); }

// Each connection is written as soon as it is built: a tree of every connection at once costs
// more in allocation than in writing (the controller asks with tens of thousands tracked).
std::string Snapshot::MarshalJSON() const {
  std::string out = "{\"downloadTotal\":" + std::to_string(DownloadTotal) +
                    ",\"uploadTotal\":" + std::to_string(UploadTotal) + ",\"connections\":";
  if (Connections.empty()) {
    out += "null";
  } else {
    // Room for 640 bytes per connection, so 1,000 connections reserve 640,000 bytes at once;
    // longer records only make the string grow again.
    out.reserve(Connections.size() * 640);
    out += '[';
    for (std::size_t i = 0; i < Connections.size(); ++i) {
      if (i > 0) out += ',';
      out += InfoJson(Connections[i]->Info()).dump();
    }
    out += ']';
  }
  out += ",\"memory\":" + std::to_string(Memory) + "}";
  return out;
}

void Manager::SetRequestHook(std::function<void(const TrackerPtr&)> hook) {
  std::lock_guard lock(hookMu_);
  hook_ = std::move(hook);
}

void Manager::Join(const TrackerPtr& t) {
  // The hook is copied under its lock and called with no lock held, so it may call back into the
  // manager without deadlock. At that point Get does not find the tracker yet.
  std::function<void(const TrackerPtr&)> hook;
  {
    std::lock_guard lock(hookMu_);
    hook = hook_;
  }
  if (hook) hook(t);
  std::unique_lock lock(mu_);
  // The table holds a weak_ptr, so an entry does not keep its tracker alive.
  connections_[t->ID()] = t;
}

// Erasing an absent id does nothing, so a second Leave for the same tracker has no effect.
void Manager::Leave(const Tracker& t) {
  std::unique_lock lock(mu_);
  connections_.erase(t.ID());
}

// Null means either an unknown id or a tracker already destroyed while its entry was still in the
// table.
TrackerPtr Manager::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.lock();
}

// Strong references are gathered under the shared lock and visited after it is released. A visitor
// may therefore close a tracker, which takes the same mutex exclusively through Leave. Expired
// entries are skipped, and the order is that of the hash map.
void Manager::Range(const std::function<bool(const TrackerPtr&)>& visit) const {
  std::vector<TrackerPtr> live;
  {
    std::shared_lock lock(mu_);
    live.reserve(connections_.size());
    for (const auto& [id, w] : connections_)
      if (auto t = w.lock()) live.push_back(std::move(t));
  }
  for (const auto& t : live)
    if (!visit(t)) return;
}

Snapshot Manager::GetSnapshot() const {
  Snapshot s;
  Range([&](const TrackerPtr& t) {
    s.Connections.push_back(t);
    return true;
  });
  s.UploadTotal = uploadTotal_.load();
  s.DownloadTotal = downloadTotal_.load();
  // This is the last sample, not a new one: it stays 0 until Memory() has been called.
  s.Memory = memory_.load();
  return s;
}

std::pair<std::int64_t, std::int64_t> Manager::Now() const {
  return {uploadBlip_.load(), downloadBlip_.load()};
}

std::pair<std::int64_t, std::int64_t> Manager::Current(bool onlyProxy) const {
  if (onlyProxy) return {proxyUploadBlip_.load(), proxyDownloadBlip_.load()};
  return Now();
}

std::pair<std::int64_t, std::int64_t> Manager::Total(bool onlyProxy) const {
  if (onlyProxy) return {proxyUploadTotal_.load(), proxyDownloadTotal_.load()};
  return {uploadTotal_.load(), downloadTotal_.load()};
}

// The second field of statm is the resident size in pages: 2,500 pages of 4,096 bytes give
// 10,240,000. If the file cannot be opened or parsed, the previous sample stays.
void Manager::UpdateMemory() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return;
  unsigned long size = 0, resident = 0;
  int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n == 2) memory_.store(static_cast<std::uint64_t>(resident) * sysconf(_SC_PAGESIZE));
}

std::uint64_t Manager::Memory() {
  UpdateMemory();
  return memory_.load();
}

// Clears the manager's traffic counters only; the totals inside each tracker, the table and the
// memory sample are kept.
void Manager::ResetStatistic() {
  for (auto* c : {&uploadTemp_, &downloadTemp_, &uploadBlip_, &downloadBlip_, &uploadTotal_,
                  &downloadTotal_, &proxyUploadTemp_, &proxyDownloadTemp_, &proxyUploadBlip_,
                  &proxyDownloadBlip_, &proxyUploadTotal_, &proxyDownloadTotal_})
    c->store(0);
}

void Manager::PushUploaded(std::int64_t n) {
  uploadTemp_.fetch_add(n, std::memory_order_relaxed);
  uploadTotal_.fetch_add(n, std::memory_order_relaxed);
}

void Manager::PushDownloaded(std::int64_t n) {
  downloadTemp_.fetch_add(n, std::memory_order_relaxed);
  downloadTotal_.fetch_add(n, std::memory_order_relaxed);
}

// Proxy traffic is a subset of all traffic: 10 bytes with direct false raise both the proxy and
// the overall counters by 10, with direct true only the overall ones.
void Manager::CountUpload(std::int64_t n, bool direct) {
  if (!direct) {
    proxyUploadTemp_.fetch_add(n, std::memory_order_relaxed);
    proxyUploadTotal_.fetch_add(n, std::memory_order_relaxed);
  }
  PushUploaded(n);
}

void Manager::CountDownload(std::int64_t n, bool direct) {
  if (!direct) {
    proxyDownloadTemp_.fetch_add(n, std::memory_order_relaxed);
    proxyDownloadTotal_.fetch_add(n, std::memory_order_relaxed);
  }
  PushDownloaded(n);
}

// exchange reads and clears in one step, so bytes added meanwhile land in this tick or the next. A
// separate load and store could lose them.
void Manager::Tick() {
  uploadBlip_.store(uploadTemp_.exchange(0));
  downloadBlip_.store(downloadTemp_.exchange(0));
  proxyUploadBlip_.store(proxyUploadTemp_.exchange(0));
  proxyDownloadBlip_.store(proxyDownloadTemp_.exchange(0));
}

void Manager::StartTicker() {
  // exchange returns the old value, so only the first caller gets past this line, even when
  // several race.
  if (tickerStarted_.exchange(true)) return;
  // The manager is passed as a parameter, which is copied into the coroutine frame; a capture
  // would die with the temporary lambda while the coroutine still runs.
  runtime::SpawnStrand(
      [](Manager* m) -> constant::Task<void> {
        namespace asio = boost::asio;
        asio::steady_timer t(co_await asio::this_coro::executor);
        auto next = std::chrono::steady_clock::now();
        while (true) {
          // Deadlines advance from the previous deadline rather than from the present time, so a
          // late wake-up does not shift later ticks.
          next += std::chrono::seconds(1);
          t.expires_at(next);
          auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          m->Tick();
        }
      }(this),
      "statistic ticker");
}

Manager& DefaultManager() {
  // Allocated once and never deleted, so the ticker's raw pointer stays valid until the process
  // ends.
  static Manager* m = [] {
    auto* mm = new Manager();
    mm->StartTicker();
    return mm;
  }();
  return *m;
}

}  // namespace veyra::tunnel::statistic
