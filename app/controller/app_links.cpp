/*
 * Passes a later process's arguments to the process that serves a local socket, and hands profile
 * links to a handler. The sender writes one JSON array ended by a newline. The server checks the
 * peer's uid in Accept, reads one such line and gives its strings to onArguments. The link
 * listener does not touch the socket: push either delivers a link at once or queues it until a
 * handler is set.
 */
#include "app/controller/app_links.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QUrl>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

#include "app/model/utils.h"

namespace veyra::app::controller {

namespace {
constexpr qint64 kMaxMessage = 64 * 1024;
}

std::string linkForLog(const std::string& link) {
  const auto cut = link.find_first_of("?#");
  return cut == std::string::npos ? link : link.substr(0, cut);
}

LinkChannel::LinkChannel(std::string socketPath) : path_(std::move(socketPath)) {}

LinkChannel::~LinkChannel() { close(); }

bool LinkChannel::forwardToRunning(const std::string& socketPath,
                                   const std::vector<std::string>& args, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(socketPath));
  if (!socket.waitForConnected(timeoutMs)) return false;
  // dump() escapes newlines inside strings, so the one added here is the only one and marks the
  // end of the message.
  const std::string message = nlohmann::json(args).dump() + "\n";
  socket.write(message.data(), static_cast<qint64>(message.size()));
  while (socket.bytesToWrite() > 0)
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
  // The server closes once it has read the line: then the arguments are in.
  socket.waitForDisconnected(timeoutMs);
  return true;
}

bool LinkChannel::listen() {
  if (server_) return true;
  {
    // A socket file can outlive its process, so only an answered connection proves a server; the
    // removal below must not take the path from a live one.
    QLocalSocket probe;
    probe.connectToServer(QString::fromStdString(path_));
    if (probe.waitForConnected(500)) return false;  // another process serves it
  }
  QLocalServer::removeServer(QString::fromStdString(path_));
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(QString::fromStdString(path_))) {
    model::appLog("links: cannot serve " + path_ + ": " + server->errorString().toStdString());
    return false;
  }
  ::chmod(path_.c_str(), 0600);
  connect(server.get(), &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) Accept(socket);
  });
  server_ = std::move(server);
  return true;
}

void LinkChannel::close() {
  if (!server_) return;
  server_->close();
  server_.reset();
  QFile::remove(QString::fromStdString(path_));
}

void LinkChannel::Accept(QLocalSocket* socket) {
  // Connected before the uid check, so that a refused socket is freed too.
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                   &size) != 0 ||
      peer.uid != ::geteuid()) {
    model::appLog("links: refused a connection from uid " + std::to_string(peer.uid));
    socket->abort();
    return;
  }
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
    if (socket->bytesAvailable() > kMaxMessage) {
      socket->abort();
      return;
    }
    // readyRead can come with half a line; the bytes stay buffered until the newline arrives.
    if (!socket->canReadLine()) return;
    // With exceptions off, bad JSON gives a discarded value, which the array check rejects.
    const auto json = nlohmann::json::parse(socket->readLine().toStdString(), nullptr, false);
    socket->disconnectFromServer();
    if (!json.is_array()) return;
    std::vector<std::string> args;
    for (const auto& a : json)
      if (a.is_string()) args.push_back(a.get<std::string>());
    if (onArguments) onArguments(std::move(args));
  });
}

void LinkListener::push(std::string link) {
  if (handler_)
    Deliver(link);
  else
    waiting_.push_back(std::move(link));
}

void LinkListener::startAppLinksListener(Handler handler) {
  model::appLog("initAppLinksListen");
  cancelLinkSubscription();
  handler_ = std::move(handler);
  // The queue is emptied before delivery, so a handler that calls push does not change the vector
  // being walked.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (const auto& link : waiting) Deliver(link);
}

void LinkListener::Deliver(const std::string& link) {
  model::appLog("onAppLink: " + linkForLog(link));
  const QUrl url(QString::fromStdString(link));
  if (url.host() != "install-config") return;
  const QUrlQuery query(url);
  if (!query.hasQueryItem("url")) return;
  // The copy keeps the running function alive if the handler cancels or replaces the subscription.
  const Handler handler = handler_;
  handler(query.queryItemValue("url", QUrl::FullyDecoded).toStdString());
}

}  // namespace veyra::app::controller
