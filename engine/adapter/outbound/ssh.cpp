/*
 * Opens TCP connections as channels of one SSH connection that is made on demand. DialContext asks
 * Connect for the current client, which is reused while it lives and otherwise dialed and
 * authenticated by a single caller. Watch waits for that client to end and removes it from Shared,
 * so that the next dial starts a fresh one. NewSsh checks keys and settings beforehand, which
 * makes configuration errors appear at creation. Shared's mutex guards its fields and is not held
 * across a co_await.
 */
#include "engine/adapter/outbound/ssh.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <sstream>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/signal.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/dialer/dialer.h"
#include "engine/constant/path.h"

namespace veyra::adapter::outbound {

namespace asio = boost::asio;
namespace tssh = transport::ssh;

// The current SSH connection, shared with the task that forgets it once it ends. One dial at a
// time makes a connection; the others wait for it, each until its own deadline.
struct Ssh::Shared {
  std::mutex m;
  std::shared_ptr<tssh::Client> client;
  bool connecting = false;
  std::vector<std::shared_ptr<net::Signal>> waiters;

  // Runs after failure as well as success. Woken waiters look at the state again, and if there is
  // still no client, one of them becomes the next to dial.
  void Done() {
    std::lock_guard lock(m);
    connecting = false;
    for (auto& w : waiters) w->Notify();
    waiters.clear();
  }
};

std::string DrawSshClientVersion(std::mt19937_64& rng) {
  // The family is drawn first, then the digit within it. Drawing 1 and then 8 gives
  // "SSH-2.0-OpenSSH_8.8"; 7.9 exists but 8.9 does not.
  bool eight = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
  int digit = std::uniform_int_distribution<int>(0, eight ? 8 : 9)(rng);
  return std::string("SSH-2.0-OpenSSH_") + (eight ? "8." : "7.") + std::to_string(digit);
}

Ssh::Ssh(BaseParams p, SshOption option, tssh::ClientConfig cfg)
    : Base(std::move(p)),
      option_(std::move(option)),
      cfg_(std::move(cfg)),
      shared_(std::make_shared<Shared>()) {}

Ssh::~Ssh() {
  std::lock_guard lock(shared_->m);
  if (shared_->client) shared_->client->Close();
}

constant::ProxyInfo Ssh::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.TFO = false;
  info.MPTCP = false;
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Result<std::shared_ptr<tssh::Client>>> Ssh::Connect(context::Context ctx, constant::Dialer& d) {
  auto sh = shared_;
  const auto dl = ctx.Deadline().value_or(constant::Deadline());
  for (;;) {
    auto sig = std::make_shared<net::Signal>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(sh->m);
      // An ended connection may still be here until its watch runs: dial anew.
      if (sh->client && !sh->client->Ended()) co_return sh->client;
      if (!sh->connecting) {
        sh->connecting = true;
        break;
      }
      // Registered under the same lock that saw `connecting` set, so Done cannot slip in between
      // and leave this waiter out.
      sh->waiters.push_back(sig);
    }
    co_await sig->Wait(dl);
    // A default-constructed deadline means none, so it must not be compared with the clock.
    const bool late = dl != constant::Deadline() && constant::DeadlineClock::now() >= dl;
    if (ctx.Done() || late) {
      std::lock_guard lock(sh->m);
      std::erase(sh->waiters, sig);
      if (ctx.Done()) co_return Unexpected(ctx.Err());
      co_return Unexpected(ErrDeadlineExceeded());
    }
  }
  // Clears `connecting` on every way out. Without it a failed dial would leave all later ones
  // waiting. On success it runs after the client is stored, so the waiters find it, and outside
  // the locked block, because Done takes the same mutex.
  struct Release {
    Shared& sh;
    ~Release() { sh.Done(); }
  } release{*sh};
  if (ctx.Done()) co_return Unexpected(ctx.Err());
  auto c = co_await DialServer(ctx, d, option_.DialerProxy, addr_);
  if (!c) co_return Unexpected(c.error());
  constant::StreamPtr s = std::move(*c);
  auto client = co_await tssh::Handshake(ctx, std::move(s), cfg_);
  if (!client) co_return Unexpected(client.error());
  {
    std::lock_guard lock(sh->m);
    sh->client = *client;
  }
  asio::co_spawn(runtime::DefaultExecutor(), Watch(*client, sh), asio::detached);
  co_return *client;
}

// Holds Shared only weakly, so waiting here does not keep it alive. The comparison matters because
// Connect may already have replaced an ended client, and the newer one must not be dropped.
Task<void> Ssh::Watch(std::shared_ptr<tssh::Client> c, std::weak_ptr<Shared> weak) {
  co_await c->Wait();
  c->Close();
  if (auto sh = weak.lock()) {
    std::lock_guard lock(sh->m);
    if (sh->client == c) sh->client.reset();
  }
}

Task<Result<ConnPtr>> Ssh::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                       const DialOptions& opts) {
  // These options take effect only if this call is the one that makes the SSH connection; a reused
  // client ignores them.
  auto d = std::make_shared<component::dialer::Dialer>(
      component::dialer::NewDialer(GetDialOptions(opts)));
  auto client = co_await Connect(ctx, *d);
  if (!client) co_return Unexpected(client.error());
  auto hostport = m->RemoteAddress();
  auto split = netip::SplitHostPort(hostport);
  if (!split) co_return Unexpected(split.error());
  int port = std::atoi(split->second.c_str());
  auto dl = ctx.Deadline().value_or(constant::Deadline());
  auto ch = co_await (*client)->OpenChannel(split->first, port, dl);
  if (!ch) co_return Unexpected(ch.error());
  // The channel keeps the outbound, and so its SSH connection, alive while it is open.
  std::shared_ptr<const void> self = weak_from_this().lock();
  constant::StreamPtr keep = net::NewRefConn(std::move(*ch), std::move(self));
  co_return NewConn(std::move(keep), *this);
}

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option) {
  tssh::ClientConfig cfg;
  cfg.User = option.UserName;
  cfg.Password = option.Password;
  if (!option.PrivateKey.empty()) {
    std::string key;
    // The option holds either the key itself or a path. Text containing "PRIVATE KEY", as in a PEM
    // header, is used directly; something like "id_ed25519" is resolved and read as a file.
    if (option.PrivateKey.find("PRIVATE KEY") != std::string::npos) {
      key = option.PrivateKey;
    } else {
      const std::string path = constant::Resolve(option.PrivateKey);
      std::ifstream f(path, std::ios::binary);
      if (!f) return Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
      std::stringstream ss;
      ss << f.rdbuf();
      key = ss.str();
    }
    if (auto ok = tssh::CheckPrivateKey(key, option.PrivateKeyPassphrase); !ok)
      return Unexpected(ok.error());
    cfg.PrivateKey = std::move(key);
    cfg.Passphrase = option.PrivateKeyPassphrase;
  }
  for (const auto& line : option.HostKey) {
    auto wire = tssh::ParseAuthorizedKey(line);
    if (!wire) return Unexpected(Errorf("parse host key :%s: %w", line, wire.error()));
    cfg.HostKeys.push_back(std::move(*wire));
  }
  for (const auto& a : option.HostKeyAlgorithms) {
    // Builds a comma-separated list: "a" and "b" become "a,b".
    if (!cfg.HostKeyAlgorithms.empty()) cfg.HostKeyAlgorithms += ",";
    cfg.HostKeyAlgorithms += a;
  }
  // One generator serves all outbounds, hence the lock. The version text is drawn once here and
  // stays the same across reconnects.
  static std::mutex rngMu;
  static std::mt19937_64 rng{std::random_device{}()};
  {
    std::lock_guard lock(rngMu);
    cfg.Banner = DrawSshClientVersion(rng);
  }
  BaseParams p;
  p.Name = option.Name;
  p.Addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
  p.Type = constant::AdapterType::Ssh;
  p.Interface = option.Interface;
  p.RoutingMark = option.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(option.IPVersion);
  return std::make_shared<Ssh>(std::move(p), option, std::move(cfg));
}

}  // namespace veyra::adapter::outbound
