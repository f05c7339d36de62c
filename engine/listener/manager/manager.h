// The listener manager: the built-in port slots (HTTP, SOCKS, mixed, redirect, transparent) and the
// port forwards. Each re-create call compares the wanted address with the running one and keeps,
// replaces or closes the slot; failures are logged, never returned.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/constant/listener.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/config/servers.h"
#include "engine/listener/config/tun.h"
#include "engine/listener/config/tunnel.h"

namespace veyra::listener {

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;

  // Every key present: "port", "socks-port", "redir-port", "tproxy-port", "mixed-port",
  // "ss-config", "vmess-config".
  std::string JSON() const;
  bool operator==(const Ports&) const = default;
};

void SetAllowLan(bool on);
bool AllowLan();
void SetBindAddress(std::string host);
std::string BindAddress();

// Off: "127.0.0.1:%d"; on with "*": ":%d"; on otherwise: "%s:%d".
std::string GenAddr(const std::string& host, int port, bool allowLan);
// Port "0" or empty, or no host:port split.
bool PortIsZero(const std::string& addr);

void ReCreateHTTP(int port, constant::Tunnel* tunnel);
void ReCreateSocks(int port, constant::Tunnel* tunnel);
void ReCreateMixed(int port, constant::Tunnel* tunnel);
// A TCP listener plus a transparent UDP listener; a UDP side that fails leaves the TCP side
// running (with a warning) and is not retried while the address stays.
void ReCreateRedir(int port, constant::Tunnel* tunnel);
void ReCreateTProxy(int port, constant::Tunnel* tunnel);

// The "ss-config" URL: user name the method, password the password, host and port the listen
// address, UDP on. An equal record keeps the running server; text that is not a URL (or an
// empty one) stops it without a log line.
void ReCreateShadowSocks(const std::string& ssConfig, constant::Tunnel* tunnel);
// The "vmess-config" URL: user name and UUID (the password place) one user with alter ID 1,
// host and port the listen address. Kept while the record is equal; "Vmess proxy listening at:
// %s" per address, or "Start Vmess server error: %s".
void ReCreateVmess(const std::string& vmessConfig, constant::Tunnel* tunnel);

using InboundListeners = std::map<std::string, std::shared_ptr<constant::InboundListener>>;
// Per name: a running listener whose configuration is Equal stays (the new object is dropped
// unstarted); otherwise the running one is closed and the new one started. A failed start
// logs "Listener %s listen err: %s" and closes what it opened. With `dropOld`, running names
// not in `listeners` are closed and removed.
void PatchInboundListeners(const InboundListeners& listeners, constant::Tunnel* tunnel,
                           bool dropOld);
// The running named listeners.
InboundListeners NamedListeners();

// Running forwards not wanted are closed, then wanted ones not running are started in order.
void PatchTunnel(const std::vector<config::Tunnel>& tunnels, constant::Tunnel* tunnel);

Ports GetPorts();

// The TUN slot. The record is sorted, then started when enabled; a failed start logs "Start TUN
// listening error: %s" and clears Enable. The sorted record becomes the last TUN record.
void ReCreateTun(config::Tun tun, constant::Tunnel* tunnel);
// The running TUN listener's record, else the last TUN record.
config::Tun GetTunConf();
// The record of the last ReCreateTun call (disabled after a failed start): the base the
// configuration patch builds on. None before the first call.
std::optional<config::Tun> LastTunConf();

// The TUIC slot. An enabled record is started ("Start Tuic server error: %s" on failure); the
// given record becomes the last TUIC record, enabled or not, whatever the start gave.
void ReCreateTuic(const config::TuicServer& tuic, constant::Tunnel* tunnel);
// The running TUIC server's record, else an empty (disabled) record.
config::TuicServer GetTuicConf();
// The record of the last ReCreateTuic call: the base the configuration patch builds on.
config::TuicServer LastTuicConf();

// Closes and empties every built-in slot; port forwards, named listeners and the last TUN and
// TUIC records stay.
void StopListener();
// Closes the TUN listener and empties its slot (engine shut-down).
void Cleanup();

}  // namespace veyra::listener
