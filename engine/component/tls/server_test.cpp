/*
 * Tests the TLS 1.3 server, and the client's tickets, both in memory and over loopback TCP. The
 * in-memory tests build a client and a server state machine, carry their events across with Pump,
 * then compare the secrets, alerts and negotiated values the two sides report. The interop tests
 * run the openssl tool as the other end and match its printed output against what the C++ side
 * saw. Certificates come from one set made on first use, so tests that need them start with
 * NEED_PKI. Resumption works only when successive connections share the same TicketKeys on the
 * server and the same SessionCache on the client.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/tls/fingerprint.h"
#include "engine/component/tls/server_conn.h"
#include "engine/component/tls/server_handshake.h"
#include "engine/component/tls/uconn.h"
#include "tests/support/ci.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace veyra::component::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A CA and leaves of each key type for localhost.
struct Pki {
  // Named after the process id, so test processes running at once do not overwrite each other's
  // keys. The destructor removes the whole tree.
  fs::path dir;
  bool ok = false;
  Pki() {
    dir = fs::temp_directory_path() / ("veyra-stls-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto d = dir.string();
    auto run = [](const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()); };
    // A self-signed P-256 CA that signs the leaves below. Failure is only recorded in `ok`, so a
    // machine without a working openssl ends in NEED_PKI rather than in a crash here.
    ok = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
             "-subj /CN=TestCA -keyout " +
             d + "/ca.key -out " + d + "/ca.pem") == 0;
    // The client checks the host name against subjectAltName, and `openssl x509 -req` does not
    // take it from the request by default, so it is supplied through an extension file.
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost\n";
    const std::pair<const char*, const char*> kinds[] = {
        {"ec", "ec -pkeyopt ec_paramgen_curve:P-256"}, {"ed25519", "ed25519"}, {"rsa", "rsa:2048"}};
    for (auto [kind, newkey] : kinds) {
      std::string k = d + "/" + kind;
      // The && chain stops running openssl after the first failure, and `ok` then stays false for
      // the remaining kinds. Each leaf takes two steps: a key with its signing request, then the
      // CA's signature over it.
      ok =
          ok &&
          run("openssl req -newkey " + std::string(newkey) +
              " -nodes -subj /CN=localhost -keyout " + k + ".key -out " + k + ".csr") == 0 &&
          run("openssl x509 -req -in " + k + ".csr -CA " + d + "/ca.pem -CAkey " + d +
              "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + k + ".pem") == 0;
    }
  }
  ~Pki() { fs::remove_all(dir); }
  std::string Path(const std::string& n) const { return (dir / n).string(); }
  // Gives null when the files do not load; callers put the result straight into
  // ServerConfig::credentials, so NEED_PKI has to run first.
  std::shared_ptr<const Credential> Cred(const std::string& kind) const {
    auto c = Credential::FromFiles(Path(kind + ".pem"), Path(kind + ".key"));
    return c ? *c : nullptr;
  }
  // load_verify_file throws when ca.pem is missing, another reason to check `ok` before building a
  // client config. Only the test CA is loaded, so the system's roots play no part.
  component::ca::TLSConfig Roots() const {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->load_verify_file(Path("ca.pem"));
    return ctx;
  }
};

// The function-local static runs the openssl commands once, at the first call, and deletes the
// directory at process exit. All tests share the result as const.
const Pki& TestPki() {
  static Pki pki;
  return pki;
}

// This is a macro because FAIL and GTEST_SKIP return from the function they stand in; inside a
// helper they would leave the test body running. In CI a missing openssl is a failure, elsewhere a
// skip.
#define NEED_PKI()                                                     \
  if (!TestPki().ok) {                                                 \
    if (testing::InCI()) FAIL() << "openssl cannot make certificates"; \
    GTEST_SKIP() << "openssl cannot make certificates";                \
  }

ByteView View(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A settable clock.
struct FakeClock {
  // The time sits behind a shared pointer, so Advance also moves the clocks already handed to
  // configs. That is why Advance can be const.
  std::shared_ptr<std::chrono::system_clock::time_point> t =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::seconds(1'800'000'000));
  Clock Fn() const {
    // Captures the pointer by value, so the returned function stays valid after the FakeClock
    // itself is gone.
    return [t = t] { return *t; };
  }
  void Advance(std::chrono::milliseconds d) const { *t += d; }
};

// Secrets each side installed, by level.
struct Keys {
  // Keyed by level, so a later secret at the same level replaces the earlier one. `sentAt` keeps
  // one entry per send, in order, duplicates included.
  std::map<Level, Bytes> read, write;
  std::vector<Level> sentAt;
};

// Files one event under the side that produced it; event kinds other than the three tested here
// leave the record unchanged.
void Note(Keys& k, const HandshakeEvent& e) {
  if (e.kind == HandshakeEvent::kReadSecret) k.read[e.level] = e.data;
  if (e.kind == HandshakeEvent::kWriteSecret) k.write[e.level] = e.data;
  if (e.kind == HandshakeEvent::kSend) k.sentAt.push_back(e.level);
}

// Carries every message between the two until neither has more; `tamper` may change what the
// server sends. The first failure is returned.
Result<void> Pump(ClientHandshake& c, ServerHandshake& s, Keys& ck, Keys& sk,
                  const std::function<void(HandshakeEvent&)>& tamper = {}) {
  // Each round drains the client, then the server. TakeEvents hands over the current batch, so
  // what the client's bytes provoke in the server is picked up in the same round, and the server's
  // answers are handled by the client in the next. The loop ends after a round in which neither
  // side had an event, which also lets tickets sent after the handshake arrive.
  c.Start();
  for (bool moved = true; moved;) {
    moved = false;
    for (auto& e : c.TakeEvents()) {
      moved = true;
      Note(ck, e);
      if (e.kind == HandshakeEvent::kSend)
        if (auto r = s.Provide(e.level, e.data); !r) return r;
    }
    for (auto& e : s.TakeEvents()) {
      moved = true;
      // Runs before Note and before delivery, so both the record in `sk` and the client see the
      // changed event. The server's own transcript keeps the original bytes.
      if (tamper) tamper(e);
      Note(sk, e);
      if (e.kind == HandshakeEvent::kSend)
        if (auto r = c.Provide(e.level, e.data); !r) return r;
    }
  }
  return {};
}

ClientConfig Client() {
  ClientConfig c;
  c.roots = TestPki().Roots();
  c.serverName = "localhost";
  return c;
}

// The baseline that tests then narrow. The transport parameters are set even when `quic` is false,
// which lets the record-mode cases check that they are not sent.
ServerConfig Server(bool quic, const std::string& kind = "ec") {
  ServerConfig s;
  s.credentials = {TestPki().Cred(kind)};
  s.alpn = {"h3", "x"};
  s.quic = quic;
  s.transportParameters = {0x01, 0x02, 0x03};
  return s;
}

// Without a cache the client can neither store nor offer tickets; `early` asks for 0-RTT, which
// still needs a stored ticket that allows it.
ClientExtras Quic(std::shared_ptr<SessionCache> cache = nullptr, bool early = false) {
  ClientExtras x;
  x.quic = true;
  x.transportParameters = {0x0a, 0x0b};
  x.sessions = std::move(cache);
  x.earlyData = early;
  return x;
}

// One side's write secret must be the other side's read secret, in both directions. The presence
// checks come first because at() throws on a missing level. A failed ASSERT leaves only this
// helper, not the calling test.
void ExpectSameKeys(const Keys& ck, const Keys& sk) {
  for (auto l : {Level::kHandshake, Level::kApplication}) {
    ASSERT_TRUE(ck.write.contains(l) && sk.read.contains(l));
    EXPECT_EQ(ck.write.at(l), sk.read.at(l));
    ASSERT_TRUE(sk.write.contains(l) && ck.read.contains(l));
    EXPECT_EQ(sk.write.at(l), ck.read.at(l));
  }
}

TEST(ServerHandshake, PairsAgreeInBothModes) {
  NEED_PKI();
  struct Case {
    bool quic;
    std::string cred;
    std::uint16_t suite;
    std::vector<std::uint16_t> groups;  // the server's; the client shares X25519 only
    // The client sends a share for X25519 only, so a server limited to P-256 has to ask for a
    // second hello, while one that lists X25519 can go on at once.
    bool retry;
    const char* profile;  // a browser hello over records; null: the plain one
  };
  const Case cases[] = {
      {true, "ec", tls13::kAes128GcmSha256, {kX25519, kP256}, false, nullptr},
      {true, "ed25519", tls13::kAes256GcmSha384, {kX25519}, false, nullptr},
      {true, "rsa", tls13::kChacha20Poly1305Sha256, {kP256}, true, nullptr},
      {false, "ec", tls13::kAes256GcmSha384, {kP256, kX25519}, false, "firefox"},
      {false, "rsa", tls13::kAes128GcmSha256, {kP256}, true, "chrome"},
      {false, "ed25519", tls13::kChacha20Poly1305Sha256, {kX25519}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cred + (c.quic ? " quic" : " records"));
    auto scfg = Server(c.quic, c.cred);
    scfg.suites = {c.suite};
    scfg.groups = c.groups;
    ServerHandshake s(scfg);
    // Records: a browser hello (GREASE, compatibility session id, many extensions).
    HelloTemplate tmpl = c.profile ? TemplateOf(*GetFingerprint(c.profile)) : QuicTemplate({});
    // Replaces whatever ALPN list the template brought. In QUIC mode the client puts \"other\"
    // first, which the server does not know, so h3 must be found further down the list.
    tmpl.alpn = c.quic ? std::vector<std::string>{"other", "h3"} : std::vector<std::string>{"x"};
    ClientHandshake cl(tmpl, Client(), c.quic ? Quic() : ClientExtras{});
    ASSERT_TRUE(cl.Build());
    Keys ck, sk;
    auto r = Pump(cl, s, ck, sk);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(cl.Done() && s.Done());
    ExpectSameKeys(ck, sk);
    EXPECT_EQ(cl.Suite().id, c.suite);
    EXPECT_EQ(cl.SawRetry(), c.retry);
    EXPECT_EQ(s.SawRetry(), c.retry);
    EXPECT_EQ(cl.ALPN(), c.quic ? "h3" : "x");
    EXPECT_EQ(s.ALPN(), cl.ALPN());
    EXPECT_EQ(s.ServerName(), "localhost");
    // QUIC: no compatibility session id; transport parameters both ways.
    const auto& raw = cl.Hello().raw;
    // The byte just before the session id is its length. The last case uses the QUIC template
    // without QUIC extras and still expects 32, so the mode, not the template, decides whether an
    // id is sent.
    EXPECT_EQ(raw[cl.Hello().sessionIDOffset - 1], c.quic ? 0 : 32);
    EXPECT_EQ(s.CompatibilityMode(), !c.quic);
    EXPECT_EQ(cl.PeerTransportParameters(), c.quic ? Bytes({1, 2, 3}) : Bytes{});
    EXPECT_EQ(s.PeerTransportParameters(), c.quic ? Bytes({0x0a, 0x0b}) : Bytes{});
    // The exporter with a binary label and context.
    const std::uint8_t label[] = {0x00, 0xff, 'e', 'x'};
    // The label starts with a zero byte and holds 0xff, so an exporter that treated it as a C
    // string or as text would lose or change part of it.
    auto a = cl.ExportKeyingMaterial(label, View("ctx"), 40);
    auto b = s.ExportKeyingMaterial(label, View("ctx"), 40);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->size(), 40u);
    // Same label and length with another context must give other bytes, which shows that the
    // context enters the derivation.
    EXPECT_NE(*a, *cl.ExportKeyingMaterial(label, View("ctx2"), 40));
  }
}

TEST(ServerHandshake, Failures) {
  NEED_PKI();
  struct Case {
    const char* what;
    std::function<void(HelloTemplate&, ClientConfig&, ClientExtras&, ServerConfig&)> set;
    std::function<void(HandshakeEvent&)> tamper;
    // Says whose AlertCode is compared: the side that detects the fault holds the alert, and Pump
    // returns that side's error.
    bool serverFails;
    std::uint8_t alert;
  };
  // Changes one bit at the end of each handshake-level send from the server, so the data still
  // parses but its last cryptographic value no longer verifies.
  auto flipLastHandshakeByte = [](HandshakeEvent& e) {
    if (e.kind == HandshakeEvent::kSend && e.level == Level::kHandshake) e.data.back() ^= 1;
  };
  const Case cases[] = {
      {"no ALPN in common",
       [](auto& t, auto&, auto&, auto&) { t.alpn = {"h2"}; },
       {},
       true,
       kAlertNoApplicationProtocol},
      {"QUIC server that picks no ALPN",
       [](auto&, auto&, auto&, auto& s) { s.alpn.clear(); },
       {},
       true,
       kAlertNoApplicationProtocol},
      {"server without QUIC transport parameters",
       [](auto&, auto&, auto&, auto& s) { s.quic = false; },
       {},
       false,
       kAlertMissingExtension},
      {"wrong name",
       [](auto&, auto& c, auto&, auto&) { c.serverName = "other.test"; },
       {},
       false,
       kAlertBadCertificate},
      {"tampered server Finished", {}, flipLastHandshakeByte, false, kAlertDecryptError},
      {"no certificate for the client's schemes",
       [](auto& t, auto&, auto&, auto&) { t.sigAlgs = {0x0807}; },
       {},
       true,
       kAlertHandshakeFailure},
      {"QUIC ticket with a bounded max_early_data_size",
       [](auto&, auto&, auto& x, auto& s) {
         // Tickets, 0-RTT and a client cache are all switched on here so that the server sends a
         // ticket carrying an early-data limit for the client to judge.
         s.tickets = std::make_shared<TicketKeys>();
         s.allowEarlyData = true;
         x.sessions = std::make_shared<SessionCache>();
       },
       [](HandshakeEvent& e) {
         // In QUIC the limit in a ticket must be 0xffffffff. It stands at the end of the message
         // here, so flipping the lowest bit of the last byte makes it 0xfffffffe. The handshake
         // itself has already succeeded by then; the failure comes from processing the ticket.
         if (e.kind == HandshakeEvent::kSend && e.level == Level::kApplication) e.data.back() ^= 1;
       },
       false, kAlertIllegalParameter},
      {"TLS 1.2 only",
       [](auto& t, auto&, auto&, auto&) { t.versions = {0x0303}; },
       {},
       true,
       kAlertProtocolVersion},
      {"no group in common",
       [](auto&, auto&, auto&, auto& s) { s.groups = {kP256}; },
       {},
       true,
       kAlertHandshakeFailure},
      {"no suite in common",
       [](auto& t, auto&, auto&, auto& s) {
         t.suites = {tls13::kAes128GcmSha256};
         s.suites = {tls13::kAes256GcmSha384};
       },
       {},
       true,
       kAlertHandshakeFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tmpl = QuicTemplate({"h3"});
    auto ccfg = Client();
    auto extras = Quic();
    auto scfg = Server(true);
    // The client must list X25519 alone. If it also listed P-256, the server, which this case
    // limits to P-256, would answer with HelloRetryRequest and the handshake would succeed, as it
    // does in the retry cases above.
    if (std::string_view(c.what) == "no group in common") tmpl.groups = {kX25519};
    // Has to run before the two handshakes are built, since the server takes its config by value
    // and later edits would not reach it. The tampering case has no `set`, hence the test for an
    // empty function.
    if (c.set) c.set(tmpl, ccfg, extras, scfg);
    ServerHandshake s(scfg);
    ClientHandshake cl(tmpl, ccfg, extras);
    ASSERT_TRUE(cl.Build());
    Keys ck, sk;
    auto r = Pump(cl, s, ck, sk, c.tamper);
    ASSERT_FALSE(r);
    EXPECT_EQ(c.serverFails ? s.AlertCode() : cl.AlertCode(), c.alert) << r.error().Message();
    // Among these cases just the bounded ticket is a QUIC-level violation for the client; the
    // others must be reported as plain TLS alerts.
    EXPECT_EQ(cl.QuicProtocolViolation(),
              std::string_view(c.what) == "QUIC ticket with a bounded max_early_data_size");
  }
  // QUIC rules that close with PROTOCOL_VIOLATION: a legacy session id, EndOfEarlyData.
  {
    // The browser template without QUIC extras yields a hello with a 32-byte session id, which a
    // QUIC server must refuse. The hello is fed in by hand, so nothing after it is needed.
    ServerHandshake s(Server(true));
    ClientHandshake cl(TemplateOf(*GetFingerprint("chrome")), Client());
    ASSERT_TRUE(cl.Build());
    cl.Start();
    auto hello = cl.TakeEvents();
    EXPECT_FALSE(s.Provide(Level::kInitial, hello[0].data));
    EXPECT_TRUE(s.QuicProtocolViolation());
  }
  {
    ServerHandshake s(Server(true));
    ClientHandshake cl(QuicTemplate({"h3"}), Client(), Quic());
    ASSERT_TRUE(cl.Build());
    cl.Start();
    auto hello = cl.TakeEvents();
    ASSERT_TRUE(s.Provide(Level::kInitial, hello[0].data));
    // A well-formed, empty message: the type byte and a three-byte length of zero. It is refused
    // for its type, not for bad framing.
    const std::uint8_t eoed[] = {tls13::kEndOfEarlyData, 0, 0, 0};
    EXPECT_FALSE(s.Provide(Level::kHandshake, eoed));
    EXPECT_TRUE(s.QuicProtocolViolation());
  }
  // QUIC: a client without ALPN does not start; KeyUpdate after the handshake is refused.
  ClientHandshake none(QuicTemplate({}), Client(), Quic());
  // ALPN is mandatory in QUIC, and the client already reports its absence from Build, before any
  // bytes exist.
  EXPECT_FALSE(none.Build());
  ServerHandshake s(Server(true));
  ClientHandshake cl(QuicTemplate({"h3"}), Client(), Quic());
  ASSERT_TRUE(cl.Build());
  Keys ck, sk;
  ASSERT_TRUE(Pump(cl, s, ck, sk));
  // Type, length 0,0,1 and a body of 0, which means no update is requested in return. The message
  // is valid in TLS 1.3, but QUIC changes keys by its own means, so each side must answer with
  // unexpected_message.
  const std::uint8_t keyUpdate[] = {tls13::kKeyUpdate, 0, 0, 1, 0};
  EXPECT_FALSE(cl.Provide(Level::kApplication, keyUpdate));
  EXPECT_EQ(cl.AlertCode(), kAlertUnexpectedMessage);
  EXPECT_FALSE(s.Provide(Level::kApplication, keyUpdate));
  EXPECT_EQ(s.AlertCode(), kAlertUnexpectedMessage);
}

// What both ends reported about one connection. If Build fails the defaults stay, so `ok` is false
// and `error` is empty.
struct Outcome {
  bool ok = false;
  bool clientResumed = false, serverResumed = false, retry = false;
  EarlyData clientEarly = EarlyData::kNone, serverEarly = EarlyData::kNone;
  bool earlyKeysMatch = false;
  bool sentEndOfEarlyData = false;
  bool earlySuiteMatches = false;
  Bytes remembered;
  std::string error;
};

// Runs one complete in-memory connection with new state machines. Anything that should carry over
// to the next connection has to be reached through the shared pointers in `scfg` and `x`.
Outcome Connect(const ServerConfig& scfg, ClientExtras x, std::vector<std::string> alpn = {"h3"},
                const std::function<void(ClientHandshake&)>& afterBuild = {}) {
  Outcome o;
  ServerHandshake s(scfg);
  ClientHandshake c(QuicTemplate(std::move(alpn)), Client(), std::move(x));
  if (!c.Build()) return o;
  // The hello exists now but has not been sent, so this is the place for a caller to edit it.
  if (afterBuild) afterBuild(c);
  Keys ck, sk;
  auto r = Pump(c, s, ck, sk);
  o.ok = r && c.Done() && s.Done();
  if (!r) o.error = r.error().Message();
  o.clientResumed = c.Resumed();
  o.serverResumed = s.Resumed();
  o.retry = s.SawRetry();
  o.clientEarly = c.EarlyDataState();
  o.serverEarly = s.EarlyDataState();
  // Both entries must exist before they are compared: operator[] would create two empty values,
  // and those would be equal. When the server rejects 0-RTT it installs no early read secret, so
  // this is false.
  o.earlyKeysMatch = ck.write.contains(Level::kEarly) && sk.read.contains(Level::kEarly) &&
                     ck.write[Level::kEarly] == sk.read[Level::kEarly];
  // Pump carries handshake messages only, so a send at the early level is EndOfEarlyData. Exactly
  // one is expected over records and none in QUIC.
  o.sentEndOfEarlyData = std::count(ck.sentAt.begin(), ck.sentAt.end(), Level::kEarly) == 1;
  o.remembered = c.RememberedTransportParameters();
  // The early suite has meaning only when 0-RTT was offered, so it is not read otherwise.
  if (c.EarlyDataState() != EarlyData::kNone)
    o.earlySuiteMatches = c.EarlySuite().id == s.Suite().id;
  // Agreement of the exporters is part of `ok`: a handshake that finished with differing secrets
  // counts as failed.
  if (o.ok) {
    const std::uint8_t label[] = {1, 2};
    auto a = c.ExportKeyingMaterial(label, {}, 16), b = s.ExportKeyingMaterial(label, {}, 16);
    o.ok = a && b && *a == *b;
  }
  return o;
}

TEST(ServerHandshake, ResumptionAndEarlyData) {
  NEED_PKI();
  // Client and server have separate clocks, so a test can make the ticket age the client reports
  // differ from the age the server measures.
  FakeClock server, client;
  // Captured by every config that `base` makes, so a ticket issued in one connection can be opened
  // in the next.
  auto keys = std::make_shared<TicketKeys>();
  auto base = [&] {
    auto c = Server(true);
    c.tickets = keys;
    c.allowEarlyData = true;
    c.earlyDataContext = {7};
    c.now = server.Fn();
    return c;
  };
  auto extras = [&](std::shared_ptr<SessionCache> cache, bool quic = true) {
    auto x = Quic(std::move(cache), true);
    x.quic = quic;
    x.now = client.Fn();
    return x;
  };
  // A first connection leaves one ticket, with the server's transport parameters.
  auto cache = std::make_shared<SessionCache>();
  auto first = Connect(base(), extras(cache));
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_FALSE(first.clientResumed || first.serverResumed);
  EXPECT_EQ(first.clientEarly, EarlyData::kNone);
  ASSERT_EQ(cache->Size(), 1u);
  // Both clocks move by the same 2 s, so the two views of the ticket's age still agree and 0-RTT
  // remains acceptable.
  server.Advance(std::chrono::seconds(2));
  client.Advance(std::chrono::seconds(2));
  auto second = Connect(base(), extras(cache));
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_TRUE(second.clientResumed && second.serverResumed);
  EXPECT_EQ(second.clientEarly, EarlyData::kAccepted);
  EXPECT_EQ(second.serverEarly, EarlyData::kAccepted);
  EXPECT_TRUE(second.earlyKeysMatch && second.earlySuiteMatches);
  EXPECT_FALSE(second.sentEndOfEarlyData);  // QUIC
  // These are the parameters Server() sent on the first connection, kept with the ticket. The
  // client needs them for 0-RTT because the new ones have not arrived when it starts sending.
  EXPECT_EQ(second.remembered, Bytes({1, 2, 3}));
  // The resumed connection left a fresh ticket; tickets are not reused by the client.
  EXPECT_EQ(cache->Size(), 1u);

  struct Case {
    const char* what;
    std::function<void(ServerConfig&)> server;
    // Changes the surroundings between issue and use of the ticket, whereas `server` changes only
    // the config that receives it.
    std::function<void()> before;  // after the ticket was issued
    bool replay;                   // the same ticket a second time
    bool resumed;
    EarlyData early;
  };
  const Case cases[] = {
      {"accepted", {}, {}, false, true, EarlyData::kAccepted},
      {"0-RTT not allowed",
       [](auto& s) { s.allowEarlyData = false; },
       {},
       false,
       true,
       EarlyData::kRejected},
      {"replayed ticket", {}, {}, true, true, EarlyData::kRejected},
      {"other 0-RTT context",
       [](auto& s) { s.earlyDataContext = {8}; },
       {},
       false,
       true,
       EarlyData::kRejected},
      {"HelloRetryRequest",
       [](auto& s) { s.groups = {kP256}; },
       {},
       false,
       true,
       EarlyData::kRejected},
      {"other ticket key",
       [](auto& s) { s.tickets = std::make_shared<TicketKeys>(); },
       {},
       false,
       false,
       EarlyData::kRejected},
      {"client clock 30 s ahead",
       {},
       [&] { client.Advance(std::chrono::seconds(30)); },
       false,
       true,
       EarlyData::kRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cache = std::make_shared<SessionCache>();
    ASSERT_TRUE(Connect(base(), extras(cache)).ok);
    // Take removes the ticket from the cache, so it is put straight back; the copy kept in
    // `ticket` allows a second use that the client would not make by itself.
    auto ticket = cache->Take("localhost", "h3", client.Fn()());
    ASSERT_TRUE(ticket);
    cache->Put(*ticket);
    // In the clock case the client then reports an age about 30 s higher than the server measures.
    // The ticket is still within its lifetime, so the session resumes, but it no longer looks
    // fresh enough for 0-RTT.
    if (c.before) c.before();
    auto scfg = base();
    if (c.server) c.server(scfg);
    // The first use is accepted and leaves a newer ticket in the cache. A new cache holding just
    // the old copy makes the client offer the spent ticket again, which must still resume but
    // without 0-RTT.
    if (c.replay) {
      auto once = Connect(scfg, extras(cache));
      EXPECT_EQ(once.serverEarly, EarlyData::kAccepted);
      cache = std::make_shared<SessionCache>();
      cache->Put(*ticket);
    }
    auto o = Connect(scfg, extras(cache));
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.clientResumed, c.resumed);
    EXPECT_EQ(o.serverResumed, c.resumed);
    EXPECT_EQ(o.clientEarly, c.early);
    EXPECT_EQ(o.serverEarly, c.early);
    // Follows from how Connect compares: only an accepting server has an early read secret to
    // match.
    EXPECT_EQ(o.earlyKeysMatch, c.early == EarlyData::kAccepted);
  }

  // Over records the client ends its early data with EndOfEarlyData.
  auto records = base();
  // Server and client must both leave QUIC mode, which is why `extras` is called with false below.
  // These tickets go into their own cache, apart from the QUIC ones.
  records.quic = false;
  auto rcache = std::make_shared<SessionCache>();
  ASSERT_TRUE(Connect(records, extras(rcache, false)).ok);
  auto r = Connect(records, extras(rcache, false));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.serverEarly, EarlyData::kAccepted);
  EXPECT_TRUE(r.sentEndOfEarlyData && r.earlyKeysMatch);

  // A session id set by the caller after the hello was built keeps the ticket's binder valid.
  auto custom = Connect(records, extras(rcache, false), {"h3"}, [](ClientHandshake& c) {
    EXPECT_TRUE(c.SetSessionID(Bytes(32, 0x5a)));
    // The id starts after the 4-byte message header, 2 bytes of version, 32 of random and 1 of
    // length: 4 + 2 + 32 + 1 = 39, and 39 + 32 = 71.
    EXPECT_EQ(Bytes(c.Hello().raw.begin() + 39, c.Hello().raw.begin() + 71), Bytes(32, 0x5a));
    // The built hello has a 32-byte id, and an id of another length is refused.
    EXPECT_FALSE(c.SetSessionID(Bytes(16, 0)));
  });
  ASSERT_TRUE(custom.ok) << custom.error;
  EXPECT_TRUE(custom.clientResumed && custom.serverResumed);

  // Tickets are kept by name and ALPN: another ALPN offers none.
  auto other = Connect(base(), extras(cache), {"x"});
  ASSERT_TRUE(other.ok) << other.error;
  EXPECT_FALSE(other.clientResumed);
  EXPECT_EQ(other.clientEarly, EarlyData::kNone);
}

TEST(ServerHandshake, TamperedBinderIsFatal) {
  NEED_PKI();
  auto keys = std::make_shared<TicketKeys>();
  auto scfg = Server(true);
  scfg.tickets = keys;
  auto cache = std::make_shared<SessionCache>();
  // Connects once just to obtain a ticket; 0-RTT plays no part here.
  ASSERT_TRUE(Connect(scfg, Quic(cache)).ok);
  ServerHandshake s(scfg);
  ClientHandshake c(QuicTemplate({"h3"}), Client(), Quic(cache));
  ASSERT_TRUE(c.Build());
  c.Start();
  auto events = c.TakeEvents();
  ASSERT_FALSE(events.empty());
  // TLS requires pre_shared_key to be the last extension, with the binders at its end, so this
  // alters the binder and leaves the ticket readable.
  events[0].data.back() ^= 0x80;  // the binder ends the hello
  // A ticket the server cannot open leads to a full handshake, but one it can open with a wrong
  // binder must stop the connection, since the client has not proved that it holds the key.
  EXPECT_FALSE(s.Provide(Level::kInitial, events[0].data));
  EXPECT_EQ(s.AlertCode(), kAlertDecryptError);
}

TEST(SessionCache, ExpiryOrderAndEviction) {
  FakeClock clock;
  // The tag becomes the ticket's only byte, which identifies the entry that Take returns. The
  // receive time is read from the clock at each call.
  auto session = [&](std::string name, std::uint32_t lifetime, std::uint8_t tag) {
    ClientSession s;
    s.serverName = std::move(name);
    s.alpn = "h3";
    s.lifetime = lifetime;
    s.received = clock.Fn()();
    s.ticket = {tag};
    return s;
  };
  SessionCache cache(3);
  cache.Put(session("a", 10, 1));
  cache.Put(session("a", 100, 2));
  cache.Put(session("a", 10, 3));
  // At 11 s the entries with a lifetime of 10, tags 1 and 3, have expired, while tag 2 with 100
  // has not. Take meets 3 first and drops it, then returns 2.
  clock.Advance(std::chrono::seconds(11));
  // The newest first; expired ones are dropped on the way.
  auto t = cache.Take("a", "h3", clock.Fn()());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ticket, Bytes{2});
  // Only the expired tag 1 can be left, so nothing is returned.
  EXPECT_FALSE(cache.Take("a", "h3", clock.Fn()()));
  EXPECT_FALSE(cache.Take("a", "h2", clock.Fn()()));
  // Over capacity the oldest server goes.
  for (auto n : {"b", "c", "d", "e"}) cache.Put(session(n, 100, 0));
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_FALSE(cache.Take("b", "h3", clock.Fn()()));
  EXPECT_TRUE(cache.Take("e", "h3", clock.Fn()()));
}

// ---- openssl s_client against the record-layer server ----

struct Served {
  // The server's view of one connection, filled in by Serve and compared with the text that
  // s_client prints.
  std::string request, alpn;
  bool resumed = false, retry = false;
  EarlyData early = EarlyData::kNone;
  std::string exported;  // hex
};

// Uppercase digits, high half first, to match the way s_client prints keying material: 0xAF
// becomes \"AF\".
std::string Hex(ByteView b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// The stream and config are taken by value so that they live in the coroutine's frame across its
// suspensions.
constant::Task<Result<Served>> Serve(constant::StreamPtr conn, ServerConfig cfg) {
  auto c = std::make_unique<ServerConn>(std::move(conn), std::move(cfg));
  if (auto h = co_await c->Handshake(); !h) co_return Unexpected(h.error());
  Served out;
  std::array<std::byte, 4096> buf;
  // A request ends at its newline and may arrive in several reads, so pieces are collected until
  // one appears. Accepted 0-RTT data comes through the same Read, ahead of later data.
  while (out.request.find('\n') == std::string::npos) {
    auto n = co_await c->Read(buf);
    if (!n) co_return Unexpected(n.error());
    out.request.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto& st = c->State();
  out.alpn = st.ALPN();
  out.resumed = st.Resumed();
  out.retry = st.SawRetry();
  out.early = st.EarlyDataState();
  // Label, length and lack of context must equal the -keymatexport options in RunSClient, or the
  // two values could not match. On failure `exported` stays empty and the callers' length check
  // reports it.
  auto ekm = st.ExportKeyingMaterial(View("EXPORTER-veyra"), {}, 32);
  if (ekm) out.exported = Hex(*ekm);
  std::string reply = "served:" + out.request;
  if (auto w = co_await c->Write(std::as_bytes(std::span(reply))); !w)
    co_return Unexpected(w.error());
  // Ends the session, which is what lets s_client exit: with -ign_eof it does not stop at the end
  // of its own input.
  c->Close();
  co_return out;
}

struct SClientRun {
  // Starts as an error, so a run that ends early cannot be mistaken for a served connection.
  Result<Served> served = Unexpected(Error::New("not run"));
  std::string output;
};

// One s_client connection (its arguments after the common ones) served by a ServerConn.
SClientRun RunSClient(const ServerConfig& cfg, const std::string& args) {
  auto& pki = TestPki();
  auto strand = asio::make_strand(runtime::DefaultExecutor());
  // Port 0 lets the system choose a free port. The acceptor is already listening once constructed,
  // so the client started below cannot connect too early.
  asio::ip::tcp::acceptor acc(strand, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  std::string out = pki.Path("s_client.out");
  // `args` comes last before the output redirection, so callers can append their own input
  // redirection to it. The timeout ends a client that hangs, and -verify_return_error turns a bad
  // certificate into a failed handshake instead of a printed note.
  std::string cmd = "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " -tls1_3 -servername localhost -CAfile " + pki.Path("ca.pem") +
                    " -verify_return_error -keymatexport EXPORTER-veyra -keymatexportlen 32 "
                    "-ign_eof " +
                    args + " > " + out + " 2>&1";
  // std::system blocks until s_client exits, so it needs its own thread while this one accepts and
  // serves.
  auto client = std::async(std::launch::async, [cmd] { return std::system(cmd.c_str()); });
  asio::ip::tcp::socket sock(strand);
  acc.accept(sock);
  SClientRun run;
  constant::StreamPtr conn = std::make_unique<net::TcpConn>(std::move(sock));
  // Fetched in a separate step because the next call moves `conn`, and the order in which
  // arguments are evaluated is not fixed.
  auto ex = conn->GetExecutor();
  run.served = runtime::RunSync(Serve(std::move(conn), cfg), ex);
  // Waits for the client to exit before its output file is read; otherwise the text could be
  // incomplete.
  client.get();
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  run.output = ss.str();
  return run;
}

TEST(ServerInterop, OpenSSLClient) {
  NEED_PKI();
  auto& pki = TestPki();
  // Both request files end with a newline, which Serve waits for before it replies.
  std::ofstream(pki.Path("req.txt")) << "GET /\n";
  std::ofstream(pki.Path("early.txt")) << "GET early\n";
  struct Case {
    const char* what;
    std::string cred;
    std::vector<std::uint16_t> groups;
    std::string args;
    bool retry;
  };
  // s_client sends a key share for the first group it is given. With P-256:X25519 against a server
  // that has only X25519, the share is of no use but the group is common, so a retry follows.
  const Case cases[] = {
      {"ECDSA, X25519", "ec", {kX25519, kP256}, "-alpn h2", false},
      {"Ed25519, P-256 share", "ed25519", {kX25519, kP256}, "-alpn h2 -groups P-256", false},
      {"RSA-PSS, retry for X25519, ChaCha20",
       "rsa",
       {kX25519},
       "-alpn h2 -groups P-256:X25519 -ciphersuites TLS_CHACHA20_POLY1305_SHA256",
       true},
      {"AES-256-GCM", "ec", {kX25519}, "-alpn h2 -ciphersuites TLS_AES_256_GCM_SHA384", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = Server(false, c.cred);
    cfg.alpn = {"h2"};
    cfg.groups = c.groups;
    auto run = RunSClient(cfg, c.args + " < " + pki.Path("req.txt"));
    ASSERT_TRUE(run.served) << run.served.error().Message() << "\n" << run.output;
    EXPECT_EQ(run.served->request, "GET /\n");
    EXPECT_EQ(run.served->alpn, "h2");
    EXPECT_EQ(run.served->retry, c.retry);
    EXPECT_NE(run.output.find("served:GET /"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Verify return code: 0 (ok)"), std::string::npos) << run.output;
    // 32 exported bytes make 64 hex digits. Checking the length first matters because an empty
    // string would be found in any output.
    ASSERT_EQ(run.served->exported.size(), 64u);
    EXPECT_NE(run.output.find("Keying material: " + run.served->exported), std::string::npos)
        << run.served->exported << "\n"
        << run.output;
  }

  // Tickets: a resumed session, then 0-RTT data read before the rest.
  auto cfg = Server(false, "ec");
  cfg.alpn = {"h2"};
  // The three runs below copy `cfg`, but the copies share this object, so each can open tickets
  // issued by the one before.
  cfg.tickets = std::make_shared<TicketKeys>();
  cfg.allowEarlyData = true;
  cfg.maxEarlyData = 16384;
  const std::string sess = pki.Path("sess.pem");
  auto first = RunSClient(cfg, "-alpn h2 -sess_out " + sess + " < " + pki.Path("req.txt"));
  ASSERT_TRUE(first.served) << first.served.error().Message() << "\n" << first.output;
  EXPECT_FALSE(first.served->resumed);
  // The session file is read at the start and then overwritten with a newer ticket, which leaves
  // the third run one that has not been used. With /dev/null as input, the request the server sees
  // can come only from the early data.
  auto early = RunSClient(cfg, "-alpn h2 -sess_in " + sess + " -sess_out " + sess +
                                   " -early_data " + pki.Path("early.txt") + " < /dev/null");
  ASSERT_TRUE(early.served) << early.served.error().Message() << "\n" << early.output;
  EXPECT_TRUE(early.served->resumed);
  EXPECT_EQ(early.served->early, EarlyData::kAccepted);
  EXPECT_EQ(early.served->request, "GET early\n");
  EXPECT_NE(early.output.find("Reused, TLSv1.3"), std::string::npos) << early.output;
  EXPECT_NE(early.output.find("Early data was accepted"), std::string::npos) << early.output;
  ASSERT_EQ(early.served->exported.size(), 64u);
  EXPECT_NE(early.output.find("Keying material: " + early.served->exported), std::string::npos);
  // Without 0-RTT on the server the early records are skipped and the session still resumes.
  cfg.allowEarlyData = false;
  // Here the early file and standard input differ, so the request shows which one got through:
  // \"GET /\" must arrive and \"GET early\" must not.
  auto refused = RunSClient(cfg, "-alpn h2 -sess_in " + sess + " -early_data " +
                                     pki.Path("early.txt") + " < " + pki.Path("req.txt"));
  ASSERT_TRUE(refused.served) << refused.served.error().Message() << "\n" << refused.output;
  EXPECT_TRUE(refused.served->resumed);
  EXPECT_EQ(refused.served->early, EarlyData::kRejected);
  EXPECT_EQ(refused.served->request, "GET /\n");
  EXPECT_NE(refused.output.find("Early data was rejected"), std::string::npos) << refused.output;
}

// ---- the client's tickets against openssl s_server ----

constant::Task<Result<std::string>> Get(std::unique_ptr<UConn> c) {
  if (auto h = co_await c->Handshake(); !h) co_return Unexpected(h.error());
  // HTTP/1.0 without keep-alive, so the server closes after its reply and the read loop below
  // comes to an end.
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  if (auto w = co_await c->Write(std::as_bytes(std::span(req))); !w)
    co_return Unexpected(w.error());
  std::string out;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await c->Read(buf);
    // Any read error ends the page, a normal end of stream included; the tests judge the collected
    // text instead.
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

TEST(ClientInterop, TicketsResumeWithOpenSSL) {
  NEED_PKI();
  auto& pki = TestPki();
  std::uint16_t port = testing::FreePort();
  testing::Peer peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                      "-cert", pki.Path("ec.pem"), "-key", pki.Path("ec.key"), "-www", "-tls1_3"},
                     pki.Path("s_server.log"));
  if (!peer.WaitListening(port)) {
    if (testing::InCI()) FAIL() << "openssl s_server cannot start";
    GTEST_SKIP() << "openssl s_server cannot start";
  }
  auto cache = std::make_shared<SessionCache>();
  // Each call makes a new TCP connection and client, with `cache` as the link between them. In TLS
  // 1.3 tickets arrive after the handshake, so the client stores them while Get is reading the
  // page.
  auto get = [&] {
    asio::ip::tcp::socket sock(asio::make_strand(runtime::DefaultExecutor()));
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    constant::StreamPtr conn = std::make_unique<net::TcpConn>(std::move(sock));
    auto ex = conn->GetExecutor();
    ClientExtras x;
    x.sessions = cache;
    auto c = std::make_unique<UConn>(std::move(conn), Client(),
                                     TemplateOf(*GetFingerprint("chrome")), x);
    return runtime::RunSync(Get(std::move(c)), ex);
  };
  auto first = get();
  ASSERT_TRUE(first) << first.error().Message();
  // With -www the server's page states whether the session was new or reused, so resumption is
  // confirmed by openssl and not just by our client.
  EXPECT_NE(first->find("New, TLSv1.3"), std::string::npos) << *first;
  // A lower bound, because a server may send more than one ticket per connection.
  EXPECT_GE(cache->Size(), 1u);
  auto second = get();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(second->find("Reused, TLSv1.3"), std::string::npos) << *second;
}

// A server's three records and its close_notify, all sent before the client reads.
constant::Task<Result<void>> Burst(constant::StreamPtr conn, ServerConfig cfg) {
  auto c = std::make_unique<ServerConn>(std::move(conn), std::move(cfg));
  if (auto h = co_await c->Handshake(); !h) co_return Unexpected(h.error());
  // Each letter fills its own 1000-byte write, so the reader can tell from the text whether a
  // record is missing, repeated or out of order.
  for (char ch : {'a', 'b', 'c'}) {
    std::string rec(1000, ch);
    if (auto w = co_await c->Write(std::as_bytes(std::span(rec))); !w)
      co_return Unexpected(w.error());
  }
  c->Close();
  co_return Result<void>{};
}

// Records that have all arrived come out of one Read; the close_notify behind them ends the
// stream at the read after, not in place of the data.
TEST(RecordLayer, ArrivedRecordsInOneRead) {
  NEED_PKI();
  auto strand = asio::make_strand(runtime::DefaultExecutor());
  asio::ip::tcp::acceptor acc(strand, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket cs(asio::make_strand(runtime::DefaultExecutor()));
  // The connect returns once the kernel has queued the connection on the listening socket, so one
  // thread can connect first and accept afterwards.
  cs.connect(acc.local_endpoint());
  asio::ip::tcp::socket ss(strand);
  acc.accept(ss);
  constant::StreamPtr sconn = std::make_unique<net::TcpConn>(std::move(ss));
  auto sex = sconn->GetExecutor();
  auto cfg = Server(false);
  // Turns ALPN off on the server, so the browser profile's own protocol list, which is not
  // replaced here, cannot fail the handshake.
  cfg.alpn.clear();
  // The handshake needs both ends running, so the server gets its own thread. The lambda refers to
  // locals declared before the future; if an ASSERT returns early, the future's destructor waits
  // for the thread before those locals go away.
  auto server = std::async(std::launch::async,
                           [&] { return runtime::RunSync(Burst(std::move(sconn), cfg), sex); });
  constant::StreamPtr cconn = std::make_unique<net::TcpConn>(std::move(cs));
  auto cex = cconn->GetExecutor();
  auto c = UClient(std::move(cconn), Client(), *GetFingerprint("chrome"));
  auto hs = runtime::RunSync(c->Handshake(), cex);
  ASSERT_TRUE(hs) << hs.error().Message();
  // The server task finishes after its last write and its close, so waiting for it here, before
  // the first Read, is what puts all the records in place.
  auto served = server.get();  // on loopback the records are in the client's socket now
  ASSERT_TRUE(served) << served.error().Message();
  // Far larger than the 3000 bytes sent, so a short read could not be blamed on the buffer.
  std::vector<std::byte> buf(65536);
  auto n = runtime::RunSync(c->Read(buf), cex);
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_EQ(*n, 3000u);
  std::string got(reinterpret_cast<const char*>(buf.data()), *n);
  EXPECT_EQ(got, std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
  // The close_notify was already there during the first Read; it must show up here as a regular
  // end of stream, not as some other error.
  auto end = runtime::RunSync(c->Read(buf), cex);
  EXPECT_TRUE(!end && end.error().Is(ErrEOF()));
}

}  // namespace
}  // namespace veyra::component::tls
