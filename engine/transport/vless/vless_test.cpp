/*
 * Checks the VLESS client byte for byte against in-memory scripted streams, with coroutines run to
 * completion by RunSync. The request tests compare the hex of what the first write produced, the
 * client tests cover id mapping and the choice of flow, and the response test feeds a prepared
 * header in front of data. Raw pointers to a stream are kept where the test must inspect it after
 * ownership has moved into the connection.
 */
#include "engine/transport/vless/vless.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/common/utils/uuid.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::vless {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ScriptStream;

constexpr const char* kID = "b831381d-6324-4d53-ad4f-8cda48b30811";
// The same id as kID in the spaced form that Hex prints, so expected headers can be built by
// joining strings.
const char* kIDHex = "b8 31 38 1d 63 24 4d 53 ad 4f 8c da 48 b3 08 11";

std::string FirstWrite(DstAddr dst, std::optional<Addons> addons, std::string_view data) {
  auto owned = std::make_unique<ScriptStream>(std::vector<std::byte>{});
  // Conn takes ownership below; s stays valid because c lives until this function returns.
  auto* s = owned.get();
  auto id = *utils::UUIDMap(kID);
  Conn c(std::move(owned), id.Bytes(), std::move(dst), std::move(addons));
  EXPECT_TRUE(c.NeedHandshake());
  auto d = Bytes(data);
  auto w = runtime::RunSync(c.Write(d));
  EXPECT_TRUE(w);
  EXPECT_FALSE(c.NeedHandshake());
  // Header and data must arrive as one write, not two.
  EXPECT_EQ(s->writeCalls.size(), 1u);
  return Hex(s->written);
}

TEST(VlessTest, RequestHeader) {
  DstAddr tcp{false, kAtypIPv4, {1, 2, 3, 4}, 443, false};
  EXPECT_EQ(FirstWrite(tcp, std::nullopt, "ab"),
            std::string("00 ") + kIDHex + " 00 01 01 bb 01 01 02 03 04 61 62");
  // An empty first write still sends the complete header.
  EXPECT_EQ(FirstWrite(tcp, std::nullopt, ""),
            std::string("00 ") + kIDHex + " 00 01 01 bb 01 01 02 03 04");
  // The mux command wins over UDP, and port and address are left out: 03 is followed directly by
  // the data byte 78.
  DstAddr mux{true, kAtypIPv4, {1, 2, 3, 4}, 443, true};
  EXPECT_EQ(FirstWrite(mux, std::nullopt, "x"), std::string("00 ") + kIDHex + " 00 03 78");
  DstAddr udp{true, kAtypDomainName, {1, 'a'}, 53, false};
  // 12 is the addons length, 18 bytes: 0a 10 and the 16-byte name. Then come command 02, port 53
  // as 00 35, type 02, and the name as length 01 and 61.
  EXPECT_EQ(FirstWrite(udp, Addons{std::string(kXRV)}, ""),
            std::string("00 ") + kIDHex + " 12 0a 10 " + Hex(Bytes(kXRV)) +
                " 02 00 35 02 01 61");
}

TEST(VlessTest, ClientFlowsAndIds) {
  auto a = Client::New("not a uuid", std::nullopt);
  auto b = Client::New("not a uuid", std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->ID(), (*b)->ID());
  // The high four bits of byte 6 hold the UUID version; 5 marks a name-based one.
  EXPECT_EQ((*a)->ID()[6] >> 4, 5);
  // Another flow name sends no addons.
  auto other = Client::New(kID, Addons{"something"});
  auto owned = std::make_unique<ScriptStream>(std::vector<std::byte>{});
  auto* s = owned.get();
  auto c = (*other)->StreamConn(std::move(owned), DstAddr{false, kAtypIPv4, {1, 2, 3, 4}, 1});
  ASSERT_TRUE(c);
  ASSERT_TRUE(runtime::RunSync((*c)->Write({})));
  // Offset 17 is past the version byte and the 16 id bytes, which is the addons length.
  EXPECT_EQ(Hex(std::span(s->written).subspan(17, 1)), "00");
  // Vision over a stream that is not TLS.
  auto vision = Client::New(kID, Addons{std::string(kXRV)});
  auto v = (*vision)->StreamConn(std::make_unique<ScriptStream>(std::vector<std::byte>{}), {});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), R"(failed to use vision, maybe "security" is not "tls" or "reality")");
}

TEST(VlessTest, Response) {
  // Version 0, addons length 3 and three bytes to skip; only "data" may come out.
  auto in = Bytes({0, 3, 9, 9, 9, 'd', 'a', 't', 'a'});
  Conn c(std::make_unique<ScriptStream>(in, 2), {}, {}, std::nullopt);
  std::vector<std::byte> buf(16);
  std::string got;
  // One Read may return less than the whole payload, so the pieces are collected.
  while (got.size() < 4) {
    auto n = runtime::RunSync(c.Read(buf));
    ASSERT_TRUE(n) << n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, "data");
  Conn bad(std::make_unique<ScriptStream>(Bytes({1, 0, 'x'})), {}, {}, std::nullopt);
  auto n = runtime::RunSync(bad.Read(buf));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "unexpected response version");
}

}  // namespace
}  // namespace veyra::transport::vless
