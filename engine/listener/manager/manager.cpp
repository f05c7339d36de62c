/*
 * Keeps the running inbound listeners in step with the configuration. Each ReCreate function turns
 * its setting into an address or record, keeps a running listener that matches it, and otherwise
 * closes the old one before starting a replacement; start failures are logged, not returned. The
 * two Patch functions work by difference on sets of named listeners and forwards. State lives at
 * file level under a separate mutex per kind, and the getters read back what runs or what was last
 * asked for.
 */
#include "engine/listener/manager/manager.h"

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/common/errors/gofmt.h"
#include "engine/common/netip/netip.h"
#include "engine/listener/http/listener.h"
#include "engine/listener/http/server.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/listener/redir/redir.h"
#include "engine/listener/shadowsocks/shadowsocks.h"
#include "engine/listener/vmess/vmess.h"
#include "engine/listener/socks/socks.h"
#include "engine/listener/tproxy/tproxy.h"
#include "engine/listener/tuic/tuic.h"
#include "engine/listener/tun/tun.h"
#include "engine/listener/tunnel/tunnel.h"
#include "engine/log/log.h"

namespace veyra::listener {

namespace {

namespace in = adapter::inbound;

// Guards allowLan and bindAddress. CurrentAddr takes it while a slot mutex is held, so code
// holding it must not lock a slot.
std::mutex settingsMu;
bool allowLan = false;
std::string bindAddress = "*";

// A stream listener and its UDP companion on one address. The HTTP slot leaves udp null.
struct PortSlot {
  std::mutex mu;
  std::unique_ptr<http::Listener> tcp;
  std::unique_ptr<socks::UDPListener> udp;
};

PortSlot httpSlot, socksSlot, mixedSlot;

// Here udp may be null while tcp runs, because a failed UDP start is tolerated.
struct TransparentSlot {
  std::mutex mu;
  std::unique_ptr<redir::Listener> tcp;
  std::unique_ptr<tproxy::UDPListener> udp;
};

TransparentSlot redirSlot, tproxySlot;

// The server and the URL text it was started from (what GetPorts reports, so feeding it back
// keeps the server).
struct ServerSlot {
  std::mutex mu;
  std::unique_ptr<constant::MultiAddrListener> server;
  std::string text;
};

ServerSlot ssSlot;
ServerSlot vmessSlot;

struct TunSlot {
  std::mutex mu;
  std::unique_ptr<tun::Listener> running;
  // Holds the record after Sort, with Enable cleared if its start failed.
  config::Tun last;
  bool given = false;  // ReCreateTun has run: `last` is a record it was given
} tunSlot;

struct TuicSlot {
  std::mutex mu;
  std::unique_ptr<constant::MultiAddrListener> server;
  // Set on every ReCreateTuic call, even one that starts nothing, so a value here does not mean a
  // server runs.
  config::TuicServer last;
} tuicSlot;

// A forward as it was started; its key is derived from it, never parsed back.
struct AddrProxy {
  std::string network, addr, target, proxy;
  bool operator==(const AddrProxy&) const = default;
  // Leaves out the network because TCP and UDP forwards sit in separate maps; the same key may
  // appear once in each.
  std::string Key() const { return addr + "/" + target + "/" + proxy; }
};

// Guards named, which holds only listeners whose Listen succeeded.
std::mutex namedMu;
InboundListeners named;

// Guards both forward maps, so one PatchTunnel call compares and changes them as a unit.
std::mutex tunnelMu;
std::map<std::string, std::pair<AddrProxy, std::unique_ptr<tunnel::Listener>>> tcpForwards;
std::map<std::string, std::pair<AddrProxy, std::unique_ptr<tunnel::PacketConn>>> udpForwards;

std::string CurrentAddr(int port) {
  std::lock_guard lock(settingsMu);
  return GenAddr(bindAddress, port, allowLan);
}

// Accepts an empty pointer, so callers need not check. The close error is dropped because the
// listener is discarded either way.
template <class L>
void CloseHeld(std::unique_ptr<L>& l) {
  if (l) (void)l->Close();
  l.reset();
}

int PortOf(const std::string& addr) {
  auto i = addr.rfind(':');
  if (i == std::string::npos) return 0;
  try {
    std::size_t used = 0;
    int p = std::stoi(addr.substr(i + 1), &used);
    return used == addr.size() - i - 1 ? p : 0;
  } catch (...) {
    return 0;
  }
}

// Takes the port from the stream listener's own address, or 0 when none runs. The UDP half is not
// consulted.
template <class Slot>
int SlotPort(Slot& s) {
  std::lock_guard lock(s.mu);
  return s.tcp ? PortOf(s.tcp->Address()) : 0;
}

using StartTCP = Result<std::unique_ptr<http::Listener>> (*)(const std::string&, constant::Tunnel*,
                                                             in::Additions);

// The SOCKS and mixed slots: a stream listener and a SOCKS UDP listener on one address, both
// or neither. The UDP socket opens first: a UDP ASSOCIATE reply never names a port whose
// datagrams have no socket yet.
void ReCreatePair(PortSlot& s, int port, constant::Tunnel* tunnel, StartTCP start,
                  const char* okLine, const char* errLine) {
  // Held through close and start, so concurrent calls cannot both try to bind the address.
  std::lock_guard lock(s.mu);
  auto addr = CurrentAddr(port);
  // Both halves must be present and match; if one is missing, the pair is rebuilt.
  if (s.tcp && s.udp && s.tcp->RawAddress() == addr && s.udp->RawAddress() == addr) return;
  CloseHeld(s.tcp);
  CloseHeld(s.udp);
  // Port 0 means off, so the slot stays empty after the close above.
  if (PortIsZero(addr)) return;
  auto udp = socks::NewUDP(addr, tunnel, {});
  if (!udp) {
    log::Errorln(errLine, udp.error());
    return;
  }
  auto tcp = start(addr, tunnel, {});
  // Without the stream half the UDP socket goes too. The slot stays empty, so the next call tries
  // again.
  if (!tcp) {
    (void)(*udp)->Close();
    log::Errorln(errLine, tcp.error());
    return;
  }
  s.tcp = std::move(*tcp);
  s.udp = std::move(*udp);
  log::Infoln(okLine, s.tcp->Address());
}

using StartTransparent = Result<std::unique_ptr<redir::Listener>> (*)(const std::string&,
                                                                      constant::Tunnel*,
                                                                      in::Additions);

void ReCreateTransparent(TransparentSlot& s, int port, constant::Tunnel* tunnel,
                         StartTransparent start, const char* okLine, const char* errLine,
                         const char* udpLine) {
  std::lock_guard lock(s.mu);
  auto addr = CurrentAddr(port);
  // Only tcp decides whether the slot is kept; a missing udp does not force a restart.
  if (s.tcp && s.tcp->RawAddress() == addr) return;
  CloseHeld(s.tcp);
  CloseHeld(s.udp);
  if (PortIsZero(addr)) return;
  auto tcp = start(addr, tunnel, {});
  if (!tcp) {
    log::Errorln(errLine, tcp.error());
    return;
  }
  // Stored before UDP is tried: the stream listener stays whatever happens below.
  s.tcp = std::move(*tcp);
  if (auto udp = tproxy::NewUDP(addr, tunnel, {}); udp)
    s.udp = std::move(*udp);
  else
    log::Warnln(udpLine, udp.error());
  log::Infoln(okLine, s.tcp->Address());
}

// Gives redir::New the function pointer type that ReCreateTransparent takes.
Result<std::unique_ptr<redir::Listener>> StartRedir(const std::string& addr,
                                                    constant::Tunnel* tunnel,
                                                    in::Additions additions) {
  return redir::New(addr, tunnel, std::move(additions));
}
Result<std::unique_ptr<redir::Listener>> StartTProxy(const std::string& addr,
                                                     constant::Tunnel* tunnel,
                                                     in::Additions additions) {
  return tproxy::New(addr, tunnel, std::move(additions));
}

}  // namespace

std::string Ports::JSON() const {
  // ordered_json keeps the keys in the order written here; plain json would sort them.
  nlohmann::ordered_json j = {{"port", Port},
                              {"socks-port", SocksPort},
                              {"redir-port", RedirPort},
                              {"tproxy-port", TProxyPort},
                              {"mixed-port", MixedPort},
                              {"ss-config", ShadowSocksConfig},
                              {"vmess-config", VmessConfig}};
  return j.dump();
}

// Changes only the stored value; a running listener keeps its address until the next ReCreate call
// for it.
void SetAllowLan(bool on) {
  std::lock_guard lock(settingsMu);
  allowLan = on;
}
bool AllowLan() {
  std::lock_guard lock(settingsMu);
  return allowLan;
}
void SetBindAddress(std::string host) {
  std::lock_guard lock(settingsMu);
  bindAddress = std::move(host);
}
std::string BindAddress() {
  std::lock_guard lock(settingsMu);
  return bindAddress;
}

std::string GenAddr(const std::string& host, int port, bool lan) {
  if (!lan) return "127.0.0.1:" + std::to_string(port);
  if (host == "*") return ":" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// An address that does not split counts as zero too, so callers close the old listener and start
// nothing.
bool PortIsZero(const std::string& addr) {
  auto hp = netip::SplitHostPort(addr);
  return !hp || hp->second.empty() || hp->second == "0";
}

// Follows the steps of ReCreatePair without a UDP half. A failed start leaves the slot empty, so
// GetPorts reports 0 and the next call tries again.
void ReCreateHTTP(int port, constant::Tunnel* tunnel) {
  std::lock_guard lock(httpSlot.mu);
  auto addr = CurrentAddr(port);
  if (httpSlot.tcp && httpSlot.tcp->RawAddress() == addr) return;
  CloseHeld(httpSlot.tcp);
  if (PortIsZero(addr)) return;
  auto l = http::New(addr, tunnel, {});
  if (!l) {
    log::Errorln("Start HTTP server error: %s", l.error());
    return;
  }
  httpSlot.tcp = std::move(*l);
  log::Infoln("HTTP proxy listening at: %s", httpSlot.tcp->Address());
}

void ReCreateSocks(int port, constant::Tunnel* tunnel) {
  ReCreatePair(socksSlot, port, tunnel, &socks::New, "SOCKS proxy listening at: %s",
               "Start SOCKS server error: %s");
}

void ReCreateMixed(int port, constant::Tunnel* tunnel) {
  ReCreatePair(mixedSlot, port, tunnel, &mixed::New, "Mixed(http+socks) proxy listening at: %s",
               "Start Mixed(http+socks) server error: %s");
}

void ReCreateRedir(int port, constant::Tunnel* tunnel) {
  ReCreateTransparent(redirSlot, port, tunnel, &StartRedir, "Redirect proxy listening at: %s",
                      "Start Redir server error: %s", "Failed to start Redir UDP Listener: %s");
}

void ReCreateTProxy(int port, constant::Tunnel* tunnel) {
  ReCreateTransparent(tproxySlot, port, tunnel, &StartTProxy, "TProxy server listening at: %s",
                      "Start TProxy server error: %s", "Failed to start TProxy UDP Listener: %s");
}

// An equal configuration keeps the running object, and the one passed in is not started. A changed
// one is closed first so that its replacement can bind the same address. With dropOld false, names
// absent from the given set keep running, which allows partial updates.
void PatchInboundListeners(const InboundListeners& listeners, constant::Tunnel* tunnel,
                           bool dropOld) {
  std::lock_guard lock(namedMu);
  for (const auto& [name, l] : listeners) {
    auto it = named.find(name);
    if (it != named.end()) {
      if (it->second->Config()->Equal(*l->Config())) continue;
      (void)it->second->Close();
    }
    if (auto r = l->Listen(*tunnel); !r) {
      log::Errorln("Listener %s listen err: %s", name, r.error());
      (void)l->Close();  // whatever part of it did open
      // The old one is closed already: kept, a later equal configuration would keep it dead.
      if (it != named.end()) named.erase(it);
      continue;
    }
    // Reached only after Listen succeeded, so a failed start never enters the map.
    named[name] = l;
  }
  if (!dropOld) return;
  for (auto it = named.begin(); it != named.end();) {
    if (listeners.count(it->first)) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    // erase returns the next iterator, so this branch must not advance again.
    it = named.erase(it);
  }
}

// Returns a copy of the map, so the caller can walk it without the lock while later patches change
// the original.
InboundListeners NamedListeners() {
  std::lock_guard lock(namedMu);
  return named;
}

// Forwards are compared on all four fields, so a changed proxy counts as one removal and one
// addition. Removals run first because the addition may need the listen address the old forward
// still holds.
void PatchTunnel(const std::vector<config::Tunnel>& tunnels, constant::Tunnel* tunnel) {
  std::lock_guard lock(tunnelMu);
  std::vector<AddrProxy> running, wanted;
  auto addRunning = [&](const AddrProxy& r) {
    if (std::find(running.begin(), running.end(), r) == running.end()) running.push_back(r);
  };
  for (const auto& [key, e] : tcpForwards) addRunning(e.first);
  for (const auto& [key, e] : udpForwards) addRunning(e.first);
  // A record listing both "tcp" and "udp" yields two forwards with equal keys, one for each map.
  for (const auto& t : tunnels)
    for (const auto& network : t.Network) wanted.push_back({network, t.Address, t.Target, t.Proxy});
  auto has = [](const std::vector<AddrProxy>& v, const AddrProxy& r) {
    return std::find(v.begin(), v.end(), r) != v.end();
  };
  for (const auto& r : running) {
    if (has(wanted, r)) continue;
    if (r.network == "tcp") {
      auto it = tcpForwards.find(r.Key());
      if (it != tcpForwards.end()) {
        (void)it->second.second->Close();
        tcpForwards.erase(it);
      }
    } else {
      auto it = udpForwards.find(r.Key());
      if (it != udpForwards.end()) {
        (void)it->second.second->Close();
        udpForwards.erase(it);
      }
    }
  }
  for (const auto& r : wanted) {
    // The snapshot from before the removals still serves here: an entry that was closed is not in
    // wanted, so it cannot be skipped by mistake.
    if (has(running, r)) continue;
    if (r.network == "tcp") {
      auto l = tunnel::New(r.addr, r.target, r.proxy, tunnel);
      if (!l) {
        log::Errorln("Start tunnel %s error: %s", r.target, l.error());
        // Not stored, so the next patch finds it missing from running and tries again.
        continue;
      }
      log::Infoln("Tunnel(tcp/%s) proxy %s listening at: %s", r.target, r.proxy, (*l)->Address());
      tcpForwards[r.Key()] = {r, std::move(*l)};
    } else {
      // Reached for every network value other than "tcp".
      auto l = tunnel::NewUDP(r.addr, r.target, r.proxy, tunnel);
      if (!l) {
        log::Errorln("Start tunnel %s error: %s", r.target, l.error());
        continue;
      }
      log::Infoln("Tunnel(udp/%s) proxy %s listening at: %s", r.target, r.proxy, (*l)->Address());
      udpForwards[r.Key()] = {r, std::move(*l)};
    }
  }
}

void ReCreateShadowSocks(const std::string& ssConfig, constant::Tunnel* tunnel) {
  std::lock_guard lock(ssSlot.mu);
  config::ShadowsocksServer rec;
  // Text that does not parse leaves rec at its defaults.
  if (auto u = shadowsocks::ParseSSURL(ssConfig)) {
    rec.Enable = !ssConfig.empty();
    rec.Listen = u->Addr;
    rec.Cipher = u->User;
    rec.Password = u->Password;
    rec.Udp = true;
  }
  if (ssSlot.server) {
    // Compares the records in text form rather than the URLs, so two spellings of the same
    // settings keep the server.
    if (ssSlot.server->Config() == rec.String()) return;
    (void)ssSlot.server->Close();
    ssSlot.server.reset();
    ssSlot.text.clear();
  }
  if (!rec.Enable) return;
  auto l = shadowsocks::New(rec, tunnel, {});
  if (!l) {
    log::Errorln("Start ShadowSocks server error: %s", l.error());
    return;
  }
  for (const auto& a : (*l)->AddrList()) log::Infoln("ShadowSocks proxy listening at: %s", a->String());
  ssSlot.server = std::move(*l);
  // Set only after a successful start and cleared with the server, so the two stay in step.
  ssSlot.text = ssConfig;
}

// Takes the same course as ReCreateShadowSocks, except that RecordOfURL settles the whole record,
// Enable included.
void ReCreateVmess(const std::string& vmessConfig, constant::Tunnel* tunnel) {
  std::lock_guard lock(vmessSlot.mu);
  const config::VmessServer rec = vmess::RecordOfURL(vmessConfig);
  if (vmessSlot.server) {
    if (vmessSlot.server->Config() == rec.String()) return;
    (void)vmessSlot.server->Close();
    vmessSlot.server.reset();
    vmessSlot.text.clear();
  }
  if (!rec.Enable) return;
  auto l = vmess::New(rec, tunnel, {});
  if (!l) {
    log::Errorln("Start Vmess server error: %s", l.error());
    return;
  }
  for (const auto& a : (*l)->AddrList()) log::Infoln("Vmess proxy listening at: %s", a->String());
  vmessSlot.server = std::move(*l);
  vmessSlot.text = vmessConfig;
}

// Locks one slot after another, so the result is not a single snapshot if settings change
// meanwhile.
Ports GetPorts() {
  Ports p;
  p.Port = SlotPort(httpSlot);
  p.SocksPort = SlotPort(socksSlot);
  p.RedirPort = SlotPort(redirSlot);
  p.TProxyPort = SlotPort(tproxySlot);
  p.MixedPort = SlotPort(mixedSlot);
  {
    std::lock_guard lock(ssSlot.mu);
    if (ssSlot.server) p.ShadowSocksConfig = ssSlot.text;
  }
  {
    std::lock_guard lock(vmessSlot.mu);
    if (vmessSlot.server) p.VmessConfig = vmessSlot.text;
  }
  return p;
}

// Takes the record by value because it is sorted, and may have Enable cleared, before it is
// stored. Sorting comes before the comparison because last was stored sorted.
void ReCreateTun(config::Tun tun, constant::Tunnel* tunnel) {
  tun.Sort();
  std::lock_guard lock(tunSlot.mu);
  if (tunSlot.running && tun.Equal(tunSlot.last)) {
    tunSlot.running->FlushDefaultInterface();
    return;
  }
  CloseHeld(tunSlot.running);
  if (tun.Enable) {
    auto l = tun::Listener::New(tun, tunnel);
    if (l) {
      tunSlot.running = std::move(*l);
      log::Infoln("[TUN] Tun adapter listening at: %s", tunSlot.running->Address());
    } else {
      log::Errorln("Start TUN listening error: %s", l.error());
      // Recorded as off, so the getters do not show a failed adapter as enabled.
      tun.Enable = false;
    }
  }
  tunSlot.last = std::move(tun);
  tunSlot.given = true;
}

// Prefers the running listener's own record over the stored one.
config::Tun GetTunConf() {
  std::lock_guard lock(tunSlot.mu);
  return tunSlot.running ? tunSlot.running->Config() : tunSlot.last;
}

// Lets callers tell "never given a record" from a record that happens to hold defaults.
std::optional<config::Tun> LastTunConf() {
  std::lock_guard lock(tunSlot.mu);
  if (!tunSlot.given) return std::nullopt;
  return tunSlot.last;
}

void ReCreateTuic(const config::TuicServer& tuic, constant::Tunnel* tunnel) {
  std::lock_guard lock(tuicSlot.mu);
  tuicSlot.last = tuic;
  // The same record keeps the running server, and what it carries.
  if (tuicSlot.server) {
    if (tuicSlot.server->Config() == tuic.String()) return;
    (void)tuicSlot.server->Close();
    tuicSlot.server.reset();
  }
  if (!tuic.Enable) return;
  auto l = tuic::New(tuic, tunnel, {});
  if (!l) {
    log::Errorln("Start Tuic server error: %s", l.error());
    return;
  }
  for (const auto& a : (*l)->AddrList()) log::Infoln("Tuic proxy listening at: %s", a->String());
  tuicSlot.server = std::move(*l);
}

// A disabled or failed server gives a default record here; LastTuicConf returns what was asked for
// either way.
config::TuicServer GetTuicConf() {
  std::lock_guard lock(tuicSlot.mu);
  return tuicSlot.server ? tuicSlot.last : config::TuicServer{};
}

config::TuicServer LastTuicConf() {
  std::lock_guard lock(tuicSlot.mu);
  return tuicSlot.last;
}

// Stops only the TUN adapter and leaves last and given alone, so LastTunConf still returns the
// record.
void Cleanup() {
  std::lock_guard lock(tunSlot.mu);
  CloseHeld(tunSlot.running);
}

// Locks are taken one after another, never nested. Empty slots pass through unchanged, so a second
// call does no harm.
void StopListener() {
  // Generic so that it serves both slot structs, which share the member names mu, tcp and udp.
  auto stop = [](auto& s) {
    std::lock_guard lock(s.mu);
    CloseHeld(s.tcp);
    CloseHeld(s.udp);
  };
  stop(socksSlot);
  stop(httpSlot);
  stop(redirSlot);
  stop(tproxySlot);
  stop(mixedSlot);
  {
    std::lock_guard lock(tunSlot.mu);
    CloseHeld(tunSlot.running);
  }
  {
    std::lock_guard lock(ssSlot.mu);
    if (ssSlot.server) (void)ssSlot.server->Close();
    ssSlot.server.reset();
    ssSlot.text.clear();
  }
  {
    std::lock_guard lock(vmessSlot.mu);
    if (vmessSlot.server) (void)vmessSlot.server->Close();
    vmessSlot.server.reset();
    vmessSlot.text.clear();
  }
}

}  // namespace veyra::listener
