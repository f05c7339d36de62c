/*
 * Tests the TLS client at three levels: profile lookup, the ClientHello bytes built from a
 * profile, and handshakes with a local openssl s_server. The hello tests draw from a seeded byte
 * source, so output can be compared with stored hex. The interop tests share one temporary set of
 * certificates made with the openssl command, start a Server on a free loopback port and pass a
 * GET through Connect, UClient and Get. Where the certificates or the server cannot be set up,
 * they fail in CI and skip elsewhere.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "engine/common/net/pipe.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/tls13/hello.h"
#include "engine/component/tls/fingerprint.h"
#include "engine/component/tls/kyber768.h"
#include "engine/component/tls/uconn.h"
#include "engine/log/log.h"
#include "tests/support/ci.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace veyra::component::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A reproducible byte source (SplitMix64).
RandomSource FixedRandom(std::uint64_t seed) {
  // The state sits behind a shared pointer, so copies of the returned source continue one stream
  // instead of each starting again from the seed.
  auto state = std::make_shared<std::uint64_t>(seed);
  return [state](std::span<std::uint8_t> out) {
    for (auto& b : out) {
      std::uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      // Each output byte costs one full step and keeps its low 8 bits, so the stream does not
      // depend on how requests are split: one request for 32 bytes gives the same as two for 16.
      b = static_cast<std::uint8_t>(z ^ (z >> 31));
    }
  };
}

// Lower case, high nibble first, two digits a byte: 0x0a becomes "0a". The golden files are
// compared as text, so the case of the digits matters.
std::string Hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

const fs::path kTestdata = VEYRA_TLS_TESTDATA;

// Each name serves both as a lookup key and as the stem of a golden file, so a new entry needs its
// file written by the update mode first.
const char* const kNames[] = {"chrome",
                              "chrome_psk",
                              "chrome_psk_shuffle",
                              "chrome_padding_psk_shuffle",
                              "chrome_pq",
                              "chrome_pq_psk",
                              "firefox",
                              "safari",
                              "ios",
                              "android",
                              "edge",
                              "360",
                              "qq"};

ClientConfig Cfg(component::ca::TLSConfig roots, std::string name, std::string pin = {}) {
  ClientConfig c;
  c.roots = std::move(roots);
  c.serverName = std::move(name);
  c.pin = std::move(pin);
  return c;
}

// Log lines emitted while `fn` runs.
std::vector<std::string> Logged(const std::function<void()>& fn) {
  // The subscription is taken before `fn` runs and drained before it is given up. The old level is
  // put back so that later tests do not run at Debug.
  auto sub = log::Subscribe();
  auto old = log::Level();
  log::SetLevel(log::LogLevel::Debug);
  fn();
  std::vector<std::string> out;
  while (auto e = sub->TryReceive()) out.push_back(e->Payload);
  log::UnSubscribe(sub);
  log::SetLevel(old);
  return out;
}

TEST(Fingerprint, LookupNamesAndRoll) {
  // The order of these lookups matters: the roll's own line has to be out before "foo" is
  // captured, or the count of one below would not hold.
  EXPECT_TRUE(Logged([] { EXPECT_FALSE(GetFingerprint("none")); }).empty());
  ASSERT_TRUE(GetFingerprint("chrome"));  // the roll, logged once
  auto foo = Logged([] { EXPECT_FALSE(GetFingerprint("foo")); });
  ASSERT_EQ(foo.size(), 1u);
  EXPECT_EQ(foo[0], "wrong ClientFingerprint:foo");
  // Two lookups of "random" have to agree, so the pick is held and not drawn again for each call.
  auto a = GetFingerprint("random"), b = GetFingerprint("random");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->client, b->client);
  EXPECT_EQ(GetFingerprint("chrome")->version, "120");
  EXPECT_EQ(GetFingerprint("ios")->client, "iOS");
  for (const char* n : kNames) EXPECT_TRUE(GetFingerprint(n)) << n;

  std::mt19937 gen(7);
  std::map<std::string_view, int> count;
  // The twelve possible rolls are split 6, 3, 2 and 1, so 12000 draws should give about 6000,
  // 3000, 2000 and 1000. The margins are near five standard deviations; for chrome one deviation
  // is about 55. The generator's seed is fixed, so the counts repeat from run to run.
  for (int i = 0; i < 12000; ++i) count[RollName(gen() % 12)]++;
  EXPECT_NEAR(count["chrome"], 6000, 300);
  EXPECT_NEAR(count["safari"], 3000, 250);
  EXPECT_NEAR(count["ios"], 2000, 200);
  EXPECT_NEAR(count["firefox"], 1000, 150);

  SetGlobalClientFingerprint("none");
  EXPECT_FALSE(HaveGlobalFingerprint());
  SetGlobalClientFingerprint("chrome");
  EXPECT_TRUE(HaveGlobalFingerprint());
  SetGlobalClientFingerprint("");
  EXPECT_FALSE(HaveGlobalFingerprint());
}

// The built hellos, byte for byte, from a fixed source; VEYRA_UPDATE_GOLDEN=1 rewrites them.
TEST(Hello, GoldenBytes) {
  // Presence alone counts, so setting the variable to 0 also rewrites the files.
  const bool update = std::getenv("VEYRA_UPDATE_GOLDEN") != nullptr;
  for (const char* name : kNames) {
    auto profile = GetFingerprint(name);
    ASSERT_TRUE(profile);
    HelloParams p;
    p.serverName = "example.com";
    auto tmpl = TemplateOf(*profile);
    auto h = BuildHello(tmpl, p, FixedRandom(1));
    ASSERT_TRUE(h) << name << ": " << h.error().Message();
    auto parsed = tls13::ParseClientHello(h->raw);
    ASSERT_TRUE(parsed) << name;
    // 39 is the handshake header (4), the version (2), the random (32) and the session ID's length
    // byte (1).
    EXPECT_EQ(parsed->sessionIDOffset, 39u);
    EXPECT_EQ(parsed->sessionID.size(), 32u);
    EXPECT_EQ(parsed->serverName, "example.com") << name;
    auto file = kTestdata / "golden" / (std::string(name) + ".hex");
    if (update) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << Hex(h->raw) << "\n";
      // An update run stops here for each profile, so neither the comparison nor the repeat checks
      // below are made.
      continue;
    }
    std::ifstream f(file);
    std::string want;
    // A missing golden file leaves `want` empty, and the comparison then fails.
    f >> want;
    EXPECT_EQ(Hex(h->raw), want) << name;
    // The same source gives the same bytes; another gives others.
    auto again = BuildHello(tmpl, p, FixedRandom(1));
    EXPECT_EQ(again->raw, h->raw);
    EXPECT_NE(BuildHello(tmpl, p, FixedRandom(2))->raw, h->raw);
  }
}

// The hybrid share: X25519 (32) || Kyber768 public key (1184) out; the server's X25519 key ||
// ciphertext in gives both secrets, X25519 first; any other length is refused.
TEST(Hello, X25519Kyber768Share) {
  auto mine = GenerateShare(kX25519Kyber768, FixedRandom(3));
  ASSERT_TRUE(mine) << mine.error().Message();
  ASSERT_EQ(mine->publicKey.size(), 32 + kyber768::kPublicKeySize);
  auto server = GenerateShare(kX25519, FixedRandom(4));
  ASSERT_TRUE(server);
  // The server's side is worked out separately: X25519 against the first 32 bytes of the client's
  // share, and a Kyber encapsulation against the rest. The two results joined are what the client
  // must reach from the server's answer.
  auto x = SharedSecret(*server, ByteView(mine->publicKey).first(32));
  ASSERT_TRUE(x);
  std::array<std::uint8_t, 32> m{};
  // A fixed message makes the encapsulation repeatable.
  m.fill(9);
  std::array<std::uint8_t, kyber768::kCiphertextSize> ct;
  std::array<std::uint8_t, kyber768::kSharedSecretSize> kss;
  ASSERT_TRUE(kyber768::Encapsulate(
      ByteView(mine->publicKey).subspan(32).first<kyber768::kPublicKeySize>(), m, ct, kss));
  Bytes peer = server->publicKey;
  peer.insert(peer.end(), ct.begin(), ct.end());
  auto both = SharedSecret(*mine, peer);
  ASSERT_TRUE(both) << both.error().Message();
  Bytes want = *x;
  want.insert(want.end(), kss.begin(), kss.end());
  EXPECT_EQ(*both, want);
  // The lengths tried are a bare X25519 key, one byte short and one byte over. The real answer's
  // bytes are copied in as far as they fit, so the length is what is wrong with the input.
  for (std::size_t n : {std::size_t{32}, peer.size() - 1, peer.size() + 1}) {
    Bytes cut(n, 1);
    std::copy_n(peer.begin(), std::min(n, peer.size()), cut.begin());
    EXPECT_FALSE(SharedSecret(*mine, cut)) << n;
  }
}

// A TLS 1.2 ServerHello the client must refuse before any key exchange.
TEST(Handshake, RefusedTLS12ServerHellos) {
  struct Case {
    const char* what;
    std::uint16_t suite;
    std::vector<std::uint16_t> exts;  // empty bodies, except 65281 with `reneg`
    Bytes reneg;
    bool downgrade;
    std::string want;
  };
  // The cases are built so that a reply gets as far as the check it is aimed at. Extension 23, the
  // extended master secret, is present in all but the first, where its absence is the point.
  // `want` is a piece of the error text, which tells one refusal from another.
  const Case cases[] = {
      {"no extended master secret", 0xc02f, {65281}, {0}, false, "extended master secret"},
      {"renegotiation info not empty", 0xc02f, {23, 65281}, {1, 0}, false, "renegotiation"},
      {"downgrade sentinel", 0xc02f, {23}, {}, true, "downgrade"},
      {"unsolicited extension", 0xc02f, {23, 99}, {}, false, "unsolicited"},
      {"ECDHE with CBC", 0xc013, {23}, {}, false, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
      {"suite not offered", 0xc028, {23}, {}, false, "unconfigured cipher suite"},
  };
  for (const auto& c : cases) {
    // A new handshake for each case, since a refused reply ends it. The hello has to be built and
    // started before a server message can be provided.
    ClientHandshake hs(TemplateOf(*GetFingerprint("chrome")), Cfg(nullptr, "example.com"),
                       FixedRandom(5));
    ASSERT_TRUE(hs.Build());
    hs.Start();
    Bytes body;
    tls13::PutU16(body, 0x0303);
    Bytes random(32, 0x42);
    // The sentinel fills the last 8 of the 32 random bytes, 24 to 31. A server able to speak TLS
    // 1.3 sets it when it settles on TLS 1.2, which is how a client that offered 1.3 notices a
    // forced downgrade. The copy of 8 leaves out the literal's closing zero.
    if (c.downgrade) std::memcpy(random.data() + 24, "DOWNGRD\x01", 8);
    tls13::PutBytes(body, random);
    // An empty session ID; the zero after the suite is the null compression method.
    tls13::PutU8(body, 0);
    tls13::PutU16(body, c.suite);
    tls13::PutU8(body, 0);
    Bytes exts;
    for (auto t : c.exts) {
      tls13::PutU16(exts, t);
      // The conditional produces a temporary, and binding it to the reference keeps it alive to
      // the end of the loop body.
      const Bytes& b = t == 65281 ? c.reneg : Bytes{};
      tls13::PutU16(exts, static_cast<std::uint16_t>(b.size()));
      tls13::PutBytes(exts, b);
    }
    tls13::PutU16(body, static_cast<std::uint16_t>(exts.size()));
    tls13::PutBytes(body, exts);
    Bytes msg;
    tls13::PutHandshake(msg, tls13::kServerHello, body);
    auto r = hs.Provide(Level::kInitial, msg);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos)
        << c.what << ": " << r.error().Message();
  }
}

TEST(Hello, WebsocketStateAnnouncesOnlyHTTP11) {
  for (const char* name : {"chrome", "android"}) {
    auto [a, b] = net::Pipe(runtime::DefaultExecutor());
    UConn c(std::move(a), Cfg(nullptr, "example.com"), *GetFingerprint(name), FixedRandom(3));
    ASSERT_TRUE(c.BuildWebsocketHandshakeState());
    auto parsed = tls13::ParseClientHello(c.State().Hello().raw);
    ASSERT_TRUE(parsed);
    auto& exts = c.State().Hello().extensions;
    EXPECT_EQ(std::count(exts.begin(), exts.end(), kExtALPN), 1) << name;
    // The complete extension: type 16, then length 11, list length 9 and name length 8 before the
    // 8 characters. 1 + 8 gives 9, and 2 more give 11, so a list holding a second protocol would
    // not match.
    const std::uint8_t alpn[] = {0x00, 0x10, 0x00, 0x0b, 0x00, 0x09, 0x08, 'h',
                                 't',  't',  'p',  '/',  '1',  '.',  '1'};
    auto& raw = c.State().Hello().raw;
    EXPECT_NE(std::search(raw.begin(), raw.end(), std::begin(alpn), std::end(alpn)), raw.end())
        << name;
    // ALPN is the only list that changed (ALPS still names "h2").
    const std::uint8_t h2alpn[] = {0x02, 'h', '2', 0x08, 'h', 't', 't', 'p'};
    // Looking for "h2" directly followed by the start of the next name finds a two-entry ALPN list
    // without tripping over the "h2" in ALPS.
    EXPECT_EQ(std::search(raw.begin(), raw.end(), std::begin(h2alpn), std::end(h2alpn)), raw.end());
  }
}

TEST(Hello, RandomizedWeights) {
  auto profile = *GetFingerprint("randomized");
  int tls13Default = 0;
  // The loop index seeds both the template and the hello, so the number printed on failure is
  // enough to repeat that case.
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    auto s = RandomizedTemplate(seed, profile.weights);
    ASSERT_FALSE(s.versions.empty()) << seed;
    // A GREASE value may stand first in the version list; the first real version is then at index
    // 1.
    EXPECT_EQ(s.versions[s.versions[0] == kGrease ? 1 : 0], 0x0304);
    // The first share that is not GREASE must not be P-256.
    auto first =
        std::find_if(s.shares.begin(), s.shares.end(), [](auto g) { return g != kGrease; });
    ASSERT_NE(first, s.shares.end());
    EXPECT_NE(*first, kP256) << seed;
    HelloParams p;
    p.serverName = "example.com";
    ASSERT_TRUE(BuildHello(s, p, FixedRandom(seed))) << seed;
    // An empty version list means the template does not offer TLS 1.3. The count here uses default
    // weights, unlike the profile's weights above, which must give a version list for each seed.
    if (!RandomizedTemplate(seed, RandomWeights{}).versions.empty()) ++tls13Default;
  }
  // The library's defaults do not always offer TLS 1.3.
  EXPECT_GT(tls13Default, 300);
  EXPECT_LT(tls13Default, 500);
}

// The hellos of Debian's chromium and firefox-esr (captured once by
// scripts/capture_hellos.py) against "chrome" and "firefox", up to what later versions changed.
TEST(Hello, MatchesDebianBrowsers) {
  // Tests that both low nibbles are 0xa, as in 0x2a2a. GREASE values are drawn at random for each
  // hello, so they are left out of the comparison.
  auto isGrease = [](std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a; };
  struct Parsed {
    // Suites and signature algorithms are kept in order, because their order is compared.
    // Extensions go into a set, so their order is not.
    std::vector<std::uint16_t> suites, sigAlgs;
    std::set<std::uint16_t> exts;
  };
  auto parse = [&](const Bytes& raw) {
    Parsed out;
    auto ch = tls13::ParseClientHello(raw);
    EXPECT_TRUE(ch);
    for (auto x : ch->cipherSuites)
      if (!isGrease(x)) out.suites.push_back(x);
    // Skips the 4-byte handshake header, then steps over the version, random, session ID, cipher
    // suites and compression methods to reach the extension block. Each Prefixed call must match
    // the width of that field's length, or the reads after it would land in the wrong place.
    tls13::Reader r(ByteView(raw).subspan(4));
    r.U16();
    r.Take(32);
    r.Prefixed(1);
    r.Prefixed(2);
    r.Prefixed(1);
    // The block is read once, in the loop's initialiser. Testing `ok` as well ends the loop if an
    // extension is cut short.
    for (tls13::Reader e(r.Prefixed(2)); !e.Empty() && e.ok;) {
      auto t = e.U16();
      auto b = e.Prefixed(2);
      if (isGrease(t)) continue;
      out.exts.insert(t);
      if (t != kExtSignatureAlgorithms) continue;
      tls13::Reader l(b);
      for (tls13::Reader a(l.Prefixed(2)); !a.Empty();) {
        auto alg = a.U16();
        // GREASE and the post-quantum signatures came after these profiles.
        if (!isGrease(alg) && (alg < 0x0904 || alg > 0x0906)) out.sigAlgs.push_back(alg);
      }
    }
    return out;
  };
  auto readHex = [](const fs::path& f) {
    std::ifstream in(f);
    std::string hex;
    in >> hex;
    Bytes b;
    // Two digits make a byte, and a lone last digit is dropped. A file that cannot be opened gives
    // an empty result, which the caller asserts against.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
  };
  struct Case {
    const char* browser;
    const char* profile;
    std::vector<std::uint16_t> suitesDropped;  // in the profile, gone from the browser
    std::set<std::uint16_t> extsOnlyBrowser, extsOnlyProfile;
  };
  const Case cases[] = {
      // ALPS moved to a new code point; 0xca34 came later.
      {"chromium", "chrome", {}, {17613, 0xca34}, {kExtApplicationSettings}},
      // Later Firefox dropped TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA, added SCT and compression.
      {"firefox-esr", "firefox", {0xc009}, {kExtSCT, kExtCompressCertificate}, {}},
  };
  for (const auto& c : cases) {
    auto captured = readHex(kTestdata / "browsers" / (std::string(c.browser) + ".hex"));
    ASSERT_FALSE(captured.empty()) << c.browser;
    HelloParams p;
    p.serverName = "localhost";
    auto built = BuildHello(TemplateOf(*GetFingerprint(c.profile)), p, FixedRandom(5));
    ASSERT_TRUE(built);
    auto b = parse(captured), o = parse(built->raw);
    auto suites = o.suites;
    // Suites the browser has since dropped are taken out of the profile's list; what remains must
    // equal the browser's list in the same order. For firefox that removes 0xc009.
    std::erase_if(suites, [&](auto x) {
      return std::find(c.suitesDropped.begin(), c.suitesDropped.end(), x) != c.suitesDropped.end();
    });
    EXPECT_EQ(b.suites, suites) << c.browser;
    EXPECT_EQ(b.sigAlgs, o.sigAlgs) << c.browser;
    std::set<std::uint16_t> onlyB, onlyO;
    // The differences are taken both ways and must equal the table exactly, so a new extension on
    // either side fails the test and so does a listed one that is no longer different. The sets
    // supply the sorted input that set_difference needs.
    std::set_difference(b.exts.begin(), b.exts.end(), o.exts.begin(), o.exts.end(),
                        std::inserter(onlyB, onlyB.end()));
    std::set_difference(o.exts.begin(), o.exts.end(), b.exts.begin(), b.exts.end(),
                        std::inserter(onlyO, onlyO.end()));
    EXPECT_EQ(onlyB, c.extsOnlyBrowser) << c.browser;
    EXPECT_EQ(onlyO, c.extsOnlyProfile) << c.browser;
  }
}

// ---- against openssl s_server ----

struct Pki {
  // Certificates for the interop tests: a CA, an EC and an RSA leaf signed by it, and a
  // self-signed one outside it. `ok` stays true only if each openssl command succeeded;
  // NEED_SERVER reads it before a test relies on the files.
  fs::path dir;
  Pki() {
    // The process ID keeps test processes running side by side out of each other's files.
    dir = fs::temp_directory_path() / ("veyra-ctls-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto d = dir.string();
    auto run = [](const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()); };
    ok = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
             "-subj /CN=TestCA -keyout " +
             d + "/ca.key -out " + d + "/ca.pem") == 0;
    // Both the name and the loopback address are listed, since tests verify against each of them.
    // The temporary stream closes at the end of the statement, so the file is complete when
    // openssl reads it.
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    for (std::string kind : {"ec", "rsa"}) {
      std::string newkey = kind == "ec" ? "ec -pkeyopt ec_paramgen_curve:P-256" : "rsa:2048";
      // `ok` comes first in the chain, so after one failure the later commands are not run.
      ok = ok &&
           run("openssl req -newkey " + newkey + " -nodes -subj /CN=localhost -keyout " + d + "/" +
               kind + ".key -out " + d + "/" + kind + ".csr") == 0 &&
           run("openssl x509 -req -in " + d + "/" + kind + ".csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/" + kind +
               ".pem") == 0;
    }
    ok = ok && run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                   "-subj /CN=self -keyout " +
                   d + "/self.key -out " + d + "/self.pem") == 0;
  }
  ~Pki() { fs::remove_all(dir); }
  std::string Path(const std::string& n) const { return (dir / n).string(); }
  // A context that loads the test CA and no other roots, so the self-signed leaf is not covered by
  // it.
  component::ca::TLSConfig Roots() const {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->load_verify_file(Path("ca.pem"));
    return ctx;
  }
  bool ok = false;
};

// Made on first use and shared by the tests in this process; the directory is removed when the
// static is destroyed at exit.
const Pki& TestPki() {
  static Pki pki;
  return pki;
}

// openssl s_server on a free port. Up() waits until the server itself listens there: a port
// that another process took between the choice and the server's bind is given up for a new one.
struct Server {
  std::uint16_t port = 0;
  std::unique_ptr<testing::Peer> peer;
  std::string cert;
  std::vector<std::string> extra;
  Server(std::string cert, std::vector<std::string> extra)
      : cert(std::move(cert)), extra(std::move(extra)) {
    Start();
  }
  // Also used by Up for another attempt, so it drops the old peer and picks a new port. With -www
  // the server answers a GET with a status page naming the protocol and cipher, and the tests
  // search that text.
  void Start() {
    auto& pki = TestPki();
    peer.reset();
    port = testing::FreePort();
    std::vector<std::string> argv = {"openssl", "s_server",
                                     "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert",   pki.Path(cert + ".pem"),
                                     "-key",    pki.Path(cert + ".key"),
                                     "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer = std::make_unique<testing::Peer>(argv, pki.Path("s_server.log"));
  }
  bool Up() {
    for (int tries = 0; tries < 5; ++tries) {
      if (peer->WaitListening(port) && peer->OwnsListener(port)) return true;
      Start();
    }
    return false;
  }
};

// Connects synchronously, and the socket runs on a strand of its own so that its handlers do not
// overlap.
constant::StreamPtr Connect(std::uint16_t port) {
  asio::ip::tcp::socket s(asio::make_strand(runtime::DefaultExecutor()));
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  return std::make_unique<net::TcpConn>(std::move(s));
}

// Handshake, one GET, the whole answer.
constant::Task<Result<std::string>> Get(std::unique_ptr<UConn> c) {
  if (auto h = co_await c->Handshake(); !h) co_return Unexpected(h.error());
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  if (auto w = co_await c->Write(std::as_bytes(std::span(req))); !w)
    co_return Unexpected(w.error());
  // Marks an answer that came after a HelloRetryRequest, so a test can check for the retry in the
  // returned text.
  std::string out = c->State().SawRetry() ? "[retried]" : "";
  std::array<std::byte, 4096> buf;
  // An HTTP/1.0 server closes when the answer is done, so a failed read is the normal end. A
  // timeout ends the loop in the same way, which is why callers look at the content and not just
  // at success.
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

Result<std::string> RunGet(std::uint16_t port, ClientConfig cfg, const Profile& p) {
  auto conn = Connect(port);
  // A stalled exchange fails the case instead of holding the test.
  const auto until = constant::DeadlineClock::now() + std::chrono::seconds(30);
  // One point in time, set before the handshake, bounds the whole exchange rather than each read
  // or write.
  conn->SetReadDeadline(until);
  conn->SetWriteDeadline(until);
  // Taken now because `conn` is moved into the client on the next line.
  auto ex = conn->GetExecutor();
  auto c = UClient(std::move(conn), cfg, p);
  return runtime::RunSync(Get(std::move(c)), ex);
}

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they are
// written in. Inside a loop this also gives up the remaining cases.
#define NEED_SERVER(s)                                              \
  if (!TestPki().ok || !(s).Up()) {                                 \
    if (testing::InCI()) FAIL() << "openssl s_server cannot start"; \
    GTEST_SKIP() << "openssl s_server cannot start";                \
  }

TEST(Interop, EveryTLS13ProfileToOpenSSL) {
  // The two leaves make the client verify both an ECDSA and an RSA handshake signature.
  for (std::string leaf : {"ec", "rsa"}) {
    for (const char* name : kNames) {
      auto p = *GetFingerprint(name);
      auto tmpl = TemplateOf(p);
      // No version list means the profile offers nothing above TLS 1.2, and this server would
      // refuse it.
      if (tmpl.versions.empty()) continue;
      Server s(leaf, {"-tls1_3"});
      NEED_SERVER(s);
      auto r = RunGet(s.port, Cfg(TestPki().Roots(), "localhost"), p);
      ASSERT_TRUE(r) << leaf << " " << name << ": " << r.error().Message();
      EXPECT_NE(r->find("HTTP/1.0 200 ok"), std::string::npos) << leaf << " " << name;
      EXPECT_NE(r->find("TLSv1.3"), std::string::npos) << leaf << " " << name;
    }
  }
}

// Every profile offering the suite (android among them, TLS 1.2 only) over TLS 1.2; P-384 has
// no share in the hellos, so the client draws one for the key exchange.
TEST(Interop, EveryProfileToOpenSSLOverTLS12) {
  struct Case {
    std::string leaf, cipher;
    std::uint16_t id;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"ec", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, {}},
      {"ec", "ECDHE-ECDSA-AES256-GCM-SHA384", 0xc02c, {}},
      {"ec", "ECDHE-ECDSA-CHACHA20-POLY1305", 0xcca9, {}},
      {"rsa", "ECDHE-RSA-AES128-GCM-SHA256", 0xc02f, {}},
      {"rsa", "ECDHE-RSA-AES256-GCM-SHA384", 0xc030, {}},
      {"rsa", "ECDHE-RSA-CHACHA20-POLY1305", 0xcca8, {}},
      {"ec", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, {"-groups", "P-384"}},
      {"rsa", "ECDHE-RSA-AES256-GCM-SHA384", 0xc030, {"-groups", "P-256"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-tls1_2", "-cipher", c.cipher};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Server s(c.leaf, args);
    NEED_SERVER(s);
    // Counts the profiles that took part. Without the check at the end, a suite that no profile
    // offers would pass with nothing run.
    int ran = 0;
    for (const char* name : kNames) {
      auto p = *GetFingerprint(name);
      auto tmpl = TemplateOf(p);
      if (!std::count(tmpl.suites.begin(), tmpl.suites.end(), c.id)) continue;
      // Where the server is held to one group, a profile without that group could not agree on a
      // key exchange and is passed over.
      if (!c.extra.empty() && !std::count(tmpl.groups.begin(), tmpl.groups.end(),
                                          c.extra[1] == "P-384" ? kP384 : kP256))
        continue;
      std::string what = c.cipher + " " + name;
      auto r = RunGet(s.port, Cfg(TestPki().Roots(), "localhost"), p);
      ASSERT_TRUE(r) << what << ": " << r.error().Message();
      EXPECT_NE(r->find("HTTP/1.0 200 ok"), std::string::npos) << what;
      EXPECT_NE(r->find("TLSv1.2"), std::string::npos) << what;
      EXPECT_NE(r->find(c.cipher), std::string::npos) << what;
      // The page must also show that both ends used the extended master secret, which the client
      // insists on for TLS 1.2.
      EXPECT_NE(r->find("Extended master secret: yes"), std::string::npos) << what << *r;
      ++ran;
    }
    EXPECT_GT(ran, 0) << c.cipher;
  }
}

// Keeps every byte written.
class Tap final : public net::StreamWrapper {
 public:
  // `out` is held by reference and must outlive the stream; the test below declares its buffer
  // before the client.
  Tap(constant::StreamPtr up, Bytes& out) : net::StreamWrapper(std::move(up)), out_(out) {}
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> d) override {
    auto* p = reinterpret_cast<const std::uint8_t*>(d.data());
    out_.insert(out_.end(), p, p + d.size());
    return up_->Write(d);
  }

 private:
  Bytes& out_;
};

// A TLS 1.2 key pair asked for before the hello (P-384: no share of it in the hello) is kept and
// is the one the ClientKeyExchange carries.
TEST(Interop, Tls12KeyDrawnBeforeTheHello) {
  Server s("ec", {"-tls1_2", "-groups", "P-384"});
  NEED_SERVER(s);
  Bytes wire;
  auto conn = Connect(s.port);
  auto ex = conn->GetExecutor();
  auto c = UClient(std::make_unique<Tap>(std::move(conn), wire),
                   Cfg(TestPki().Roots(), "localhost"), *GetFingerprint("chrome"));
  // The hello is built by hand here so that the key can be asked for before the handshake. Asking
  // twice must give the same key.
  ASSERT_TRUE(c->BuildHandshakeState());
  auto key = c->State().Tls12PublicKey(kP384);
  ASSERT_TRUE(key);
  EXPECT_EQ(*c->State().Tls12PublicKey(kP384), *key);
  auto r = runtime::RunSync(Get(std::move(c)), ex);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->find("TLSv1.2"), std::string::npos);
  Bytes point;
  // Walks the client's TLS records, each a 5-byte header and a body. In a ClientKeyExchange,
  // message type 16, the 4-byte handshake header starts at i + 5, the point's length is at i + 9
  // and the point itself at i + 10. An uncompressed P-384 point has 97 bytes, so the body is 4 + 1
  // + 97 = 102 and the next record starts 107 further on.
  for (std::size_t i = 0; i + 10 <= wire.size();) {
    const std::size_t len = std::size_t{wire[i + 3]} << 8 | wire[i + 4];
    if (wire[i] == tls13::kHandshake && wire[i + 5] == 16 && i + 10 + wire[i + 9] <= wire.size())
      point.assign(wire.begin() + i + 10, wire.begin() + i + 10 + wire[i + 9]);
    i += 5 + len;
  }
  EXPECT_EQ(point, *key);
}

TEST(Interop, HelloRetryForP384) {
  for (const char* name : {"chrome", "chrome_pq", "firefox", "safari"}) {
    // The server accepts P-384 alone, for which these hellos carry no share, so it has to ask for
    // a second hello.
    Server s("ec", {"-tls1_3", "-groups", "P-384"});
    NEED_SERVER(s);
    auto r = RunGet(s.port, Cfg(TestPki().Roots(), "127.0.0.1"), *GetFingerprint(name));
    ASSERT_TRUE(r) << name << ": " << r.error().Message();
    // rfind with position 0 tests the start of the text. The marker there proves that the retry
    // took place and that the answer did not come from a first hello.
    EXPECT_EQ(r->rfind("[retried]HTTP/1.0 200 ok", 0), 0u) << *r;
  }
}

TEST(Interop, Failures) {
  struct Case {
    const char* what;
    std::string leaf;
    std::vector<std::string> args;
    ClientConfig cfg;
    std::string want;
  };
  auto roots = TestPki().Roots();
  // Each case needs both a refusal and the expected words in its error, so failing for some other
  // reason does not count. The bad pin has 64 digits, the length of a SHA-256 in hex, so it is
  // wrong by value and not by form.
  Case cases[] = {
      {"TLS 1.1", "ec", {"-tls1_1"}, Cfg(roots, "localhost"), "protocol version"},
      {"TLS 1.2, RSA key exchange (CBC)",
       "rsa",
       {"-tls1_2", "-cipher", "AES128-SHA"},
       Cfg(roots, "localhost"),
       "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {"TLS 1.2, RSA key exchange (GCM)",
       "rsa",
       {"-tls1_2", "-cipher", "AES128-GCM-SHA256"},
       Cfg(roots, "localhost"),
       "TLS_RSA_WITH_AES_128_GCM_SHA256"},
      {"wrong host", "ec", {"-tls1_3"}, Cfg(roots, "other.test"), "not valid for"},
      {"untrusted",
       "self",
       {"-tls1_3"},
       Cfg(nullptr, "localhost"),
       "tls: failed to verify certificate"},
      {"bad pin",
       "self",
       {"-tls1_3"},
       Cfg(nullptr, "x", std::string(64, 'a')),
       "certificate fingerprints do not match"},
  };
  for (auto& c : cases) {
    Server s(c.leaf, c.args);
    NEED_SERVER(s);
    auto r = RunGet(s.port, c.cfg, *GetFingerprint("chrome"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos)
        << c.what << ": " << r.error().Message();
  }
}

TEST(Interop, SelfSignedLeafByPin) {
  Server s("self", {"-tls1_3"});
  NEED_SERVER(s);
  std::string pem = TestPki().Path("self.pem");
  // The pin is the SHA-256 of the certificate's DER form. sha256sum prints a file name after the
  // digest, and the stream read below stops at the space between them.
  std::string cmd = "openssl x509 -in " + pem + " -outform DER | sha256sum > " + pem + ".sha";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(pem + ".sha");
  std::string pin;
  f >> pin;
  // With no roots and a name the certificate does not carry, the pin is what lets this handshake
  // succeed.
  auto r = RunGet(s.port, Cfg(nullptr, "anything", pin), *GetFingerprint("firefox"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->find("HTTP/1.0 200 ok"), std::string::npos);
}

}  // namespace
}  // namespace veyra::component::tls
