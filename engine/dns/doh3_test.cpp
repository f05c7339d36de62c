// DNS over HTTPS over HTTP/3 against the in-test HTTP/3 server on the engine's binding.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/runtime/sync.h"
#include "engine/component/ca/ca.h"
#include "engine/dns/doh.h"
#include "engine/dns/test_doq_server.h"
#include "engine/dns/test_queries.h"
#include "engine/log/log.h"

namespace veyra::dns {
namespace {

namespace asio = boost::asio;
using dnsmsg::Msg;
using testing::DoH3Server;
using testing::LogCapture;
using testing::ParallelQueries;
using testing::Query;
using testing::QueryAtStreamLimit;
using testing::SlowForOne;

std::optional<Msg> Answer(const Msg& q) { return testing::WwwAnswer(q); }

class DoH3 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv_.Ok()) << "openssl cannot make a certificate";
    ASSERT_TRUE(component::ca::AddCertificate(srv_.CertPem()));
  }
  void TearDown() override { component::ca::ResetCertificate(); }

  std::shared_ptr<dnsOverHTTPS> Client(std::map<std::string, std::string> params = {{"h3", "true"}},
                                       bool preferH3 = false) {
    return std::make_shared<dnsOverHTTPS>(srv_.URL(), NewDNSDialer(nullptr, nullptr, "", {}),
                                          preferH3, params);
  }

  DoH3Server srv_{Answer};
};

TEST_F(DoH3, H3OnlyRequestFormAndParallelQueriesOnOneConnection) {
  auto d = Client();
  auto r = Query(d, 0x1234);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Id(), 0x1234);
  auto seen = srv_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].userAgent, "");
  auto q = Msg::NewQuery("www.test.", dnsmsg::kTypeA);
  q.SetId(0);
  auto wire = *q.Pack();
  EXPECT_EQ(seen[0].path,
            "/dns-query?dns=" +
                utils::EncodeBase64(std::string(wire.begin(), wire.end()), utils::Base64::RawURL));

  auto rs = runtime::RunSync(ParallelQueries(d, 50));
  for (std::size_t i = 0; i < rs.size(); ++i) {
    ASSERT_TRUE(rs[i]) << i << ": " << rs[i].error().Message();
    EXPECT_EQ(rs[i]->Id(), i + 1);
  }
  EXPECT_EQ(srv_.Connections(), 1);
  EXPECT_EQ(srv_.Requests().size(), 51u);
}

// The request line of each URL, whether the round tripper parses it in full or reuses the parts
// of the previous one: the path keeps its own query, the fragment stays out, and a URL that
// does not parse fails.
TEST_F(DoH3, RoundTripperPathOfEachURL) {
  auto d = NewDNSDialer(nullptr, nullptr, "", {});
  const std::string addr = "127.0.0.1:" + std::to_string(srv_.Port());
  auto rt = NewH3RoundTripper([d, addr](context::Context ctx) {
    return [](context::Context ctx, DialerPtr d,
              std::string addr) -> Task<Result<std::shared_ptr<quic::Session>>> {
      QuicTLS tls;
      tls.serverName = "127.0.0.1";
      tls.alpn = {"h3"};
      co_return co_await dialQUIC(ctx, *d, addr, tls, NewQuicConfig(), false);
    }(std::move(ctx), d, addr);
  });
  auto q = Msg::NewQuery("www.test.", dnsmsg::kTypeA);
  auto wire = *q.Pack();
  const std::string dns =
      "dns=" + utils::EncodeBase64(std::string(wire.begin(), wire.end()), utils::Base64::RawURL);
  const std::string base = "https://" + addr;
  struct Case {
    std::string url, path;  // path "": the request fails before it is sent
  };
  const std::vector<Case> cases = {
      {base + "/dns-query?" + dns, "/dns-query?" + dns},
      {base + "/dns-query?" + dns + "&a=%41", "/dns-query?" + dns + "&a=%41"},
      {base + "/dns-query?" + dns + "#frag", "/dns-query?" + dns},
      {base + "/dns-query2?" + dns, "/dns-query2?" + dns},
      {base + "/dns-query?" + dns, "/dns-query?" + dns},
      {base + "/dns-query?" + dns + "&a=%4", ""},
      {base + "/dns-query?" + dns + " x", ""},
      {base + "?" + dns, "/?" + dns},
      {base + "?" + dns, "/?" + dns},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    dohRequest req;
    req.URL = c.url;
    auto r = runtime::RunSync(rt->RoundTripOpt(context::Context::Background(), req, false));
    if (c.path.empty()) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();  // a response, whatever its status
    auto seen = srv_.Requests();
    ASSERT_EQ(seen.size(), ++sent);
    EXPECT_EQ(seen.back().path, c.path);
    EXPECT_EQ(seen.back().authority, addr);
  }
  rt->Close();
}

// At the server's stream limit a request waits for its credit: 40 at a limit of 4 all pass on
// one connection, and a wait ends with the query's context while the held request goes on.
TEST(DoH3Limit, StreamCreditWaitEndsWithTheContext) {
  auto client = [](const DoH3Server& s) {
    return std::make_shared<dnsOverHTTPS>(s.URL(), NewDNSDialer(nullptr, nullptr, "", {}), false,
                                          std::map<std::string, std::string>{{"h3", "true"}});
  };
  {
    DoH3Server srv(nullptr, {.async = SlowForOne, .record = false, .maxStreams = 4});
    ASSERT_TRUE(srv.Ok());
    ASSERT_TRUE(component::ca::AddCertificate(srv.CertPem()));
    auto rs = runtime::RunSync(ParallelQueries(client(srv), 40));
    for (std::size_t i = 0; i < rs.size(); ++i)
      ASSERT_TRUE(rs[i]) << i << ": " << rs[i].error().Message();
    EXPECT_EQ(srv.Connections(), 1);
  }
  DoH3Server srv(nullptr, {.async = SlowForOne, .maxStreams = 1});
  ASSERT_TRUE(srv.Ok());
  ASSERT_TRUE(component::ca::AddCertificate(srv.CertPem()));
  LogCapture logs;
  auto r =
      runtime::RunSync(QueryAtStreamLimit(client(srv), [&srv] { return !srv.Requests().empty(); }));
  component::ca::ResetCertificate();
  ASSERT_FALSE(r.second);
  EXPECT_TRUE(r.second.error().Is(ErrDeadlineExceeded())) << r.second.error().Message();
  EXPECT_TRUE(r.firstPending) << logs.All();
  EXPECT_TRUE(r.first) << r.first.error().Message();
}

TEST_F(DoH3, FirstGetAfterResetConnectionGoesInZeroRTT) {
  auto d = Client();
  // The ticket leaves the server before it reads the second request, so it has arrived once
  // the second answer has.
  ASSERT_TRUE(Query(d));
  ASSERT_TRUE(Query(d));
  d->ResetConnection();
  auto r = Query(d);
  ASSERT_TRUE(r) << r.error().Message();
  auto seen = srv_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].zeroRTT);
  EXPECT_TRUE(seen[2].zeroRTT);
  EXPECT_EQ(seen[2].conn, 2);
}

TEST_F(DoH3, ClosedTransportRefusesThenTheClientIsRebuilt) {
  auto d = Client();
  ASSERT_TRUE(Query(d));
  ASSERT_TRUE(d->Close());  // the client stays referenced, its transport closed
  auto r = Query(d);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("use of closed network connection (resErr:<nil>)"),
            std::string::npos)
      << r.error().Message();
  auto again = Query(d);
  ASSERT_TRUE(again) << again.error().Message();
}

TEST_F(DoH3, IdleCloseWithNoErrorStillAnswersOnANewConnection) {
  auto d = Client();
  ASSERT_TRUE(Query(d));
  srv_.CloseAll();
  auto r = Query(d);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(srv_.Connections(), 2);
}

// A server that restarted with other ticket keys refuses the early data: the client is rebuilt,
// the token store replaced, and the query answered by a full handshake.
TEST(DoH3Restart, RefusedZeroRTTRebuildsTheClient) {
  auto first = std::make_unique<DoH3Server>(Answer);
  ASSERT_TRUE(first->Ok());
  const std::uint16_t port = first->Port();
  const std::string url = first->URL();
  ASSERT_TRUE(component::ca::AddCertificate(first->CertPem()));
  auto d = std::make_shared<dnsOverHTTPS>(url, NewDNSDialer(nullptr, nullptr, "", {}), false,
                                          std::map<std::string, std::string>{{"h3", "true"}});
  ASSERT_TRUE(Query(d));
  ASSERT_TRUE(Query(d));  // the ticket has arrived (see above)
  first.reset();
  d->ResetConnection();
  DoH3Server second(Answer, {.port = port});
  ASSERT_TRUE(second.Ok());
  ASSERT_TRUE(component::ca::AddCertificate(second.CertPem()));
  auto tokens = d->CurrentTokenStore();
  LogCapture logs;
  auto r = Query(d);
  // A fresh client (ResetConnection dropped it) is not retried: the failure resets it.
  if (!r) {
    EXPECT_NE(r.error().Message().find("0-RTT rejected"), std::string::npos) << r.error().Message();
    r = Query(d);
  }
  component::ca::ResetCertificate();
  ASSERT_TRUE(r) << r.error().Message();
  // On loopback the full handshake may complete before the request leaves, so no early data
  // is refused; when it was, the client was rebuilt with a new token store.
  const bool rejected = logs.Has("re-creating the http client due to ");
  EXPECT_EQ(rejected, logs.Has("0-RTT rejected")) << logs.All();
  EXPECT_EQ(d->CurrentTokenStore() != tokens, rejected);
  auto seen = second.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen.back().zeroRTT);
}

TEST_F(DoH3, PreferH3WithoutTLSUsesHTTP3) {
  // Nothing listens on the TCP port: the TLS probe fails and QUIC is taken.
  LogCapture logs;
  auto d = Client({}, true);
  auto r = Query(d);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(logs.Has("[" + srv_.URL() + "] using HTTP/3 for this upstream: QUIC was faster"))
      << logs.All();
}

}  // namespace
}  // namespace veyra::dns
