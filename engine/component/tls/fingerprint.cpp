/*
 * Resolves a fingerprint name to a browser profile. The names live in a fixed table, "random"
 * stands for one entry picked by a weighted roll and then kept, and a separate mutex-guarded
 * string holds the global choice.
 */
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

Profile Named(std::string client, std::string version) {
  Profile p;
  p.client = std::move(client);
  p.version = std::move(version);
  return p;
}

const std::vector<Entry>& Table() {
  // Built once, on the first call, and never changed afterwards, so the pointers that Find returns
  // stay valid.
  static const std::vector<Entry> table = [] {
    Profile randomized = Named("Randomized", "0");
    randomized.randomized = true;
    randomized.seed = DrawSeed();
    randomized.weights.tls13 = 1.0;
    randomized.weights.p256FirstShare = 0.0;
    return std::vector<Entry>{
        {"chrome", Named("Chrome", "120")},
        {"chrome_psk", Named("Chrome", "100_PSK")},
        {"chrome_psk_shuffle", Named("Chrome", "106")},
        {"chrome_padding_psk_shuffle", Named("Chrome", "114_PSK")},
        {"chrome_pq", Named("Chrome", "115_PQ")},
        {"chrome_pq_psk", Named("Chrome", "115_PQ_PSK")},
        {"firefox", Named("Firefox", "120")},
        {"safari", Named("Safari", "16.0")},
        {"ios", Named("iOS", "14")},
        {"android", Named("Android", "11")},
        {"edge", Named("Edge", "85")},
        {"360", Named("360Browser", "7.5")},
        {"qq", Named("QQBrowser", "11.1")},
        {"randomized", randomized},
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
  // The bounds are running totals of the weights: 6, 6 + 3 = 9, 9 + 2 = 11, and the rest of the 12
  // values goes to firefox.
  if (r < 6) return "chrome";
  if (r < 9) return "safari";
  if (r < 11) return "ios";
  return "firefox";
}

Profile RollFingerprint() {
  std::uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  // The remainder lies between 0 and 11. A draw of 20 gives 8, which is safari.
  auto name = RollName(static_cast<unsigned>(r % 12));
  log::Debugln("initial random HelloID:%s", name);
  // Each name RollName can return has an entry in Table, so Find does not give null here.
  return *Find(name);
}

std::optional<Profile> GetFingerprint(std::string_view name) {
  if (name == "none") return std::nullopt;
  // rolled is written only inside this call and just read afterwards, which is why it has no mutex
  // of its own, unlike globalName.
  rollOnce.Do([] { rolled = RollFingerprint(); });
  if (name == "random") {
    log::Debugln("use initial random HelloID:%s", rolled.client);
    return rolled;
  }
  // "random" has no entry in the table and must be dealt with before this lookup; "randomized" is
  // a different name that does have one.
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
