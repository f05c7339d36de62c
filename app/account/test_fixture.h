// What the account's tests share: a client over a manual clock, in-memory stores, a scripted
// name lookup, the captured console and log lines, and the fake panel.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <cstdlib>
#include <map>
#include <sstream>
#include <memory>
#include <string>

#include "app/account/panel_client.h"
#include "app/account/panel_discovery.h"
#include "app/account/service_values.h"
#include "app/controller/global_state.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/model/utils.h"
#include "tests/support/ci.h"
#include "tests/support/fake_panel.h"
#include "tests/support/nginx.h"

namespace veyra::app::account::testing {

using controller::testing::Await;
using controller::testing::AwaitVoid;
using controller::testing::SpinUntil;

// A secure store in memory that can be made to fail.
class MemorySecureStore final : public SecureStore {
 public:
  QCoro::Task<Result<std::optional<std::string>>> read(std::string key) override {
    if (failing) co_return Unexpected("no secret service");
    auto it = values.find(key);
    co_return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  QCoro::Task<Result<>> write(std::string key, std::string secret) override {
    if (failing) co_return Unexpected("no secret service");
    values[key] = secret;
    co_return Result<>();
  }
  QCoro::Task<Result<>> remove(std::string key) override {
    if (failing) co_return Unexpected("no secret service");
    values.erase(key);
    co_return Result<>();
  }
  std::map<std::string, std::string> values;
  bool failing = false;
};

// An opener that records what it was handed.
class RecordingOpener final : public UrlOpener {
 public:
  bool canOpen(const QUrl&) const override { return true; }
  void open(const QUrl& url) override { opened.push_back(url.toString().toStdString()); }
  std::vector<std::string> opened;
};

inline QCoro::Task<bool> NoListener() { co_return true; }

// Console (standard output) and log-ring lines of a test. Standard output goes to a file
// meanwhile (GoogleTest's capture flushes every stream, which waits for the fake panel's reader).
class Captured {
 public:
  explicit Captured(bool console = true) {
    model::SetAppLogSink([this](const model::Log& log) { ring += log.payload.value_or("") + "\n"; });
    if (!console) return;
    std::fflush(stdout);
    char name[] = "/tmp/veyra-stdout-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(1);
    ::dup2(file_, 1);
  }
  // A failing test's messages went to the file too: they are shown on standard error.
  ~Captured() {
    Stop();
    model::SetAppLogSink(nullptr);
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", out.c_str());
  }
  // Stops capturing; the standard output so far.
  const std::string& Stop() {
    if (saved_ < 0) return out;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
    ::lseek(file_, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    ::close(file_);
    return out;
  }
  // How often `text` was written to standard output so far.
  std::size_t Count(const std::string& text) {
    if (saved_ < 0) return 0;
    std::fflush(stdout);
    std::string all;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(file_, buf, sizeof buf, at)) > 0; at += n)
      all.append(buf, std::size_t(n));
    std::size_t count = 0;
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1))
      ++count;
    return count;
  }
  std::string out;
  std::string ring;

 private:
  int file_ = -1;
  int saved_ = -1;
};

// A name lookup answered from `names` (host -> address); an unknown host has no address.
inline NameLookup MapLookup(const std::map<std::string, std::string>& names) {
  return [&names](QString host) -> QCoro::Task<Result<std::optional<QString>>> {
    auto it = names.find(host.toStdString());
    if (it == names.end()) co_return std::optional<QString>();
    co_return std::optional<QString>(QString::fromStdString(it->second));
  };
}

struct ClientFixture {
  ClientFixture() {
    PanelClientOptions o;
    o.state = &state;
    o.preferences = &preferences;
    o.secrets = &secrets;
    o.appVersion = "1.2.3";
    o.lookup = MapLookup(names);
    client = std::make_unique<PanelClient>(o);
  }
  // A configuration whose selected domain is `domain`.
  void Select(const std::string& domain, std::optional<std::string> apiPath = std::nullopt) {
    PanelBootstrapConfig c;
    c.domains = {QUrl(QString::fromStdString(domain))};
    c.selectedDomain = c.domains.front();
    c.apiPath = apiPath;
    client->setBootstrapConfig(c);
  }

  controller::ManualClock clock;
  controller::GlobalState state{clock, NoListener};
  model::InMemoryPreferenceStore preferences;
  MemorySecureStore secrets;
  std::map<std::string, std::string> names;
  std::unique_ptr<PanelClient> client;
};

// A client signed in ("tok", "auth") over the fake panel.
class SignedInOverFake : public ::testing::Test, public ClientFixture {
 protected:
  void SetUp() override {
    if (panel.Port() == 0) PEER_UNAVAILABLE("fake_panel.py did not start: " + panel.Server().Lines());
    Select(panel.Origin());
    client->setSignIn("tok", "auth");
  }
  veyra::testing::FakePanel panel{VEYRA_FAKE_PANEL, {}};
};

// The base64 that python3-cryptography's AESGCM gives for `text` with the key text and nonce
// of `v`; empty when python3 could not run.
inline std::string Encipher(const ServiceValues& v, const std::string& text) {
  std::string nonce;
  for (auto b : v.nonce) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    nonce += h;
  }
  std::string cmd = std::string("/usr/bin/python3 ") + VEYRA_FAKE_PANEL + " encipher " +
                    v.keyText + " " + nonce + " '" + text + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The service values of the test file.
inline ServiceValues TestValues() {
  std::ifstream f(VEYRA_TEST_SERVICE_VALUES);
  std::stringstream ss;
  ss << f.rdbuf();
  auto v = parseServiceValues(ss.str());
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : ServiceValues{};
}

// The header lines of a raw request named `name` (case-insensitive), their values.
inline std::vector<std::string> HeaderValues(const std::string& raw, std::string name) {
  std::vector<std::string> out;
  for (auto& c : name) c = char(std::tolower(c));
  std::size_t at = raw.find("\r\n");
  while (at != std::string::npos) {
    std::size_t next = raw.find("\r\n", at + 2);
    if (next == std::string::npos || next == at + 2) break;
    std::string line = raw.substr(at + 2, next - at - 2);
    auto colon = line.find(':');
    std::string key = line.substr(0, colon);
    for (auto& c : key) c = char(std::tolower(c));
    if (colon != std::string::npos && key == name) out.push_back(line.substr(colon + 2));
    at = next;
  }
  return out;
}

// nginx (HTTP/2 on, 127.0.0.1 and [::1]) in front of `origin`: one TLS server per (port, name)
// with a certificate for name + ".test" from a test CA, which joins the default TLS
// configuration (the one before it goes to `saved`). The headers "X-Seen-Host" and
// "X-Seen-Sni" tell the fake what nginx saw. False with the reason when it cannot start.
inline bool StartPanelTls(veyra::testing::Nginx& nginx, const std::string& origin,
                          const std::vector<std::pair<std::uint16_t, std::string>>& servers,
                          QSslConfiguration& saved, std::string& why) {
  const std::string d = nginx.Dir().string();
  std::string names;
  for (const auto& [port, name] : servers) names += " " + name;
  std::string cmd =
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj /CN=veyra-test-ca -keyout ca.key -out ca.pem >/dev/null 2>&1"
      " && for n in" + names + "; do openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256"
      " -nodes -subj /CN=$n.test -keyout $n.key -out $n.csr >/dev/null 2>&1"
      " && printf 'subjectAltName=DNS:'$n'.test' > $n.ext"
      " && openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile $n.ext -out $n.pem >/dev/null 2>&1 || exit 1; done";
  if (std::system(cmd.c_str()) != 0) {
    why = "openssl cannot make the test CA";
    return false;
  }
  std::string config;
  std::vector<std::pair<std::string, std::uint16_t>> listens;
  for (const auto& [p, name] : servers) {
    config += "server { listen 127.0.0.1:" + std::to_string(p) + " ssl http2; listen [::1]:" +
              std::to_string(p) + " ssl http2; ssl_certificate $DIR/" + name +
              ".pem; ssl_certificate_key $DIR/" + name + ".key; location / { proxy_pass " +
              origin +
              "; proxy_set_header X-Seen-Host $host; proxy_set_header X-Seen-Sni "
              "$ssl_server_name; } }\n";
    listens.push_back({"127.0.0.1", p});
  }
  if (!nginx.Start(config, listens, why)) return false;
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  saved = ssl;
  ssl.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(d + "/ca.pem")));
  QSslConfiguration::setDefaultConfiguration(ssl);
  return true;
}

// A configuration on the custom domain https://panel.test:`port`, whose address is that of
// `ipDomain`.
inline PanelBootstrapConfig CustomDomainConfig(std::uint16_t port, const std::string& ipDomain) {
  PanelBootstrapConfig c;
  const std::string custom = "https://panel.test:" + std::to_string(port);
  c.domains = {QUrl(QString::fromStdString(custom))};
  c.custDomain = CustomDomainInfo{true, ipDomain, custom, false};
  c.selectedDomain = c.domains.front();
  return c;
}

}  // namespace veyra::app::account::testing
