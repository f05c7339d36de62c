/*
 * Checks what NewVmess settles from an option record, without dialling a server. It covers cipher
 * names, the rule between the two packet encodings, and a stream plan for h2.
 */
#include "engine/adapter/outbound/vmess.h"

#include <gtest/gtest.h>

namespace veyra::adapter::outbound {
namespace {

// The rest of the record is valid, so a refusal in the test comes down to the cipher.
VmessOption Opt(std::string cipher) {
  auto o = VmessOptionPreset("");
  o.Name = "vm";
  o.Server = "127.0.0.1";
  o.Port = 10086;
  o.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  o.Cipher = std::move(cipher);
  return o;
}

TEST(VmessOutbound, CiphersAndPacketEncodings) {
  auto bad = NewVmess(Opt("aes-256-gcm"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "vmess: unsupported security type: aes-256-gcm");
  // Passes because NewVmess lowers the name before the client sees it.
  auto upper = NewVmess(Opt("AUTO"));
  ASSERT_TRUE(upper) << upper.error().Message();
  EXPECT_EQ((*upper)->Type(), constant::AdapterType::Vmess);
  EXPECT_FALSE((*upper)->GetProxyInfo().XUDP);
  EXPECT_TRUE((*upper)->SupportUOT());
  EXPECT_EQ((*upper)->SupportWithDialer(), constant::NetWork::ALLNet);

  struct Case {
    const char* name;
    std::string encoding;
    bool packetAddr, xudp;
    bool wantPacketAddr, wantXUDP;
  } cases[] = {
      {"xudp encoding beats packet-addr", "xudp", true, false, false, true},
      {"packet encoding with xudp set", "packet", false, true, false, true},
      {"packetaddr", "packetaddr", false, false, true, false},
      {"other words change nothing", "none", false, false, false, false},
  };
  // Each row gives the word and both flags as configured, then the flags expected afterwards; no
  // row expects both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Opt("aes-128-gcm");
    o.PacketEncoding = c.encoding;
    o.PacketAddr = c.packetAddr;
    o.XUDP = c.xudp;
    auto v = NewVmess(o);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)->Option().PacketAddr, c.wantPacketAddr);
    EXPECT_EQ((*v)->Option().XUDP, c.wantXUDP);
    EXPECT_EQ((*v)->GetProxyInfo().XUDP, c.wantXUDP);
  }
  // An empty h2 host list gets the placeholder host.
  auto h2 = Opt("auto");
  h2.Network = "h2";
  auto v = NewVmess(h2);
  ASSERT_TRUE(v);
  // Has to stop the test on failure, as the next line reads through H2.
  ASSERT_TRUE((*v)->Plan().H2);
  EXPECT_EQ((*v)->Plan().H2->Hosts.size(), 1u);
}

}  // namespace
}  // namespace veyra::adapter::outbound
