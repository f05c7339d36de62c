/*
 * Drives the server side of a SOCKS4/4a handshake over scripted streams and checks the outcome it
 * reports, the reply bytes it writes and how much input it leaves. A table covers request forms
 * and refusals, a second test feeds the resulting target text into the SOCKS5 address parser, and
 * a third probes the length limits. Each handshake gets a fresh stream, so no state carries from
 * one case to the next.
 */
#include "engine/transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/addr.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::socks4 {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Hex;
using testing::ScriptStream;

// Requests are version, command, two port bytes, four address bytes and a zero-ended user id, so
// 1, 0xBB reads as port 443. An address 0.0.0.x with x not zero announces a zero-ended host name
// after the user id.
TEST(Socks4ServerHandshake, Table) {
  struct Case {
    const char* name;
    std::vector<std::byte> in;
    bool withAuth;
    std::string target;
    int command;
    std::string user;
    std::string written;
    std::string err;
    // Input bytes still unread afterwards. A wrong version leaves 1 of 9 because the eight-byte
    // head is taken whole before it is judged.
    std::size_t unread = 0;
  };
  const Case cases[] = {
      {"socks4 with a user id", Bytes({4, 1, 0, 80, 127, 0, 0, 1, 'a', 0}), false, "127.0.0.1:80",
       1, "a", "00 5a 00 50 7f 00 00 01", ""},
      {"socks4a names its host",
       Cat(Bytes({4, 1, 1, 0xBB, 0, 0, 0, 1, 0}), Bytes({'a', 'b', 'c', 0})), false, "abc:443", 1,
       "", "00 5a 01 bb 00 00 00 01", ""},
      {"socks4a with an empty name targets the marker", Bytes({4, 1, 0, 1, 0, 0, 0, 7, 0, 0}),
       false, "0.0.0.7:1", 1, "", "00 5a 00 01 00 00 00 07", ""},
      {"0.0.0.0 is no marker: no name is read", Bytes({4, 1, 0, 1, 0, 0, 0, 0, 0, 'x', 0}), false,
       "0.0.0.0:1", 1, "", "00 5a 00 01 00 00 00 00", "", 2},
      {"0.0.1.0 is outside the marker range", Bytes({4, 1, 0, 1, 0, 0, 1, 0, 0, 'x', 0}), false,
       "0.0.1.0:1", 1, "", "00 5a 00 01 00 00 01 00", "", 2},
      {"a host holding a colon is bracketed", Bytes({4, 1, 0, 1, 0, 0, 0, 1, 0, ':', ':', '1', 0}),
       false, "[::1]:1", 1, "", "00 5a 00 01 00 00 00 01", ""},
      {"user id known only with a password", Bytes({4, 1, 0, 80, 127, 0, 0, 1, 'a', 0}), true,
       "127.0.0.1:80", 1, "a", "00 5d 00 50 7f 00 00 01",
       "request rejected because the client program and identd report different user-ids"},
      {"user id with an empty password", Bytes({4, 1, 0, 80, 127, 0, 0, 1, 'e', 0}), true,
       "127.0.0.1:80", 1, "e", "00 5a 00 50 7f 00 00 01", ""},
      {"port 0 is refused at once", Bytes({4, 1, 0, 0, 127, 0, 0, 1, 0}), false, "127.0.0.1:0", 1,
       "", "00 5b 00 00 7f 00 00 01", "request rejected: port 0"},
      {"wrong version", Bytes({5, 1, 0, 80, 127, 0, 0, 1, 0}), false, "", 0, "", "",
       "version code mismatched", 1},
      {"bind is not served", Bytes({4, 2, 0, 80, 127, 0, 0, 1, 0}), false, "", 2, "", "",
       "command not supported", 1},
      {"short request", Bytes({4, 1, 0}), false, "", 0, "", "", "unexpected EOF"},
      {"ends in the user id", Bytes({4, 1, 0, 80, 127, 0, 0, 1, 'a'}), false, "", 1, "", "", "EOF"},
      {"ends in the name", Bytes({4, 1, 0, 80, 0, 0, 0, 1, 'u', 0, 'h'}), false, "", 1, "u", "",
       "EOF"},
  };
  // SOCKS4 carries no password, so with an authenticator only an account whose password is empty
  // can pass: "e" is granted (5a) and "a" is refused (5d).
  auto users = component::auth::NewAuthenticator({{"a", "pw"}, {"e", ""}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Small reads split the eight-byte head, so the handshake has to gather it over several reads.
    ScriptStream s(c.in, 3);
    auto r = runtime::RunSync(ServerHandshake(s, c.withAuth ? users.get() : nullptr));
    EXPECT_EQ(r.Target, c.target);
    EXPECT_EQ(r.Command, c.command);
    EXPECT_EQ(r.User, c.user);
    EXPECT_EQ(Hex(s.written), c.written);
    EXPECT_EQ(r.Err.Message(), c.err);
    EXPECT_EQ(s.Remaining(), c.unread);
  }
}

TEST(Socks4ServerHandshake, TargetConvertsToSocksAddr) {
  ScriptStream s(Cat(Bytes({4, 1, 0, 53, 0, 0, 0, 9, 0}), Bytes({'d', 'n', 's', 0})));
  auto r = runtime::RunSync(ServerHandshake(s, nullptr));
  ASSERT_TRUE(r.Err.IsNil());
  EXPECT_EQ(Hex(socks5::ParseAddr(r.Target).Bytes()), "03 03 64 6e 73 00 35");
}

TEST(Socks4ServerHandshake, FieldsAreBounded) {
  // Without a limit a client could make the server hold an endless user id or name.
  auto longUser =
      Cat(Bytes({4, 1, 0, 80, 127, 0, 0, 1}), Bytes(std::string(kMaxUserIDLen + 1, 'u')));
  // This name does end in a zero byte, so its length is what has to make the handshake fail.
  auto longName =
      Cat(Cat(Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}), Bytes(std::string(kMaxHostLen + 1, 'h'))),
          Bytes({0}));
  for (const auto& in : {longUser, longName}) {
    ScriptStream s(in);
    auto r = runtime::RunSync(ServerHandshake(s, nullptr));
    EXPECT_FALSE(r.Err.IsNil());
    EXPECT_TRUE(s.written.empty());
  }
  // The limit is inclusive: a name of exactly kMaxHostLen bytes still passes.
  auto exact = Cat(Cat(Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}), Bytes(std::string(kMaxHostLen, 'h'))),
                   Bytes({0}));
  ScriptStream s(exact);
  auto r = runtime::RunSync(ServerHandshake(s, nullptr));
  EXPECT_TRUE(r.Err.IsNil()) << r.Err.Message();
  EXPECT_EQ(r.Target, std::string(kMaxHostLen, 'h') + ":80");
}

}  // namespace
}  // namespace veyra::transport::socks4
