// Listen, Close and Address of the local kinds: one sub-listener (or pair) per configured
// address. A Listen that fails part-way keeps what it opened in the lists, so Close releases it.
#include <functional>

#include "engine/common/errors/gofmt.h"
#include "engine/listener/http/server.h"
#include "engine/listener/inbound/inbound.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/listener/redir/redir.h"
#include "engine/listener/socks/socks.h"
#include "engine/listener/tproxy/tproxy.h"
#include "engine/listener/tunnel/tunnel.h"
#include "engine/log/log.h"

namespace veyra::listener::inbound {

namespace in = adapter::inbound;

// Holds what one Listen call opened. A kind fills only the lists it uses and leaves the others
// empty, so one close routine serves them all. The lists own the listeners, and clearing a list
// destroys them.
struct LocalListeners {
  std::vector<std::unique_ptr<http::Listener>> tcp;  // HTTP, SOCKS, mixed
  std::vector<std::unique_ptr<socks::UDPListener>> udp;
  std::vector<std::unique_ptr<redir::Listener>> transparent;  // redirect, transparent TCP
  std::vector<std::unique_ptr<tproxy::UDPListener>> transparentUDP;
  std::vector<std::unique_ptr<tunnel::Listener>> forwardTCP;
  std::vector<std::unique_ptr<tunnel::PacketConn>> forwardUDP;
};

namespace {

// Cuts the joined text of RawAddress back into single addresses: "a:1,b:2" gives a:1 and b:2. At
// the last piece i is npos, which makes the length far too large, and substr limits it to the end
// of the text. A text without a comma comes back as one entry.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto i = s.find(',', start);
    out.push_back(s.substr(start, i - start));
    if (i == std::string::npos) return out;
    start = i + 1;
  }
}

// Appends to out and sets a comma only when something is there already, so several lists can be
// added one after another. The prefix goes before each address, not just the first.
template <class L>
void AddrsOf(const std::vector<std::unique_ptr<L>>& list, std::string& out,
             std::string_view prefix = "") {
  for (const auto& l : list) {
    if (!out.empty()) out += ",";
    out += prefix;
    out += l->Address();
  }
}

// Goes on after a failed close, so one failure does not keep the rest open. The text must take the
// address first and the error second. The list is emptied even after failures, so a second Close
// finds nothing left in it.
template <class L>
void CloseAll(std::vector<std::unique_ptr<L>>& list, const char* text, std::vector<Error>& errs) {
  for (auto& l : list)
    if (auto r = l->Close(); !r) errs.push_back(Errorf(text, l->Address(), r.error()));
  list.clear();
}

// A null pointer means Listen has not run yet, and closing then succeeds. Stream listeners are
// closed before the UDP ones, and the failures of all lists end up in one joined error. Only the
// stream text varies by kind.
Result<void> CloseLocal(const std::shared_ptr<LocalListeners>& r, const char* tcpText) {
  if (!r) return {};
  std::vector<Error> errs;
  CloseAll(r->tcp, tcpText, errs);
  CloseAll(r->transparent, tcpText, errs);
  CloseAll(r->forwardTCP, tcpText, errs);
  CloseAll(r->udp, "close udp listener %s err: %w", errs);
  CloseAll(r->transparentUDP, "close udp listener %s err: %w", errs);
  CloseAll(r->forwardUDP, "close udp listener %s err: %w", errs);
  if (errs.empty()) return {};
  return Unexpected(Error::Join(std::move(errs)));
}

// Works for a record that has Users, Certificate, PrivateKey and RealityConfig under these names.
// It runs once per address, so the Listen set here is a single address and not the whole list.
template <class Record>
auth::AuthServer AuthServerOf(const Record& o, const std::string& addr) {
  auth::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = addr;
  cfg.AuthStore = GetAuthStore(o.Users);
  cfg.Certificate = o.Certificate;
  cfg.PrivateKey = o.PrivateKey;
  cfg.RealityConfig = ToServer(o.RealityConfig);
  return cfg;
}

// Per address (with UDP) a SOCKS UDP listener, then the stream listener beside it: a UDP
// ASSOCIATE reply never names a port whose datagrams have no socket yet.
template <class Record>
Result<void> ListenPairs(const Base& b, const Record& o, LocalListeners& r,
                         constant::Tunnel& tunnel, bool udp,
                         Result<std::unique_ptr<http::Listener>> (*start)(const auth::AuthServer&,
                                                                          constant::Tunnel*,
                                                                          in::Additions)) {
  for (const auto& addr : Split(b.RawAddress())) {
    if (udp) {
      auto u = socks::NewUDP(addr, &tunnel, b.Additions());
      if (!u) return Unexpected(u.error());
      // Stored before the stream listener is tried: if that one fails, Close can still reach this
      // UDP socket.
      r.udp.push_back(std::move(*u));
    }
    auto l = start(AuthServerOf(o, addr), &tunnel, b.Additions());
    if (!l) return Unexpected(l.error());
    r.tcp.push_back(std::move(*l));
  }
  return {};
}

}  // namespace

// Defines Address and Close for the kinds whose stream sockets lie in tcp or in transparent. Each
// kind fills just one of the two, so adding both gives that one. UDP listeners are not named in
// the text, which is empty before Listen and after Close.
#define VEYRA_LOCAL_COMMON(Kind, TcpText)  \
  std::string Kind::Address() const {      \
    std::string out;                       \
    if (running_) {                        \
      AddrsOf(running_->tcp, out);         \
      AddrsOf(running_->transparent, out); \
    }                                      \
    return out;                            \
  }                                        \
  Result<void> Kind::Close() { return CloseLocal(running_, TcpText); }

VEYRA_LOCAL_COMMON(HTTP, "close tcp listener %s err: %w")
VEYRA_LOCAL_COMMON(Socks, "close tcp listener %s err: %w")
VEYRA_LOCAL_COMMON(Mixed, "close tcp listener %s err: %w")
VEYRA_LOCAL_COMMON(Redir, "close redir listener %s err: %w")
VEYRA_LOCAL_COMMON(TProxy, "close tcp listener %s err: %w")

Result<void> HTTP::Listen(constant::Tunnel& tunnel) {
  running_ = std::make_shared<LocalListeners>();
  // The HTTP record has no UDP switch, so the argument is fixed to false.
  if (auto r = ListenPairs(*this, *config_, *running_, tunnel, false, &http::NewWithConfig); !r)
    return r;
  log::Infoln("HTTP[%s] proxy listening at: %s", Name(), Address());
  return {};
}

Result<void> Socks::Listen(constant::Tunnel& tunnel) {
  running_ = std::make_shared<LocalListeners>();
  if (auto r = ListenPairs(*this, *config_, *running_, tunnel, udp_, &socks::NewWithConfig); !r)
    return r;
  log::Infoln("SOCKS[%s] proxy listening at: %s", Name(), Address());
  return {};
}

Result<void> Mixed::Listen(constant::Tunnel& tunnel) {
  running_ = std::make_shared<LocalListeners>();
  if (auto r = ListenPairs(*this, *config_, *running_, tunnel, udp_, &mixed::NewWithConfig); !r)
    return r;
  log::Infoln("Mixed(http+socks)[%s] proxy listening at: %s", Name(), Address());
  return {};
}

Result<void> Redir::Listen(constant::Tunnel& tunnel) {
  running_ = std::make_shared<LocalListeners>();
  // Redirect has no users and no key pair, so the plain address is passed on instead of an
  // AuthServer.
  for (const auto& addr : Split(RawAddress())) {
    auto l = redir::New(addr, &tunnel, Additions());
    if (!l) return Unexpected(l.error());
    running_->transparent.push_back(std::move(*l));
  }
  log::Infoln("Redir[%s] proxy listening at: %s", Name(), Address());
  return {};
}

Result<void> TProxy::Listen(constant::Tunnel& tunnel) {
  running_ = std::make_shared<LocalListeners>();
  for (const auto& addr : Split(RawAddress())) {
    auto l = tproxy::New(addr, &tunnel, Additions());
    if (!l) return Unexpected(l.error());
    running_->transparent.push_back(std::move(*l));
    // The stream listener comes first here, unlike in ListenPairs. Without UDP the loop moves on
    // to the next address.
    if (!udp_) continue;
    auto u = tproxy::NewUDP(addr, &tunnel, Additions());
    if (!u) return Unexpected(u.error());
    running_->transparentUDP.push_back(std::move(*u));
  }
  log::Infoln("TProxy[%s] proxy listening at: %s", Name(), Address());
  return {};
}

std::string Tunnel::Address() const {
  std::string out;
  if (running_) {
    AddrsOf(running_->forwardTCP, out, "tcp://");
    AddrsOf(running_->forwardUDP, out, "udp://");
  }
  return out;
}

Result<void> Tunnel::Close() { return CloseLocal(running_, "close tcp listener %s err: %w"); }

Result<void> Tunnel::Listen(constant::Tunnel& core) {
  running_ = std::make_shared<LocalListeners>();
  const auto& o = *config_;
  for (const auto& addr : Split(RawAddress())) {
    // Each address is combined with each network, so two ports with tcp and udp open four
    // listeners.
    for (const auto& network : o.Network) {
      if (network == "tcp") {
        // SpecialProxy is its own argument and is also carried by the additions, which are built
        // from the same field.
        auto l = tunnel::New(addr, o.Target, o.SpecialProxy, &core, Additions());
        if (!l) return Unexpected(l.error());
        running_->forwardTCP.push_back(std::move(*l));
      } else if (network == "udp") {
        auto l = tunnel::NewUDP(addr, o.Target, o.SpecialProxy, &core, Additions());
        if (!l) return Unexpected(l.error());
        running_->forwardUDP.push_back(std::move(*l));
      } else {
        // An unknown name is skipped and does not fail the start; the warning repeats for each
        // address.
        log::Warnln("unknown network type: %s, passed", network);
      }
    }
  }
  log::Infoln("Tunnel[%s](%s)proxy listening at: %s", Name(), o.Target, Address());
  return {};
}

}  // namespace veyra::listener::inbound
