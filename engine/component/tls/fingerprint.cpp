#include "engine/component/tls/fingerprint.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <random>

#include "engine/common/once/once.h"
#include "engine/log/log.h"

namespace veyra::component::tls {

namespace {

struct Entry {
  std::string_view name;
  Profile profile;
};

std::uint64_t DrawSeed() {
  std::uint64_t s = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&s), sizeof s);
  return s;
}

const std::vector<Entry>& Table() {
  static const std::vector<Entry> table = [] {
    RandomWeights randomizedWeights;
    randomizedWeights.tls13 = 1.0;
    randomizedWeights.p256FirstShare = 0.0;
    return std::vector<Entry>{
        {"chrome", {"Chrome", "120"}},
        {"chrome_psk", {"Chrome", "100_PSK"}},
        {"chrome_psk_shuffle", {"Chrome", "106"}},
        {"chrome_padding_psk_shuffle", {"Chrome", "114_PSK"}},
        {"chrome_pq", {"Chrome", "115_PQ"}},
        {"chrome_pq_psk", {"Chrome", "115_PQ_PSK"}},
        {"firefox", {"Firefox", "120"}},
        {"safari", {"Safari", "16.0"}},
        {"ios", {"iOS", "14"}},
        {"android", {"Android", "11"}},
        {"edge", {"Edge", "85"}},
        {"360", {"360Browser", "7.5"}},
        {"qq", {"QQBrowser", "11.1"}},
        {"randomized", {"Randomized", "0", true, DrawSeed(), randomizedWeights}},
    };
  }();
  return table;
}

const Profile* Find(std::string_view name) {
  for (const auto& e : Table())
    if (e.name == name) return &e.profile;
  return nullptr;
}

once::Once rollOnce;
Profile rolled;

std::mutex globalMu;
std::string globalName;

}  // namespace

std::string_view RollName(unsigned r) {
  if (r < 6) return "chrome";
  if (r < 9) return "safari";
  if (r < 11) return "ios";
  return "firefox";
}

Profile RollFingerprint() {
  std::uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  auto name = RollName(static_cast<unsigned>(r % 12));
  log::Debugln("initial random HelloID:%s", name);
  return *Find(name);
}

std::optional<Profile> GetFingerprint(std::string_view name) {
  if (name == "none") return std::nullopt;
  rollOnce.Do([] { rolled = RollFingerprint(); });
  if (name == "random") {
    log::Debugln("use initial random HelloID:%s", rolled.client);
    return rolled;
  }
  if (const auto* p = Find(name)) {
    log::Debugln("use specified fingerprint:%s", p->client);
    return *p;
  }
  log::Warnln("wrong ClientFingerprint:%s", name);
  return std::nullopt;
}

void SetGlobalClientFingerprint(std::string name) {
  std::lock_guard lock(globalMu);
  globalName = std::move(name);
}

std::string GlobalClientFingerprint() {
  std::lock_guard lock(globalMu);
  return globalName;
}

bool HaveGlobalFingerprint() {
  std::lock_guard lock(globalMu);
  return !globalName.empty() && globalName != "none";
}

}  // namespace veyra::component::tls
