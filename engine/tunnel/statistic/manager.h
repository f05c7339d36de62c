// Traffic counters and the table of live connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/utils/uuid.h"
#include "engine/constant/adapters.h"
#include "engine/constant/metadata.h"
#include "engine/constant/rule.h"

namespace veyra::tunnel::statistic {

struct TrackerInfo {
  utils::UUID UUID;
  constant::MetadataPtr Metadata;
  std::atomic<std::int64_t> UploadTotal{0};
  std::atomic<std::int64_t> DownloadTotal{0};
  std::chrono::system_clock::time_point Start;
  constant::Chain Chain;
  std::string Rule;
  std::string RulePayload;

  // "id", "metadata", "upload", "download", "start", "chains", "rule", "rulePayload".
  std::string MarshalJSON() const;
};

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual std::string ID() const = 0;
  virtual const TrackerInfo& Info() const = 0;
  // Leaves the manager and closes the wrapped connection; safe from any thread.
  virtual void Close() = 0;
  virtual const constant::Chain& Chains() const = 0;
  virtual std::string RemoteDestination() const = 0;
};

using TrackerPtr = std::shared_ptr<Tracker>;

struct Snapshot {
  std::int64_t DownloadTotal = 0;
  std::int64_t UploadTotal = 0;
  std::vector<TrackerPtr> Connections;
  std::uint64_t Memory = 0;

  // "downloadTotal", "uploadTotal", "connections" (null when empty), "memory".
  std::string MarshalJSON() const;
};

class Manager {
 public:
  Manager() = default;

  void Join(const TrackerPtr& t);
  void Leave(const Tracker& t);
  TrackerPtr Get(const std::string& id) const;
  void Range(const std::function<bool(const TrackerPtr&)>& visit) const;
  Snapshot GetSnapshot() const;
  std::pair<std::int64_t, std::int64_t> Now() const;
  std::pair<std::int64_t, std::int64_t> Current(bool onlyProxy) const;
  std::pair<std::int64_t, std::int64_t> Total(bool onlyProxy) const;
  // Samples the resident set size, then returns it.
  std::uint64_t Memory();
  void ResetStatistic();
  void PushUploaded(std::int64_t n);
  void PushDownloaded(std::int64_t n);
  // Counts n bytes for a connection whose chain starts with `firstHop`.
  void CountUpload(std::int64_t n, bool direct);
  void CountDownload(std::int64_t n, bool direct);
  // The once-a-second fold of the counters of the last tick into the blips.
  void Tick();
  // Starts the 1 s ticker on the runtime (once).
  void StartTicker();

  // Called with every new tracker before it joins (installed once at start).
  void SetRequestHook(std::function<void(const TrackerPtr&)> hook);

 private:
  void UpdateMemory();

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<Tracker>> connections_;
  std::atomic<std::int64_t> uploadTemp_{0}, downloadTemp_{0}, uploadBlip_{0}, downloadBlip_{0},
      uploadTotal_{0}, downloadTotal_{0};
  std::atomic<std::int64_t> proxyUploadTemp_{0}, proxyDownloadTemp_{0}, proxyUploadBlip_{0},
      proxyDownloadBlip_{0}, proxyUploadTotal_{0}, proxyDownloadTotal_{0};
  std::atomic<std::uint64_t> memory_{0};
  std::atomic<bool> tickerStarted_{false};
  std::mutex hookMu_;
  std::function<void(const TrackerPtr&)> hook_;
};

// The one manager of the process.
Manager& DefaultManager();

}  // namespace veyra::tunnel::statistic
