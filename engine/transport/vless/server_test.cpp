/*
 * Tests the handshake, the answer header and the datagram framing on scripted streams. The
 * requests come from the client's own Conn, so the server is checked against the encoder it has to
 * understand. Refused requests are mostly such bytes with one field changed, or a cut-off head
 * with other fields appended.
 */
#include "engine/transport/vless/server.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/common/utils/uuid.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::vless {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Hex;
using testing::ScriptStream;

constexpr const char* kA = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kB = "11223344-5566-4788-99aa-bbccddeeff00";
constexpr const char* kV = "00000000-5566-4788-99aa-bbccddeeff00";

// The bytes our client sends for `dst` with `payload`.
std::vector<std::byte> Request(const char* uuid, DstAddr dst, std::optional<Addons> addons,
                               std::string_view payload) {
  // The Conn owns this stream until the function returns; the written bytes are copied out before
  // that.
  auto owned = std::make_unique<ScriptStream>(std::vector<std::byte>{});
  auto* s = owned.get();
  Conn c(std::move(owned), utils::UUIDMap(uuid)->Bytes(), std::move(dst), std::move(addons));
  auto d = Bytes(payload);
  // Done for an empty payload too: what was written is then the request header alone.
  EXPECT_TRUE(runtime::RunSync(c.Write(d)));
  return s->written;
}

Server Users() {
  // The third user has the Vision flow, so it is refused both without that flow and without TLS
  // beneath.
  auto s = Server::New({{"", kA, ""}, {"", kB, ""}, {"v", kV, std::string(kXRV)}});
  EXPECT_TRUE(s);
  return std::move(*s);
}

TEST(VlessServer, RequestsOfEveryCommand) {
  auto srv = Users();
  struct Case {
    const char* name;
    std::vector<std::byte> in;
    std::uint8_t command;
    std::string dest;
  } cases[] = {
      {"tcp ipv4", Request(kA, {false, kAtypIPv4, {1, 2, 3, 4}, 443}, std::nullopt, "body"),
       kCommandTCP, "1.2.3.4:443"},
      // Two unnamed users both get in.
      {"second unnamed user",
       Request(kB,
               {false,
                kAtypDomainName,
                {11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'},
                80},
               std::nullopt, "body"),
       kCommandTCP, "example.com:80"},
      {"udp ipv6",
       Request(kA, {true, kAtypIPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53},
               std::nullopt, "body"),
       kCommandUDP, "[::1]:53"},
      {"mux", Request(kB, {true, kAtypIPv4, {}, 0, true}, std::nullopt, "body"), kCommandMux, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = runtime::RunSync(srv.Handshake(std::make_unique<ScriptStream>(c.in)));
    ASSERT_TRUE(req) << req.error().Message();
    EXPECT_EQ(req->User, "");
    EXPECT_EQ(req->Command, c.command);
    // A mux request carries no address, so its destination prints as an empty string.
    EXPECT_EQ(req->Destination.String(), c.dest);
    std::array<std::byte, 16> buf;
    auto n = runtime::RunSync(req->Conn->Read(buf));
    ASSERT_TRUE(n);
    // An intact body shows that Handshake consumed the header and not a byte more.
    EXPECT_EQ(Hex(std::span(buf).first(*n)), Hex(Bytes("body")));
  }
}

TEST(VlessServer, BadRequestsAreRefusedAndClosed) {
  auto srv = Users();
  // Without addons the version is at 0, the id at 1 to 16, the addons length at 17, the command at
  // 18, the port at 19 and 20 and the address type at 21. The changes below rely on these offsets.
  auto good = Request(kA, {false, kAtypIPv4, {1, 2, 3, 4}, 443}, std::nullopt, "");
  auto withVersion = good;
  withVersion[0] = std::byte{1};
  auto unknownCommand = good;
  unknownCommand[18] = std::byte{4};
  auto badType = good;
  badType[21] = std::byte{9};
  // Version and id only, 17 bytes; the cases that use it append their own addons length and what
  // follows.
  auto head = std::vector<std::byte>(good.begin(), good.begin() + 17);
  // `kV + 1` drops the first character, so the text maps to an id that no user has. The addons 0a
  // 05 announce a field of 5 bytes with none behind it. The empty domain is a TCP request to port
  // 80 with type 2 and name length 0. The short input stops inside the port.
  struct Case {
    const char* name;
    std::vector<std::byte> in;
    const char* error;
  } cases[] = {
      {"version", withVersion, "invalid version"},
      {"unknown id", Request(kV + 1, {false, kAtypIPv4, {1, 2, 3, 4}, 1}, std::nullopt, ""),
       "invalid user"},
      {"flow the user does not have",
       Request(kA, {false, kAtypIPv4, {1, 2, 3, 4}, 1}, Addons{std::string(kXRV)}, ""),
       "flow mismatch"},
      {"no flow for a vision user",
       Request(kV, {false, kAtypIPv4, {1, 2, 3, 4}, 1}, std::nullopt, ""), "flow mismatch"},
      {"vision user without TLS beneath",
       Request(kV, {false, kAtypIPv4, {1, 2, 3, 4}, 1}, Addons{std::string(kXRV)}, ""),
       "is not TLS"},
      {"addons that do not decode", Cat(head, Bytes({2, 0x0a, 0x05, 1})), "invalid addons"},
      {"command", unknownCommand, "unknown command"},
      {"address type", badType, "invalid address"},
      {"empty domain", Cat(head, Bytes({0, 1, 0, 80, 2, 0})), "invalid address"},
      {"short", std::vector<std::byte>(good.begin(), good.begin() + 20), "EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = runtime::RunSync(srv.Handshake(std::make_unique<ScriptStream>(c.in)));
    ASSERT_FALSE(req);
    // Looks for a part of the message, since the Vision error is longer than the text listed.
    EXPECT_NE(req.error().Message().find(c.error), std::string::npos) << req.error().Message();
  }
}

TEST(VlessServer, AnswerHeaderGoesWithTheFirstWrite) {
  auto srv = Users();
  auto owned = std::make_unique<ScriptStream>(
      Request(kA, {false, kAtypIPv4, {1, 2, 3, 4}, 443}, std::nullopt, ""));
  auto* s = owned.get();
  auto req = runtime::RunSync(srv.Handshake(std::move(owned)));
  ASSERT_TRUE(req);
  auto a = Bytes("ab");
  ASSERT_TRUE(runtime::RunSync(req->Conn->Write(a)));
  ASSERT_TRUE(runtime::RunSync(req->Conn->Write(a)));
  // Each Write call is one entry, so this also shows that the header shares a single write with
  // the data and that the second write has none.
  EXPECT_EQ(s->writeCalls, (std::vector<std::string>{"00 00 61 62", "61 62"}));
}

TEST(VlessServer, PacketStreamFramesDatagrams) {
  // A zero-length datagram is skipped; a long one is cut to the buffer and its rest dropped.
  PacketStream ps(std::make_unique<ScriptStream>(
      Bytes({0, 0, 0, 3, 'a', 'b', 'c', 0, 5, '1', '2', '3', '4', '5', 0, 1, 'z'})));
  // Three bytes cut "12345" to "123"; reading "z" next proves that "45" was consumed.
  std::array<std::byte, 3> buf;
  for (const char* want : {"abc", "123", "z"}) {
    auto n = runtime::RunSync(ps.Read(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(Hex(std::span(buf).first(*n)), Hex(Bytes(want)));
  }
  // The script is used up, so reading the next length fails.
  EXPECT_FALSE(runtime::RunSync(ps.Read(buf)));
  auto owned = std::make_unique<ScriptStream>(std::vector<std::byte>{});
  auto* s = owned.get();
  PacketStream out(std::move(owned));
  auto d = Bytes("hey");
  ASSERT_TRUE(runtime::RunSync(out.Write(d)));
  // Length 3 in two bytes, then "hey".
  EXPECT_EQ(Hex(s->written), "00 03 68 65 79");
  // 70,000 is over the 65,535 that the prefix can hold.
  EXPECT_FALSE(runtime::RunSync(out.Write(std::vector<std::byte>(70000))));
}

}  // namespace
}  // namespace veyra::transport::vless
