/*
 * Runs a small HTTP server on loopback and builds a real panel client, polling and stores that
 * talk to it. `answer` fills a table by route, `install` creates the objects and points the shared
 * ports at them, and `Serve` records each complete request and replies from the table. The ports
 * hold raw pointers and callbacks into the fixture, so the fixture has to outlive the pages that
 * use it. All recorded lists share the one `changed` signal.
 */
#include "app/account/qml/testing/order_pages_fixture.h"

#include <QJsonDocument>
#include <QTcpSocket>

#include "app/account/qml/order_ports.h"
#include "app/controller/global_state.h"
#include "app/model/preferences.h"
#include "app/screens/widgets/toast_state.h"

namespace veyra::app::account {

class FixtureOpener final : public UrlOpener {
 public:
  // Accepts every URL, so a test reaches the opening step without depending on the desktop's
  // handlers.
  bool canOpen(const QUrl&) const override { return true; }
  void open(const QUrl& url) override { opened << url.toString(); }
  QStringList opened;
};

namespace {

// Reads find nothing and writes are dropped, so a sign-in comes only from what `install` sets on
// the client.
class NoSecrets final : public SecureStore {
 public:
  QCoro::Task<Result<std::optional<std::string>>> read(std::string) override {
    co_return std::optional<std::string>();
  }
  QCoro::Task<Result<>> write(std::string, std::string) override { co_return Result<>(); }
  QCoro::Task<Result<>> remove(std::string) override { co_return Result<>(); }
};

}  // namespace

struct OrderPagesFixture::Stores {
  model::InMemoryPreferenceStore preferences;
  NoSecrets secrets;
};

OrderPagesFixture::OrderPagesFixture(QObject* parent) : QObject(parent) {
  // Port 0 lets the system pick a free one, so fixtures in parallel do not collide; `install`
  // reads the chosen port back.
  server_.listen(QHostAddress::LocalHost, 0);
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    // One signal can stand for several waiting connections, hence the loop until none is left.
    while (QTcpSocket* s = server_.nextPendingConnection()) {
      connect(s, &QTcpSocket::readyRead, this, [this, s] { Serve(s); });
      connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
  });
}

OrderPagesFixture::~OrderPagesFixture() {
  // Resets the ports only while they still point at this fixture's client, so a newer fixture's
  // ports survive the end of an older one.
  if (orderPagePorts().client == client_.get()) orderPagePorts() = {};
}

void OrderPagesFixture::answer(const QString& route, const QJSValue& body, int status) {
  // A null "data" stays in the object: toVariant would drop it.
  const QVariant value = body.toVariant(QJSValue::ConvertJSObjects);
  QByteArray json = QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
  // Applies to an explicit null only: a missing "data" reads as undefined, not null, and the body
  // is kept as converted.
  if (body.isObject() && body.property("data").isNull() && !json.contains("\"data\""))
    json = "{\"data\":null}";
  answers_[route] = {status, json};
}

void OrderPagesFixture::install() {
  state_ = std::make_unique<controller::GlobalState>(
      controller::SystemClock::instance(), []() -> QCoro::Task<bool> { co_return true; });
  stores_ = std::make_unique<Stores>();
  PanelClientOptions o;
  o.state = state_.get();
  o.preferences = &stores_->preferences;
  o.secrets = &stores_->secrets;
  o.appVersion = "1.0.0";
  client_ = std::make_unique<PanelClient>(o);
  PanelBootstrapConfig c;
  c.domains = {QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()))};
  c.selectedDomain = c.domains.front();
  client_->setBootstrapConfig(c);
  // `signedIn_` and `wallMs_` are read during this call, so a test has to set them before it.
  if (signedIn_) client_->setSignIn("tok", "auth");
  polling_ = std::make_unique<StatusPolling>(
      StatusPollingOptions{client_.get(), &controller::SystemClock::instance()});
  opener_ = std::make_unique<FixtureOpener>();
  OrderPagePorts& p = orderPagePorts();
  // Starts from empty ports so that no entry of an earlier test remains.
  p = {};
  p.client = client_.get();
  if (wallMs_ > 0) {
    // The callback holds a copy: changing `wallMs` later has no effect until the next `install`.
    const double wall = wallMs_;
    p.wallMs = [wall] { return std::int64_t(wall); };
  }
  p.toast = [this](QString text) {
    toasts_ << text;
    emit changed();
    // Besides being recorded, the text goes to the real toast when one exists, so scenes can show
    // it.
    if (auto* toast = screens::ToastState::instance()) toast->showToast(text);
  };
  p.clipboard = [this](QString text) {
    clipboard_ = text;
    emit changed();
  };
  p.opener = opener_.get();
  p.polling = polling_.get();
  p.checkSubscription = [this]() -> QCoro::Task<> {
    ++subscriptionChecks_;
    emit changed();
    co_return;
  };
}

void OrderPagesFixture::clear() {
  // Clears the records only; the canned answers and the installed ports stay in force.
  requests_.clear();
  toasts_.clear();
  clipboard_.clear();
  subscriptionChecks_ = 0;
  if (opener_) opener_->opened.clear();
  emit changed();
}

QStringList OrderPagesFixture::opened() const { return opener_ ? opener_->opened : QStringList(); }

void OrderPagesFixture::Serve(QTcpSocket* socket) {
  // A request may arrive in pieces. What came so far is kept on the socket as "pending" and put in
  // front of the next piece.
  QByteArray data = socket->property("pending").toByteArray() + socket->readAll();
  const int end = data.indexOf("\r\n\r\n");
  if (end < 0) {
    socket->setProperty("pending", data);
    return;
  }
  int length = 0;
  for (const QByteArray& line : data.left(end).split('\n'))
    if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toInt();
  // With the blank line found at 100 and a content length of 20, the request is complete at 124
  // bytes: head, 4 separator bytes, body.
  if (data.size() < end + 4 + length) {
    socket->setProperty("pending", data);
    return;
  }
  const QByteArray path = data.left(data.indexOf("\r\n")).split(' ').value(1);
  QString route = QString::fromUtf8(path.left(path.indexOf('?') < 0 ? path.size() : path.indexOf('?')));
  // "/api/v1/user/order/fetch?id=1" loses its query and then 8 characters, leaving
  // "user/order/fetch", the form that `answer` uses as key. Any other path loses only its leading
  // slash.
  route.remove(0, route.indexOf("/api/v1/") == 0 ? 8 : 1);
  // Recorded as route, query and, after a space, the body; a request without a body has no
  // trailing space.
  requests_ << route + (path.contains('?') ? QString::fromUtf8(path.mid(path.indexOf('?'))) : "") +
                   (length ? " " + QString::fromUtf8(data.mid(end + 4, length)) : QString());
  emit changed();
  // A route without an answer gets 404 and an empty object, and is still recorded above.
  auto it = answers_.find(route);
  const int status = it == answers_.end() ? 404 : it->second.first;
  const QByteArray body = it == answers_.end() ? QByteArray("{}") : it->second.second;
  socket->write("HTTP/1.1 " + QByteArray::number(status) +
                " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                QByteArray::number(body.size()) + "\r\n\r\n" + body);
  // Closes only after the pending bytes are written; each connection serves a single request.
  socket->disconnectFromHost();
}

}  // namespace veyra::app::account
