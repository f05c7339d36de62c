// The bridge's apply in process: full and patch applies, restored selections, the test URL and
// the listener switch.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/adapter/outboundgroup/groupbase.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/bridge/profile.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/constant/path.h"
#include "engine/listener/manager/manager.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::bridge {
namespace {

// Binds port 0 on loopback so that the kernel picks an unused TCP port, reads the number back with
// getsockname, and closes the socket so that a listener under test can bind it.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("veyra-apply-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_ / "profiles");
    constant::SetHomeDir(home_.string());
  }
  // Listeners, proxies and rules belong to the process rather than the fixture, so whatever a test
  // applied is cleared here before the next one starts.
  void TearDown() override {
    SetListenersEnabled(false);
    listener::StopListener();
    tunnel::UpdateProxies({}, {});
    tunnel::UpdateRules({}, {}, {});
    std::filesystem::remove_all(home_);
  }
  static config::RawConfig Yaml(const std::string& text) {
    auto r = config::UnmarshalRawConfig(text);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : config::RawConfig{};
  }
  // Blocks until the apply task ends. nullopt means success, so the tests write
  // EXPECT_FALSE(Run(...)) for an apply without error.
  static std::optional<Error> Run(const config::RawConfig& raw, ConfigExtendedParams p = {}) {
    return runtime::RunSync(applyConfig(raw, config::DefaultRawConfig(), std::move(p)));
  }
  static std::string Update(const std::string& json) {
    // Json(json) wraps the text as a JSON string value instead of parsing it, so the handler does
    // its own parsing; that is how "not json" reaches it.
    return runtime::RunSync(handleUpdateConfig(Json(json)));
  }
  static std::string Selected(const std::string& group) {
    // at throws for an unknown group and the cast to a reference throws for an adapter that is not
    // selectable, so a wrong name fails the test.
    auto p = tunnel::Proxies()->at(group);
    auto adapter = p->Adapter();
    return dynamic_cast<adapter::outboundgroup::SelectAble&>(*adapter).Now();
  }
  std::filesystem::path home_;
};

const char* kGroups =
    "mode: rule\nproxy-groups:\n  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
    "rules: [\"MATCH,G\"]\n";

TEST_F(Apply, FullRestoresSelectionsAndPatchKeepsTables) {
  ConfigExtendedParams p;
  // The second entry names a group the config lacks; the apply must still succeed.
  p.SelectedMap = {{"G", "REJECT"}, {"missing", "DIRECT"}};
  EXPECT_FALSE(Run(Yaml(kGroups), p));
  EXPECT_EQ(Selected("G"), "REJECT");
  auto proxies = tunnel::Proxies();

  ConfigExtendedParams patch;
  patch.IsPatch = true;
  EXPECT_FALSE(Run(Yaml("mode: direct\nlog-level: warning\n"), patch));
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Direct);
  EXPECT_EQ(log::Level(), log::LogLevel::Warning);
  EXPECT_EQ(tunnel::Proxies(), proxies);  // untouched by a patch
  EXPECT_EQ(CurrentConfig()->General->Mode, tunnel::TunnelMode::Direct);

  // A parse error applies the fallback and answers the first error.
  auto err = Run(Yaml("proxy-groups: [{name: G, type: select, proxies: [nope]}]\n"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "proxy group[0]: G: 'nope' not found");
  // G from the first apply is gone too: the fallback config, DefaultRawConfig here, replaced the
  // old table.
  EXPECT_EQ(tunnel::Proxies()->count("G"), 0u);
}

TEST_F(Apply, ListenersFollowTheSwitch) {
  const int port = FreePort();
  auto raw = Yaml("mixed-port: " + std::to_string(port) + "\n");
  SetListenersEnabled(false);
  EXPECT_FALSE(Run(raw));
  EXPECT_EQ(listener::GetPorts().MixedPort, 0);
  SetListenersEnabled(true);
  // Opens the port from the config applied while the switch was off; no second apply is needed.
  updateListeners(true);
  EXPECT_EQ(listener::GetPorts().MixedPort, port);
  // Stopping the switch leaves the next apply's listeners alone.
  SetListenersEnabled(false);
  listener::StopListener();
  EXPECT_FALSE(Run(raw));
  EXPECT_EQ(listener::GetPorts().MixedPort, 0);
}

// A null test-url keeps the current value while an empty text replaces it, and a profile id with
// no file still answers success.
TEST_F(Apply, TestURLAndMissingProfile) {
  adapter::outboundgroup::SetDefaultTestURL("http://before/");
  EXPECT_EQ(Update(R"({"profile-id":"none","params":{"test-url":null}})"), "");
  EXPECT_EQ(adapter::outboundgroup::DefaultTestURL(), "http://before/");
  EXPECT_EQ(Update(R"({"profile-id":"none","params":{"test-url":""}})"), "");
  EXPECT_EQ(adapter::outboundgroup::DefaultTestURL(), "");
  EXPECT_NE(Update("not json"), "");
  // The default URL is process-wide, so a non-empty value is put back for later tests.
  adapter::outboundgroup::SetDefaultTestURL("https://www.gstatic.com/generate_204");
}

}  // namespace
}  // namespace veyra::bridge
