// What the account's tests share: a client over a manual clock, in-memory stores, a scripted
// name lookup, the captured console and log lines, and the fake panel.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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

struct ClientFixture {
  ClientFixture() {
    PanelClientOptions o;
    o.state = &state;
    o.preferences = &preferences;
    o.secrets = &secrets;
    o.appVersion = "1.2.3";
    o.lookup = [this](QString host) -> QCoro::Task<Result<std::optional<QString>>> {
      auto it = names.find(host.toStdString());
      if (it == names.end()) co_return std::optional<QString>();
      co_return std::optional<QString>(QString::fromStdString(it->second));
    };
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

}  // namespace veyra::app::account::testing
