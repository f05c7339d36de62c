/*
 * Checks how option values turn into the settings of a finished outbound, without opening a
 * connection. Both tests start from the same minimal option record, change some fields, build the
 * outbound and read the result back through its accessors. The first covers TLS settings and the
 * precedence of client fingerprints, the second the shared base answers and the idle timing.
 */
#include "engine/adapter/outbound/anytls.h"

#include <gtest/gtest.h>

#include "engine/component/tls/fingerprint.h"

namespace veyra::adapter::outbound {
namespace {

AnyTLSOption Opt() {
  AnyTLSOption o;
  o.Name = "a";
  o.Server = "a.test";
  o.Port = 443;
  o.Password = "pw";
  return o;
}

TEST(AnyTLSOutbound, TLSSettingsFromTheOptions) {
  struct Case {
    const char* name;
    std::string sni, own, global;
    std::string wantHost, wantHello;
  } cases[] = {
      {"no sni: the server", "", "", "", "a.test", ""},
      {"sni", "b.test", "", "", "b.test", ""},
      {"engine-wide fingerprint when none is set", "", "", "chrome", "a.test", "chrome"},
      {"engine-wide none: none", "", "", "none", "a.test", ""},
      {"the outbound's own first", "", "firefox", "chrome", "a.test", "firefox"},
  };
  for (const auto& c : cases) {
    // This setting is process-wide, so each case sets it before NewAnyTLS runs, even to the empty
    // string; otherwise a case would inherit the previous one's value.
    component::tls::SetGlobalClientFingerprint(c.global);
    auto o = Opt();
    o.SNI = c.sni;
    o.ClientFingerprint = c.own;
    o.SkipCertVerify = true;
    o.Fingerprint = "ab";
    o.ALPN = {"h2"};
    auto a = NewAnyTLS(o);
    ASSERT_TRUE(a) << c.name;
    const auto& t = (*a)->TLS();
    EXPECT_EQ(t.Host, c.wantHost) << c.name;
    EXPECT_EQ(t.ClientFingerprint, c.wantHello) << c.name;
    EXPECT_TRUE(t.SkipCertVerify) << c.name;
    EXPECT_EQ(t.FingerPrint, "ab") << c.name;
    EXPECT_EQ(t.NextProtos, std::vector<std::string>{"h2"}) << c.name;
    EXPECT_FALSE(t.Reality) << c.name;
  }
  // Restores the empty value, so that tests running later in this process do not see "firefox" or
  // "chrome" defaults.
  component::tls::SetGlobalClientFingerprint("");
}

TEST(AnyTLSOutbound, BaseAndIdleSettings) {
  auto o = Opt();
  o.Server = "::1";
  o.UDP = true;
  o.DialerProxy = "hop";
  o.IdleSessionTimeout = 3;
  o.IdleSessionCheckInterval = 7;
  auto a = NewAnyTLS(o);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Addr(), "[::1]:443");
  EXPECT_EQ((*a)->Type(), constant::AdapterType::AnyTLS);
  EXPECT_TRUE((*a)->SupportUDP());
  EXPECT_TRUE((*a)->SupportUOT());
  EXPECT_EQ((*a)->GetProxyInfo().DialerProxy, "hop");
  EXPECT_EQ((*a)->TLS().Host, "::1");
  auto& sc = (*a)->Client().SessionClient();
  // The configured 3 seconds come back as 30, while the interval of 7 below is kept as given.
  EXPECT_EQ(sc.IdleSessionTimeout(), std::chrono::seconds(30));
  EXPECT_EQ(sc.IdleSessionCheckInterval(), std::chrono::seconds(7));
}

}  // namespace
}  // namespace veyra::adapter::outbound
