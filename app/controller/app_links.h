// Links into the running App: the first process serves a 0600 socket in the home folder; a
// later process hands its arguments over it (the peer's uid checked) and exits. The link
// listener passes profile links to its handler; links that come before it is started wait.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace veyra::app::controller {

inline constexpr const char* kLinkSocketName = "quillan.sock";

// The link without its query and fragment: what the log may show (the query holds the token).
std::string linkForLog(const std::string& link);

class LinkChannel final : public QObject {
 public:
  explicit LinkChannel(std::string socketPath);
  ~LinkChannel() override;

  // True when a process of this user serves the socket and took `args`.
  static bool forwardToRunning(const std::string& socketPath, const std::vector<std::string>& args,
                               int timeoutMs = 3000);

  // Serves the socket (a stale one is replaced), mode 0600; false when it cannot.
  bool listen();
  // Stops serving and removes the socket file.
  void close();

  // The arguments of each later process, in order.
  std::function<void(std::vector<std::string>)> onArguments;

 private:
  void Accept(QLocalSocket* socket);

  std::string path_;
  std::unique_ptr<QLocalServer> server_;
};

class LinkListener {
 public:
  using Handler = std::function<void(std::string)>;

  // A link arrives (from the command line or another process).
  void push(std::string link);
  // Logs "initAppLinksListen", replaces the subscription and hands it the links that waited.
  void startAppLinksListener(Handler handler);
  void cancelLinkSubscription() { handler_ = nullptr; }
  bool subscribed() const { return static_cast<bool>(handler_); }

 private:
  void Deliver(const std::string& link);
  Handler handler_;
  std::vector<std::string> waiting_;
};

}  // namespace veyra::app::controller
