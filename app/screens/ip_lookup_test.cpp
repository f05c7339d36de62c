/*
 * Checks the public-address lookup from the socket up to the card, in three groups. The client
 * tests send real HTTP requests to a loopback server while error lines are collected through the
 * app log sink, so a result is judged together with the errors it left behind. The table test
 * writes a file to a temporary folder and reads it back. The card tests replace the network with a
 * coroutine that the test answers by hand, and move time with a manual clock, so the debounce,
 * hold and give-up limits can be checked to the millisecond.
 */
#include "app/screens/ip_lookup.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <map>

#include "app/controller/app_providers.h"
#include "app/controller/clock.h"
#include "app/controller/one_shot.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/model/utils.h"

namespace veyra::app::screens {
namespace {

using controller::Millis;
using controller::testing::SpinUntil;

// A loopback HTTP server: each path answers its scripted status and body, or never answers
// ("stall"); it counts requests and connections the client closed.
class LoopbackServer : public QObject {
 public:
  // The defaults give an empty 200; stall takes precedence over status and body.
  struct Answer {
    int status = 200;
    QByteArray body;
    bool stall = false;
  };
  // No port is given, so the system picks a free one and Url reads it back.
  LoopbackServer() {
    server_.listen(QHostAddress::LocalHost);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { Serve(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
          // Only stalled sockets count: for the others this server starts the closing, so their
          // end says nothing about the client.
          if (socket->property("stalled").toBool()) ++closed;
          // Deleted later because the socket is still emitting this signal.
          socket->deleteLater();
        });
      }
    });
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
  }
  std::map<QByteArray, Answer> answers;
  std::vector<QByteArray> requests;
  std::vector<QByteArray> agents;
  int closed = 0;

 private:
  void Serve(QTcpSocket* socket) {
    const QByteArray head = socket->readAll();
    const QList<QByteArray> lines = head.split('\n');
    // The request line "GET /s1?key=secret HTTP/1.1" split at spaces has the path at index 1,
    // query included, which is why the keys of answers carry the query too.
    const QByteArray path = lines.value(0).split(' ').value(1);
    // Eleven characters are the header name with its colon; trimmed also takes off the carriage
    // return left by splitting at the line feed.
    for (const QByteArray& l : lines)
      if (l.toLower().startsWith("user-agent:")) agents.push_back(l.mid(11).trimmed());
    requests.push_back(path);
    // An unscripted path gets 404, so a case can list just the services that matter to it.
    const Answer a = answers.count(path) ? answers[path] : Answer{404, {}};
    if (a.stall) {
      // The mark lets the disconnected handler tell this socket from an answered one.
      socket->setProperty("stalled", true);
      return;
    }
    socket->write("HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Type: "
                  "application/json\r\nContent-Length: " + QByteArray::number(a.body.size()) +
                  "\r\nConnection: close\r\n\r\n" + a.body);
    // Closing waits for the written bytes to go out, so the client gets the whole body.
    socket->disconnectFromHost();
  }
  // Declared last and so destroyed first, together with its child sockets, while the members their
  // handlers use still exist.
  QTcpServer server_;
};

// Supplies the server and state, and collects the lookup's error lines. The log sink captures this
// fixture, so the destructor removes it before errors is destroyed.
struct IpLookupTest : testing::Test {
  IpLookupTest() {
    model::SetAppLogSink([this](const model::Log& l) {
      const std::string line = l.payload.value_or("");
      if (line.find("checkIp error ===> ") != std::string::npos) errors.push_back(line);
    });
  }
  ~IpLookupTest() override { model::SetAppLogSink(nullptr); }
  std::vector<IpService> Table(int n) {
    std::vector<IpService> out;
    for (int i = 1; i <= n; ++i)
      out.push_back({server.Url("/s" + std::to_string(i) + "?key=secret"),
                     i == 5 ? "country" : "country_code"});
    return out;
  }
  Result<std::optional<model::IpInfo>> Check(IpLookupClient& client) {
    auto out = controller::testing::Spawn(client.checkIp(std::make_shared<IpCancelHandle>()));
    EXPECT_TRUE(SpinUntil([&] { return out->has_value(); }));
    return **out;
  }
  // Declared first because state is built from it.
  controller::ManualClock clock;
  controller::GlobalState state{clock, []() -> QCoro::Task<bool> { co_return true; }};
  LoopbackServer server;
  std::vector<std::string> errors;
};

// A row scripts some of five services and names the expected address and number of error lines.
// Services after the successful one would answer 404, so an extra line would show that the client
// had gone on.
TEST_F(IpLookupTest, ServicesInOrderWithTheirFailures) {
  using A = LoopbackServer::Answer;
  struct Case {
    const char* name;
    std::map<QByteArray, A> answers;
    std::string ip;  // empty: none
    std::size_t errorLines;
    const char* errorText;
  };
  const std::vector<Case> cases{
      {"no country, then valid",
       {{"/s1?key=secret", A{200, R"({"ip":"1.2.3.4"})"}},
        {"/s2?key=secret", A{200, R"({"ip":"5.6.7.8","country_code":"us"})"}}},
       "5.6.7.8", 1, "invalid json"},
      {"500 then valid",
       {{"/s1?key=secret", A{500, "{}"}},
        {"/s2?key=secret", A{200, R"({"ip":"5.6.7.8","country_code":"de"})"}}},
       "5.6.7.8", 1, "500"},
      {"204 and an empty 200 skip silently",
       {{"/s1?key=secret", A{204, ""}},
        {"/s2?key=secret", A{200, ""}},
        {"/s3?key=secret", A{200, R"({"ip":"9.9.9.9","country_code":"fr"})"}}},
       "9.9.9.9", 0, ""},
      {"the fifth reads country",
       {{"/s5?key=secret", A{200, R"({"ip":"7.7.7.7","country":"JP"})"}}},
       "7.7.7.7", 4, "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.answers = c.answers;
    // The sink appends for the whole test, so the previous row's lines must go first.
    errors.clear();
    IpLookupClient client(state, Table(5));
    auto result = Check(client);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->has_value(), !c.ip.empty());
    if (!c.ip.empty()) EXPECT_EQ((*result)->ip, c.ip);
    // The exact count also guards errors[0] below. In the last row services one to four answer 404
    // and the fifth succeeds, giving 4.
    ASSERT_EQ(errors.size(), c.errorLines);
    if (c.errorLines) {
      EXPECT_NE(errors[0].find(c.errorText), std::string::npos) << errors[0];
      EXPECT_EQ(errors[0].find("secret"), std::string::npos) << errors[0];  // no query
    }
  }
  ASSERT_FALSE(server.agents.empty());
  EXPECT_EQ(server.agents.front(), QByteArray(IpLookupClient::kUserAgent));
}

// Refusal by all five ends in a successful Result holding no address, unlike the error given on
// cancelling. Five log lines show that one failure did not end the round early.
TEST_F(IpLookupTest, EveryServiceRefusingGivesNone) {
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.serverPort()) + "/";
  closed.close();  // nothing listens there now: connections are refused
  IpLookupClient client(state, std::vector<IpService>(5, IpService{url, "country_code"}));
  auto result = Check(client);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(errors.size(), 5u);
}

TEST_F(IpLookupTest, AStalledServiceIsLeftAfterItsTimeOut) {
  server.answers = {{"/s1?key=secret", {200, {}, true}},
                    {"/s2?key=secret", {200, R"({"ip":"5.6.7.8","country_code":"us"})"}}};
  // The manual clock is not advanced here, so the 300 ms limit has to run out in real time.
  IpLookupClient client(state, Table(2), Millis(300));
  auto result = Check(client);
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ((*result)->ip, "5.6.7.8");
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(IpLookupTest, CancellingClosesTheConnection) {
  server.answers = {{"/s1?key=secret", {200, {}, true}}};
  IpLookupClient client(state, Table(1));
  auto cancel = std::make_shared<IpCancelHandle>();
  auto out = controller::testing::Spawn(client.checkIp(cancel));
  // Cancelling waits until the server has the request, so that there is an open connection to
  // abort.
  ASSERT_TRUE(SpinUntil([&] { return !server.requests.empty(); }));
  cancel->cancel();
  ASSERT_TRUE(SpinUntil([&] { return out->has_value(); }));
  // No value in the Result means an error; a finished round without an address would have a value
  // here.
  ASSERT_FALSE(out->value().has_value());
  EXPECT_EQ(out->value().error().Message(), "cancelled");
  // The server learns of the abort through its own socket events, which may come after the
  // coroutine has ended, hence a second wait.
  EXPECT_TRUE(SpinUntil([&] { return server.closed == 1; }));
}

TEST(IpServicesTest, TheHomeFolderTableReplacesTheBuiltInOne) {
  QTemporaryDir dir;
  const QString path = dir.filePath("ip-lookup.json");
  EXPECT_EQ(ipServicesFrom(path), defaultIpServices());  // missing
  EXPECT_EQ(defaultIpServices().size(), 5u);
  EXPECT_EQ(defaultIpServices().back().countryKey, "country");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"([{"url":"http://127.0.0.1:1/a"},{"url":"http://127.0.0.1:1/b","country":"country"}])");
  // Closing writes out the buffered bytes before the table is read.
  file.close();
  EXPECT_EQ(ipServicesFrom(path),
            (std::vector<IpService>{{"http://127.0.0.1:1/a", "country_code"},
                                    {"http://127.0.0.1:1/b", "country"}}));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(R"({"url":"x"})");
  file.close();
  EXPECT_EQ(ipServicesFrom(path), defaultIpServices());  // not a list
}

// The card's controller over a scripted lookup: each lookup waits for the test's answer.
struct DetectionTest : testing::Test {
  // The detection state is one per process, so it is reset here; otherwise an earlier test's
  // address would carry over.
  DetectionTest() {
    state.setAppState(model::InitialAppState(800, 14));
    state.setConfig(model::Config{});
    networkDetectionState().set({true, std::nullopt});
    state.providers().initProvider.Set(true);
  }
  // A lookup still waiting ends (the card may be gone: it then only writes the state).
  ~DetectionTest() override {
    // pending is weak, so its expiry shows that the coroutine and the cancel connection have both
    // let go of the slot.
    if (auto slot = pending.lock()) slot->Set(0);
    SpinUntil([this] { return pending.expired(); }, 2000);
  }
  // Makes a lookup that waits on a one-shot slot: -1 means cancelled, 0 no address, 1 an address.
  // The fixture is touched before the wait and not after it, so a lookup may finish after its card
  // is gone.
  NetworkDetectionController::Lookup Lookup() {
    return [this](std::shared_ptr<IpCancelHandle> cancel)
               -> QCoro::Task<Result<std::optional<model::IpInfo>>> {
      ++lookups;
      auto slot = std::make_shared<controller::OneShot<int>>();
      pending = slot;
      QObject::connect(cancel.get(), &IpCancelHandle::cancelRequested, [slot] { slot->Set(-1); });
      const std::optional<int> v = co_await slot->Wait();
      if (v == -1) co_return Unexpected("cancelled");
      if (v == 0) co_return std::optional<model::IpInfo>();
      co_return std::optional<model::IpInfo>(model::IpInfo("1.2.3.4", "us"));
    };
  }
  // Adds one instead of setting a fixed value, so repeated calls still change the provider.
  void Raise() {
    controller::updateProviderState(state.providers().checkIpNumProvider,
                                    [](std::int64_t n) { return n + 1; });
  }
  // 1: an address, 0: none.
  void Finish(int v) {
    auto slot = pending.lock();
    ASSERT_TRUE(slot);
    slot->Set(v);
    // An address ends testing, while no address leaves it on and arms the give-up timer; either
    // sign shows that the controller has taken the result.
    SpinUntil([&] { return !networkDetectionState().value().isTesting || clock.PendingTimers(); },
              2000);
  }
  controller::ManualClock clock;
  controller::GlobalState state{clock, []() -> QCoro::Task<bool> { co_return true; }};
  int lookups = 0;
  std::weak_ptr<controller::OneShot<int>> pending;
};

TEST_F(DetectionTest, ABurstRunsOneLookupAndSuccessHoldsTheNextForThreeSeconds) {
  NetworkDetectionController card(state, Lookup());
  // Raises at 0, 200 and 400 restart a 600 ms debounce, so the lookup falls at 1000: none at 999,
  // one a millisecond later.
  Raise();
  clock.Advance(Millis(200));
  Raise();
  clock.Advance(Millis(200));
  Raise();
  clock.Advance(Millis(599));
  EXPECT_EQ(lookups, 0);
  clock.Advance(Millis(1));
  EXPECT_EQ(lookups, 1);
  EXPECT_TRUE(card.isTesting());
  Finish(1);
  EXPECT_FALSE(card.isTesting());
  EXPECT_EQ(card.ip(), "1.2.3.4");
  EXPECT_EQ(card.flag(), QString::fromUtf8("🇺🇸"));

  // Proxy stopped, address known, still stopped: nothing asked.
  Raise();
  // Longer than the hold plus the debounce, 3000 + 600, so a lookup that was merely delayed would
  // show.
  clock.Advance(Millis(5000));
  EXPECT_EQ(lookups, 1);
  // Started: the next change asks; 1 s after a success it waits until 3 s after it.
  state.providers().runTimeProvider.Set(1000);
  Raise();
  clock.Advance(Millis(600));
  EXPECT_EQ(lookups, 2);
  Finish(1);
  clock.Advance(Millis(1000));
  Raise();
  // Counted from the success, the raise falls at 1000, the hold ends at 3000 and the debounce puts
  // the lookup at 3600; at 3599 there must still be two.
  clock.Advance(Millis(2000 + 599));
  EXPECT_EQ(lookups, 2);
  clock.Advance(Millis(1));
  EXPECT_EQ(lookups, 3);
}

TEST_F(DetectionTest, AChangeDuringALookupCancelsItAndTotalFailureTimesOut) {
  NetworkDetectionController card(state, Lookup());
  Raise();
  clock.Advance(Millis(600));
  ASSERT_EQ(lookups, 1);
  Raise();  // cancels the running lookup
  // The condition is never true: this just runs the event loop for a while, so the cancelled
  // lookup can end and prove that it leaves the state alone.
  SpinUntil([] { return false; }, 50);
  EXPECT_TRUE(card.isTesting());
  EXPECT_FALSE(card.hasInfo());
  clock.Advance(Millis(600));
  ASSERT_EQ(lookups, 2);
  Finish(0);  // every service failed
  EXPECT_TRUE(card.isTesting());
  clock.Advance(Millis(299));
  EXPECT_TRUE(card.isTesting());
  clock.Advance(Millis(1));
  EXPECT_FALSE(card.isTesting());
  EXPECT_FALSE(card.hasInfo());
}

TEST_F(DetectionTest, NothingIsAskedBeforeInitAndClosingLeavesNoTimer) {
  state.providers().initProvider.Set(false);
  // Taken before the card exists, so equality after the inner scope means that the card left
  // nothing behind.
  const auto before = ScreenState::liveCounts();
  {
    NetworkDetectionController card(state, Lookup());
    Raise();
    // Well past the 600 ms debounce, so the zero comes from the init state and not from too short
    // a wait.
    clock.Advance(Millis(1000));
    EXPECT_EQ(lookups, 0);
    state.providers().initProvider.Set(true);
    Raise();
    clock.Advance(Millis(600));
    EXPECT_EQ(lookups, 1);
    // Ending without an address arms a timer, which gives the card's destructor something to drop.
    Finish(0);
    EXPECT_GT(card.timerCount(), 0u);  // the give-up timer
  }
  EXPECT_EQ(ScreenState::liveCounts(), before);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace veyra::app::screens
