// Debian's wireguard-go as a test peer: its TUN moved into a network namespace of the test's own
// (10.7.0.1/24, fd07::1/64) with dnsmasq (wg.test is 10.7.0.1) and nginx (a www folder) there,
// its UDP socket left outside on loopback. The engine side is 10.7.0.2 / fd07::2.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer.h"

namespace veyra::testing {

inline int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline std::string ShOut(const std::string& cmd) {
  std::string s;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, f)) s += buf;
    pclose(f);
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Waits for a file another process creates; no event tells us, so it looks every 25 ms.
inline bool WaitFile(const std::filesystem::path& p, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(p)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

class WireguardGoPeer {
 public:
  // Whether root, /dev/net/tun and the programs are there.
  static bool Available() {
    return geteuid() == 0 && std::filesystem::exists("/dev/net/tun") &&
           Sh("command -v wireguard-go") == 0 && Sh("command -v wg") == 0 &&
           Sh("command -v dnsmasq") == 0 && Sh("command -v nginx") == 0;
  }

  explicit WireguardGoPeer(std::string tag) {
    const std::string id = std::to_string(getpid() % 100000) + tag;
    name_ = "vwg" + id;
    ns_ = "veyra-wg-" + id;
    dir_ = std::filesystem::temp_directory_path() / ("veyra-wg-" + id);
    std::filesystem::create_directories(dir_ / "www");
  }
  ~WireguardGoPeer() {
    nginx_.reset();
    dns_.reset();
    wg_.reset();
    if (nsMade_) Sh("ip netns del " + ns_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts wireguard-go with `privateKeyB64` and the engine's public key as its one peer, then
  // dnsmasq and nginx in the namespace. An empty text on success, else what failed.
  std::string Start(const std::string& privateKeyB64, const std::string& enginePublicB64) {
    if (Sh("ip netns add " + ns_) != 0) return "ip netns add failed";
    nsMade_ = true;
    wg_ = std::make_unique<Peer>(
        std::vector<std::string>{"env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", name_},
        dir_ / "wireguard-go.log");
    if (!WaitFile("/var/run/wireguard/" + name_ + ".sock", std::chrono::seconds(5)))
      return "wireguard-go did not start";
    const auto keyFile = dir_ / "peer.key";
    { std::ofstream(keyFile) << privateKeyB64 << "\n"; }
    chmod(keyFile.c_str(), 0600);
    if (Sh("wg set " + name_ + " listen-port 0 private-key " + keyFile.string() + " peer " +
           enginePublicB64 + " allowed-ips 10.7.0.2/32,fd07::2/128") != 0)
      return "wg set failed";
    port_ = ShOut("wg show " + name_ + " listen-port");
    const std::string in = "ip -n " + ns_ + " ";
    if (Sh("ip link set " + name_ + " netns " + ns_) != 0 || Sh(in + "link set lo up") != 0 ||
        Sh(in + "addr add 10.7.0.1/24 dev " + name_) != 0 ||
        Sh(in + "-6 addr add fd07::1/64 dev " + name_ + " nodad") != 0 ||
        Sh(in + "link set " + name_ + " up") != 0)
      return "namespace set-up failed";
    dns_ = std::make_unique<Peer>(
        std::vector<std::string>{"ip", "netns", "exec", ns_, "dnsmasq", "-k", "--no-resolv",
                                 "--address=/wg.test/10.7.0.1", "--log-queries",
                                 "--log-facility=-", "--listen-address=10.7.0.1",
                                 "--bind-interfaces", "--port=53", "--user=root"},
        dir_ / "dnsmasq.log");
    {
      std::ofstream conf(dir_ / "nginx.conf");
      conf << "daemon off; master_process off; pid " << (dir_ / "nginx.pid").string()
           << "; error_log " << (dir_ / "error.log").string() << ";\n"
           << "events {}\nhttp { access_log off; server { listen 10.7.0.1:80; listen "
              "[fd07::1]:80; root "
           << (dir_ / "www").string() << "; } }\n";
    }
    nginx_ = std::make_unique<Peer>(
        std::vector<std::string>{"ip", "netns", "exec", ns_, "nginx", "-p", dir_.string(), "-c",
                                 (dir_ / "nginx.conf").string()},
        dir_ / "nginx.log");
    // nginx writes its pid file once it listens.
    if (!WaitFile(dir_ / "nginx.pid", std::chrono::seconds(10))) return "nginx did not start";
    return {};
  }

  // The UDP port of wireguard-go's socket on loopback.
  const std::string& Port() const { return port_; }
  const std::string& Namespace() const { return ns_; }
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Www() const { return dir_ / "www"; }
  std::string DnsmasqLog() const {
    std::ifstream f(dir_ / "dnsmasq.log");
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }

 private:
  std::string name_, ns_, port_;
  std::filesystem::path dir_;
  bool nsMade_ = false;
  std::unique_ptr<Peer> wg_, dns_, nginx_;
};

}  // namespace veyra::testing
