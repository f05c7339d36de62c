#include "engine/transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::socks5 {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Hex;
using testing::ScriptStream;

constant::Addr Local(std::string_view ap) {
  return constant::MakeTCPAddr(*netip::AddrPort::Parse(ap));
}

// Client bytes of a CONNECT (or another command) to 127.0.0.1:80.
std::vector<std::byte> Request(int cmd) { return Bytes({5, cmd, 0, 1, 127, 0, 0, 1, 0, 80}); }

TEST(ServerHandshake, Table) {
  struct Case {
    const char* name;
    std::vector<std::byte> in;
    bool withAuth;
    constant::Addr local;
    std::string written;  // hex of all the server wrote
    std::string target;
    int command;
    std::string user;
    std::string err;  // "" for success
    std::size_t unread = 0;
  };
  const auto local4 = Local("127.0.0.1:1080");
  const std::string okReply4 = "05 00 00 01 7f 00 00 01 04 38";
  const Case cases[] = {
      {"connect without auth", Cat(Bytes({5, 1, 0}), Request(1)), false, local4,
       "05 00 " + okReply4, "127.0.0.1:80", 1, "", ""},
      {"udp associate announces an IPv6 listener", Cat(Bytes({5, 1, 0}), Request(3)), false,
       Local("[::1]:53"), "05 00 05 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 35",
       "127.0.0.1:80", 3, "", ""},
      {"offered methods are not examined", Cat(Bytes({5, 2, 0x80, 0x81}), Request(1)), false,
       local4, "05 00 " + okReply4, "127.0.0.1:80", 1, "", ""},
      {"login, though only method 00 was offered",
       Cat(Bytes({5, 1, 0, 1, 1, 'a', 1, 'b'}), Bytes({5, 1, 0, 3, 3, 'a', 'b', 'c', 1, 0xBB})),
       true, local4, "05 02 01 00 " + okReply4, "abc:443", 1, "a", ""},
      {"empty user fails before the password", Bytes({5, 1, 2, 1, 0, 1, 'b'}), true, local4,
       "05 02 01 01", "", 0, "", "auth failed", 2},
      {"empty password", Bytes({5, 1, 2, 1, 1, 'a', 0}), true, local4, "05 02 01 01", "", 0, "a",
       "auth failed"},
      {"wrong password", Bytes({5, 1, 2, 1, 1, 'a', 1, 'x'}), true, local4, "05 02 01 01", "", 0,
       "a", "auth failed"},
      {"connect to port 0 is refused at once", Cat(Bytes({5, 1, 0}), Bytes({5, 1, 0, 3, 1, 'a', 0, 0})),
       false, local4, "05 00 05 01 00 01 00 00 00 00 00 00", "a:0", 1, "", "SOCKS error: 1"},
      {"an association may name port 0", Cat(Bytes({5, 1, 0}), Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})),
       false, local4, "05 00 " + okReply4, "0.0.0.0:0", 3, "", ""},
      {"bind gets no reply", Cat(Bytes({5, 1, 0}), Request(2)), false, local4, "05 00",
       "127.0.0.1:80", 2, "", "SOCKS error: 7"},
      {"unknown command", Cat(Bytes({5, 1, 0}), Request(9)), false, local4, "05 00", "127.0.0.1:80",
       9, "", "SOCKS error: 7"},
      {"unconvertible local address", Cat(Bytes({5, 1, 0}), Request(1)), false, nullptr, "05 00",
       "127.0.0.1:80", 1, "", "SOCKS error: 8"},
      {"unknown address type", Bytes({5, 1, 0, 5, 1, 0, 2, 0, 0}), false, local4, "05 00", "", 1,
       "", "SOCKS error: 8", 2},
      {"ends in the method list", Bytes({5, 3, 0}), false, local4, "", "", 0, "", "unexpected EOF"},
      {"ends in the request", Bytes({5, 1, 0, 5, 1}), false, local4, "05 00", "", 0, "",
       "unexpected EOF"},
      {"ends before the password", Bytes({5, 1, 2, 1, 1, 'a'}), true, local4, "05 02", "", 0, "a",
       "EOF"},
  };
  auto users = component::auth::NewAuthenticator({{"a", "b"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptStream s(c.in, 1);
    s.SetLocal(c.local);
    auto r = runtime::RunSync(ServerHandshake(s, c.withAuth ? users.get() : nullptr));
    EXPECT_EQ(Hex(s.written), c.written);
    EXPECT_EQ(r.Target.String(), c.target);
    EXPECT_EQ(r.Command, c.command);
    EXPECT_EQ(r.User, c.user);
    EXPECT_EQ(r.Err.Message(), c.err);
    EXPECT_EQ(s.Remaining(), c.unread);
  }
}

TEST(ServerHandshake, ErrorsAreComparable) {
  auto users = component::auth::NewAuthenticator({{"a", "b"}});
  ScriptStream s(Bytes({5, 1, 0, 1, 0}));
  auto r = runtime::RunSync(ServerHandshake(s, users.get()));
  EXPECT_TRUE(r.Err.Is(ErrAuth()));

  ScriptStream bind(Cat(Bytes({5, 1, 0}), Request(2)));
  bind.SetLocal(Local("127.0.0.1:1"));
  r = runtime::RunSync(ServerHandshake(bind, nullptr));
  ASSERT_NE(r.Err.As<Error>(), nullptr);
  EXPECT_EQ(r.Err.As<Error>()->Code, kErrCommandNotSupported);
}

TEST(ClientHandshake, Table) {
  struct Case {
    const char* name;
    std::vector<std::byte> in;  // what the server answers
    bool withUser;
    std::vector<std::string> writes;
    std::string bound;
    std::string err;
  };
  const std::string target = "05 01 00 03 01 68 00 50";  // CONNECT h:80
  const std::string offerNone = "05 01 00", offerUser = "05 01 02";
  const auto reply = Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90});
  const Case cases[] = {
      {"no auth", Cat(Bytes({5, 0}), reply), false, {offerNone, target}, "10.0.0.1:8080", ""},
      {"user and password",
       Cat(Bytes({5, 2, 1, 0}), reply),
       true,
       {offerUser, "01 01 75 02 70 77", target},
       "10.0.0.1:8080",
       ""},
      {"domain bound address",
       Bytes({5, 0, 5, 0, 0, 3, 1, 'x', 0, 1}),
       false,
       {offerNone, target},
       "x:1",
       ""},
      {"refusal fails the dial",
       Bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}),
       false,
       {offerNone, target},
       "",
       "SOCKS error: 5"},
      {"no acceptable method", Bytes({5, 0xFF}), true, {offerUser}, "", "SOCKS need auth"},
      {"server asks a login of a client without one",
       Bytes({5, 2}),
       false,
       {offerNone},
       "",
       "auth failed"},
      {"wrong version", Bytes({4, 0}), false, {offerNone}, "", "SOCKS version error"},
      {"login refused",
       Bytes({5, 2, 1, 1}),
       true,
       {offerUser, "01 01 75 02 70 77"},
       "",
       "rejected username/password"},
      {"bad bound address type",
       Bytes({5, 0, 5, 0, 0, 9}),
       false,
       {offerNone, target},
       "",
       "SOCKS error: 8"},
      {"server closes", Bytes({5}), false, {offerNone}, "", "unexpected EOF"},
  };
  const User user{"u", "pw"};
  const Addr dst = ParseAddr("h:80");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptStream s(c.in, 1);
    auto r = runtime::RunSync(ClientHandshake(s, dst, kCmdConnect, c.withUser ? &user : nullptr));
    EXPECT_EQ(s.writeCalls, c.writes);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->String(), c.bound);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(ClientHandshake, OverlongCredentialsAreRefused) {
  ScriptStream s(Bytes({5, 2}));
  const User user{std::string(256, 'u'), "p"};
  auto r = runtime::RunSync(ClientHandshake(s, ParseAddr("h:80"), kCmdConnect, &user));
  ASSERT_FALSE(r);
  EXPECT_EQ(s.writeCalls.size(), 1u);
}

TEST(UDPPacket, Decode) {
  auto ok = Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'h', 'i'});
  auto r = DecodeUDPPacket(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Addr.String(), "127.0.0.1:53");
  EXPECT_EQ(Hex(r->Payload), "68 69");
  EXPECT_EQ(r->Payload.data(), ok.data() + 10);

  auto empty = DecodeUDPPacket(std::span(ok).first(10));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Payload.empty());

  struct Case {
    std::vector<std::byte> in;
    std::string err;
  };
  const Case bad[] = {
      {Bytes({0, 0, 0, 1}), "insufficient length of packet"},
      {Bytes({0, 1, 0, 1, 127, 0, 0, 1, 0, 53}), "reserved fields should be zero"},
      {Bytes({0, 0, 1, 1, 127, 0, 0, 1, 0, 53}), "discarding fragmented payload"},
      {Bytes({0, 0, 0, 2, 127, 0, 0, 1, 0, 53}), "failed to read UDP header"},
      {Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0}), "failed to read UDP header"},
      {Bytes({0, 0, 0, 3, 5, 'a', 'b', 'c', 'd', 'e', 0}), "failed to read UDP header"},
      {Bytes({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}),
       "failed to read UDP header"},
  };
  for (const auto& c : bad) {
    auto e = DecodeUDPPacket(c.in);
    ASSERT_FALSE(e) << Hex(c.in);
    EXPECT_EQ(e.error().Message(), c.err) << Hex(c.in);
  }
}

TEST(UDPPacket, EncodeRoundTrip) {
  for (std::string a : {"1.2.3.4:5", "[2001:db8::1]:443", "example.com:53"}) {
    auto payload = Bytes("payload");
    auto enc = EncodeUDPPacket(ParseAddr(a), payload);
    ASSERT_TRUE(enc);
    EXPECT_EQ(Hex(std::span(*enc).first(3)), "00 00 00");
    auto dec = DecodeUDPPacket(*enc);
    ASSERT_TRUE(dec) << dec.error().Message();
    EXPECT_EQ(dec->Addr.String(), a);
    EXPECT_EQ(Hex(dec->Payload), Hex(payload));
  }
  auto bad = EncodeUDPPacket(Addr(), Bytes("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "address is invalid");
}

}  // namespace
}  // namespace veyra::transport::socks5
