// Browser client-hello profiles by the configuration's fingerprint names, the per-process
// roll behind "random", and the process-wide "global-client-fingerprint".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/component/tls/hello.h"

namespace veyra::component::tls {

// Choice weights of a randomised hello.
struct RandomWeights {
  double tls13 = 0.4;            // TLS 1.3 offered as the highest version
  double p256FirstShare = 0.25;  // P-256 as the first key share
  double alpnH2 = 0.5;
  double grease = 0.5;
  double padding = 0.5;
  double removeSuite = 0.4;  // per suite
  double ecdsaSha1 = 0.63;
};

struct Profile {
  std::string client;   // family: "Chrome", "Firefox", "Safari", ...
  std::string version;  // "120", "100_PSK", ..., "0" for the randomised hello
  bool randomized = false;
  std::uint64_t seed = 0;  // randomised hellos: drawn once per process
  RandomWeights weights;   // randomised hellos: the profile's own weights
};

// The hello template of a profile. A randomised profile is made from its seed with the library's
// default weights, or with the profile's own when `profileWeights`.
HelloTemplate TemplateOf(const Profile& p, bool profileWeights = false);
HelloTemplate RandomizedTemplate(std::uint64_t seed, const RandomWeights& w);

// "none" (and no other name) is not found without a log line; an unknown name logs
// "wrong ClientFingerprint:%s". Any other lookup makes the per-process roll first.
std::optional<Profile> GetFingerprint(std::string_view name);
// A weighted choice: "chrome" 6, "safari" 3, "ios" 2, "firefox" 1.
Profile RollFingerprint();
// The name the roll picks for a uniform draw `r` in [0, 12).
std::string_view RollName(unsigned r);

void SetGlobalClientFingerprint(std::string name);
std::string GlobalClientFingerprint();
// Neither empty nor "none".
bool HaveGlobalFingerprint();

}  // namespace veyra::component::tls
