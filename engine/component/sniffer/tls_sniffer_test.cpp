/*
 * Runs the TLS sniffer on a captured ClientHello, on messages assembled by the builders, on
 * damaged copies and on the output of a real client. The damage test drops the record header and
 * calls ReadClientHello directly, so the record length check cannot stop a bad message before the
 * parser sees it; the other tests go through SniffTLS.
 */
#include "engine/component/sniffer/tls_sniffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/component/sniffer/test_builders.h"
#include "engine/component/sniffer/test_peer.h"
#include "engine/component/sniffer/testdata/captures.h"

namespace veyra::component::sniffer {
namespace {

using Buf = std::vector<std::uint8_t>;

using namespace testutil;

Result<std::string> Tls(const Buf& b) { return SniffTLS(std::as_bytes(std::span(b))); }

TEST(SniffTLS, CapturedClientHello) {
  const auto& ch = testdata::kClientHelloTlsExample;
  auto got = SniffTLS(std::as_bytes(std::span(ch)));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "tls.example");
}

TEST(SniffTLS, NeedsTheWholeRecord) {
  Buf b = {0x16, 0x03, 0x01, 0x02, 0x00};  // announces 512 bytes
  // 100 bytes are present and 5 + 512 = 517 are needed, so the error must carry the total, not the
  // missing 417.
  b.resize(100, 0);
  auto got = Tls(b);
  ASSERT_FALSE(got);
  const auto* need = got.error().As<NeedAtLeastData>();
  ASSERT_NE(need, nullptr);
  EXPECT_EQ(need->length, 517u);
  EXPECT_TRUE(got.error().Is(ErrNoClue()));
  EXPECT_EQ(got.error().Message(),
            "not enough information for making a decision, need at least length: 517");
}

TEST(SniffTLS, Cases) {
  Buf otherExt = {0x00, 0x10, 0x00, 0x03, 0x02, 'h', '2'};  // ALPN before the name
  // ServerName builds a whole extension, so this becomes two server_name extensions in a row, the
  // first holding just an entry of type 7. The parser has to leave the first and go on to the
  // second.
  Buf twoEntries = ServerName("x", 7);  // a non-host_name entry, then the host name
  {
    Buf host = ServerName("second.example");
    twoEntries.insert(twoEntries.end(), host.begin(), host.end());
  }
  Buf withAlpn = otherExt;
  {
    Buf host = ServerName("alpn.example");
    withAlpn.insert(withAlpn.end(), host.begin(), host.end());
  }
  struct Case {
    const char* name;
    Buf data;
    std::string host;
    // Null means success is expected; otherwise it points to the shared error to match, which
    // outlives the table.
    const Error* err;
  };
  const Case cases[] = {
      {"host name", Record(Hello(ServerName("a.example"))), "a.example", nullptr},
      {"after another extension", Record(Hello(withAlpn)), "alpn.example", nullptr},
      {"extension without host_name entry", Record(Hello(twoEntries)), "second.example", nullptr},
      {"zero-length host name", Record(Hello(ServerName(""))), "", nullptr},
      {"no server_name", Record(Hello(otherExt)), "", &ErrNotTLSHeader()},
      {"trailing dot", Record(Hello(ServerName("a.example."))), "", &ErrNotClientHello()},
      {"not handshake", Buf{0x17, 0x03, 0x03, 0x00, 0x00}, "", &ErrNotTLSHeader()},
      {"not version 3", Buf{0x16, 0x02, 0x00, 0x00, 0x00}, "", &ErrNotTLSHeader()},
      {"four bytes", Buf{0x16, 0x03, 0x01, 0x00}, "", &ErrNoClue()},
      {"short handshake", Record(Buf(41, 0)), "", &ErrNoClue()},
  };
  for (const auto& c : cases) {
    auto got = Tls(c.data);
    if (!c.err) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.host) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(*c.err)) << c.name << ": " << got.error().Message();
    }
  }
}

// Every length field of a hostile message is checked: corrupting each byte of the captured
// message, or cutting it short, gives a result or an error, never a read past the end.
TEST(ReadClientHello, HostileLengths) {
  const auto& ch = testdata::kClientHelloTlsExample;
  std::span<const std::uint8_t> msg(ch.data() + 5, ch.size() - 5);
  for (std::size_t n = 0; n < msg.size(); ++n) {
    Buf cut(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(n));
    // No cut can pass, as the extensions length must equal the bytes that remain.
    EXPECT_FALSE(ReadClientHello(std::as_bytes(std::span(cut)))) << "cut at " << n;
  }
  for (std::size_t i = 0; i < msg.size(); ++i) {
    for (std::uint8_t v : {0x00, 0xff}) {
      // A fresh buffer of the exact message size, so a memory checker can spot a read past its
      // end.
      Buf bad(msg.begin(), msg.end());
      // Some changes, such as one inside the random, still parse, so the result is ignored and
      // only the call itself is tested.
      bad[i] = v;
      (void)ReadClientHello(std::as_bytes(std::span(bad)));
    }
  }
}

// A ClientHello from a real client on loopback.
TEST(SniffTLS, LiveOpenSSLClient) {
  if (!testutil::HaveProgram("openssl")) {
    if (testutil::InCI()) FAIL() << "openssl is missing";
    GTEST_SKIP() << "openssl is not installed";
  }
  // The port is known only after the listener is bound, so the command line is built in a
  // callback.
  auto rec = testutil::CaptureTLSRecord([](std::uint16_t port) {
    return std::vector<std::string>{"openssl",     "s_client",
                                    "-connect",    "127.0.0.1:" + std::to_string(port),
                                    "-servername", "live.example"};
  });
  ASSERT_TRUE(rec) << "no ClientHello captured";
  // The client connects to an address but is given a different name, so a match can only come from
  // the server_name extension.
  auto got = SniffTLS(std::as_bytes(std::span(*rec)));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "live.example");
}

}  // namespace
}  // namespace veyra::component::sniffer
