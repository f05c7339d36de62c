// The browsers' hellos as data, from public captures of each version.
#include <random>

#include "engine/component/tls/fingerprint.h"

namespace veyra::component::tls {

namespace {

// A short name for the GREASE placeholder, so that its position in each list below is easy to see.
constexpr std::uint16_t G = kGrease;

// Order matters in these lists as much as content, since a hello is recognised by both.
// RealityHandshake also picks its AEAD from the first suite it knows in the hello.
const std::vector<std::uint16_t> kChromeSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                                  0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                                                  0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<std::uint16_t> kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503,
                                                   0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<std::uint16_t> kAppleSuites = {
    G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
    0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
// 0x0805 stands here twice, so removing duplicates would change the list that is offered.
const std::vector<std::uint16_t> kAppleSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                                  0x0805, 0x0501, 0x0806, 0x0601, 0x0201};

// Chrome from 83 to 114: GREASE at both ends, padding last, optionally shuffled and with ALPS.
HelloTemplate ChromeBase(bool alps, bool shuffle, bool psk) {
  // Base for the Chrome versions as well as Edge, 360Browser and QQBrowser. Callers choose the
  // variant by flags and then edit the returned copy, some of them relying on the order of the
  // last extensions.
  HelloTemplate s;
  s.suites = kChromeSuites;
  s.extensions = {G,
                  kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtPointFormats,
                  kExtSessionTicket,
                  kExtALPN,
                  kExtStatusRequest,
                  kExtSignatureAlgorithms,
                  kExtSCT,
                  kExtKeyShare,
                  kExtPSKModes,
                  kExtSupportedVersions,
                  kExtCompressCertificate};
  // The extension and its protocol list, set further down, depend on the same flag, so neither
  // appears without the other.
  if (alps) s.extensions.push_back(kExtApplicationSettings);
  s.extensions.push_back(G);
  s.extensions.push_back(kExtPadding);
  // TLS 1.3 requires pre_shared_key to be the last extension in a ClientHello, so it goes even
  // after padding, and anything added later has to be placed before it.
  if (psk) s.extensions.push_back(kExtPreSharedKey);
  s.groups = {G, kX25519, kP256, kP384};
  // Shares cover only part of the offered groups: P-256 and P-384 are offered without a key, so a
  // server that wants one of them has to ask for a second hello.
  s.shares = {G, kX25519};
  s.sigAlgs = kChromeSigAlgs;
  s.versions = {G, 0x0304, 0x0303};
  s.alpn = {"h2", "http/1.1"};
  if (alps) s.alps = {"h2"};
  s.certCompression = {2};  // brotli
  // Only the wish to shuffle is recorded here; the list itself stays in the order written above.
  s.shuffleExtensions = shuffle;
  return s;
}

HelloTemplate Chrome120() {
  // The pops below remove by position and need the base list to end in GREASE, padding. With psk
  // set it would end in pre_shared_key, and they would take off that and the padding instead.
  auto s = ChromeBase(true, true, false);
  // 120 drops padding and adds a GREASE ECH before the last GREASE.
  s.extensions.pop_back();  // padding
  s.extensions.pop_back();  // GREASE
  s.extensions.push_back(kExtEncryptedClientHello);
  s.extensions.push_back(G);
  // Goes with the extension pushed above: the list says where it stands, this field which
  // browser's form it takes.
  s.echGrease = EchGrease::kChrome;
  return s;
}

HelloTemplate ChromePQ(bool psk) {
  auto s = ChromeBase(true, true, psk);
  // The hybrid group goes ahead of the classical ones in both lists. The plain X25519 share has to
  // stay, because RealityHandshake looks for exactly that group and does not accept the hybrid
  // share in its place.
  s.groups = {G, kX25519Kyber768, kX25519, kP256, kP384};
  s.shares = {G, kX25519Kyber768, kX25519};
  return s;
}

HelloTemplate Firefox120() {
  // Unlike the Chrome and Apple templates, this one has no GREASE entry in any list and no
  // padding, and it sends a P-256 share beside the X25519 one.
  HelloTemplate s;
  s.suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
              0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtPointFormats,
                  kExtSessionTicket,
                  kExtALPN,
                  kExtStatusRequest,
                  kExtDelegatedCredentials,
                  kExtKeyShare,
                  kExtSupportedVersions,
                  kExtSignatureAlgorithms,
                  kExtPSKModes,
                  kExtRecordSizeLimit,
                  kExtEncryptedClientHello};
  s.groups = {kX25519, kP256, kP384, kP521, 0x0100, 0x0101};
  s.shares = {kX25519, kP256};
  s.sigAlgs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
               0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  // A separate, shorter list than sigAlgs, for the delegated credentials extension named above.
  s.delegatedCredentials = {0x0403, 0x0503, 0x0603, 0x0203};
  s.versions = {0x0304, 0x0303};
  s.alpn = {"h2", "http/1.1"};
  s.recordSizeLimit = 0x4001;
  s.echGrease = EchGrease::kFirefox;
  return s;
}

HelloTemplate Apple(bool compressCert, const std::vector<std::uint16_t>& suites) {
  HelloTemplate s;
  // Copied into the template, so the caller may pass a temporary list, as IOS14 does.
  s.suites = suites;
  s.extensions = {G,
                  kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtPointFormats,
                  kExtALPN,
                  kExtStatusRequest,
                  kExtSignatureAlgorithms,
                  kExtSCT,
                  kExtKeyShare,
                  kExtPSKModes,
                  kExtSupportedVersions};
  // One flag governs both this extension and the algorithm list below, so a template never names
  // one without the other.
  if (compressCert) s.extensions.push_back(kExtCompressCertificate);
  s.extensions.push_back(G);
  s.extensions.push_back(kExtPadding);
  s.groups = {G, kX25519, kP256, kP384, kP521};
  s.shares = {G, kX25519};
  s.sigAlgs = kAppleSigAlgs;
  // Reaches two versions further down than the Chrome list, which stops at 0x0303.
  s.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  s.alpn = {"h2", "http/1.1"};
  if (compressCert) s.certCompression = {1};  // zlib
  return s;
}

HelloTemplate IOS14() {
  return Apple(false, {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
                       0xcca8, 0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013,
                       0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a});
}

// OkHttp on Android 11: TLS 1.2 only, no key share.
HelloTemplate Android11() {
  // The shares, versions and ALPN lists stay at their defaults, matching the extension list, which
  // names none of those three.
  HelloTemplate s;
  s.suites = {0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8, 0xc009,
              0xc013, 0xc00a, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {kExtServerName,         kExtExtendedMasterSecret, kExtRenegotiationInfo,
                  kExtSupportedGroups,    kExtPointFormats,         kExtStatusRequest,
                  kExtSignatureAlgorithms};
  s.groups = {kX25519, kP256, kP384};
  s.sigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  return s;
}

HelloTemplate Browser360() {
  auto s = ChromeBase(false, false, false);
  // The Chrome suites in the same order with 0x000a added at the end. The whole list is replaced,
  // so a change to kChromeSuites does not reach this profile.
  s.suites = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
              0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x000a};
  return s;
}

HelloTemplate QQ11() { return ChromeBase(true, false, false); }

}  // namespace

HelloTemplate RandomizedTemplate(std::uint64_t seed, const RandomWeights& w) {
  // Every choice comes from this one generator, so the same seed and weights repeat the same
  // template within one standard library. An added, removed or reordered draw changes the outcome
  // for existing seeds.
  std::mt19937_64 gen(seed);
  // The draw lies in [0, 1), so a weight of 0 never passes.
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(gen) < p; };
  HelloTemplate s;
  const bool tls13 = chance(w.tls13);
  const bool grease = chance(w.grease);
  std::vector<std::uint16_t> tls12Suites = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                                            0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  std::vector<std::uint16_t> kept;
  for (auto x : tls12Suites)
    if (!chance(w.removeSuite)) kept.push_back(x);
  // With a high removal weight all twelve suites can go; this one keeps the TLS 1.2 part from
  // being empty.
  if (kept.empty()) kept.push_back(0xc02f);
  std::shuffle(kept.begin(), kept.end(), gen);
  if (grease) s.suites.push_back(G);
  if (tls13) {
    std::vector<std::uint16_t> t13 = {0x1301, 0x1302, 0x1303};
    // The two generations are shuffled apart and joined afterwards, so TLS 1.3 suites stay ahead
    // of the TLS 1.2 ones, with GREASE before both.
    std::shuffle(t13.begin(), t13.end(), gen);
    s.suites.insert(s.suites.end(), t13.begin(), t13.end());
  }
  s.suites.insert(s.suites.end(), kept.begin(), kept.end());

  s.groups = {kX25519, kP256, kP384};
  s.sigAlgs = kChromeSigAlgs;
  if (chance(w.ecdsaSha1)) s.sigAlgs.push_back(0x0203);
  s.alpn = chance(w.alpnH2) ? std::vector<std::string>{"h2", "http/1.1"}
                            : std::vector<std::string>{"http/1.1"};
  std::vector<std::uint16_t> exts = {kExtServerName,
                                     kExtExtendedMasterSecret,
                                     kExtRenegotiationInfo,
                                     kExtSupportedGroups,
                                     kExtPointFormats,
                                     kExtSessionTicket,
                                     kExtALPN,
                                     kExtStatusRequest,
                                     kExtSignatureAlgorithms,
                                     kExtSCT};
  // Without TLS 1.3 the versions and shares stay empty and their extensions are left out. GREASE
  // then appears only among the suites and extensions, not in the groups.
  if (tls13) {
    s.versions = {0x0304, 0x0303};
    s.shares = chance(w.p256FirstShare) ? std::vector<std::uint16_t>{kP256, kX25519}
                                        : std::vector<std::uint16_t>{kX25519};
    exts.insert(exts.end(), {kExtKeyShare, kExtPSKModes, kExtSupportedVersions});
    if (grease) {
      s.groups.insert(s.groups.begin(), G);
      s.shares.insert(s.shares.begin(), G);
      s.versions.insert(s.versions.begin(), G);
    }
  }
  // Shuffling comes before GREASE and padding are added, so those keep their places: GREASE, the
  // shuffled extensions, GREASE, padding.
  std::shuffle(exts.begin(), exts.end(), gen);
  if (grease) {
    exts.insert(exts.begin(), G);
    exts.push_back(G);
  }
  if (chance(w.padding)) exts.push_back(kExtPadding);
  s.extensions = std::move(exts);
  return s;
}

HelloTemplate TemplateOf(const Profile& p, bool profileWeights) {
  // The seed is used either way; profileWeights only decides whether the profile's own weights or
  // the defaults apply.
  if (p.randomized) return RandomizedTemplate(p.seed, profileWeights ? p.weights : RandomWeights{});
  const auto& v = p.version;
  // A Chrome version not listed here matches none of the later clients either and ends at the
  // final return, so it gets the 120 template. The other clients ignore the version.
  if (p.client == "Chrome") {
    if (v == "120") return Chrome120();
    if (v == "100_PSK") return ChromeBase(true, false, true);
    if (v == "106") return ChromeBase(true, true, false);
    if (v == "114_PSK") return ChromeBase(true, true, true);
    if (v == "115_PQ") return ChromePQ(false);
    if (v == "115_PQ_PSK") return ChromePQ(true);
  }
  if (p.client == "Firefox") return Firefox120();
  if (p.client == "Safari") return Apple(true, kAppleSuites);
  if (p.client == "iOS") return IOS14();
  if (p.client == "Android") return Android11();
  if (p.client == "Edge") return ChromeBase(false, false, false);
  if (p.client == "360Browser") return Browser360();
  if (p.client == "QQBrowser") return QQ11();
  return Chrome120();
}

}  // namespace veyra::component::tls
