// An OpenSSH server on a free 127.0.0.1 port, from a config, host key and account this fixture
// writes (root: /run/sshd and the password account are made here, as in CI).
#pragma once

#include <pwd.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "tests/support/echo.h"
#include "tests/support/peer.h"

namespace veyra::testing {

struct Sshd {
  static constexpr const char* kUser = "veyrassh";
  static constexpr const char* kPassword = "veyra-ssh-pw";
  std::filesystem::path dir;
  std::uint16_t port = 0;
  std::unique_ptr<Peer> peer;
  std::string why;  // set when it could not start

  static std::string Read(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

  // `authorized` goes to the account's authorized_keys.
  explicit Sshd(const std::string& authorized = "") {
    if (!std::filesystem::exists("/usr/sbin/sshd") ||
        !std::filesystem::exists("/usr/bin/ssh-keygen")) {
      why = "openssh-server is not installed";
      return;
    }
    if (geteuid() != 0) {
      why = "sshd needs root for its account";
      return;
    }
    char tmpl[] = "/tmp/veyra-sshd-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories("/run/sshd");
    if (getpwnam(kUser) == nullptr)
      Run(std::string("useradd -m -s /bin/sh ") + kUser + " >/dev/null 2>&1");
    Run(std::string("echo '") + kUser + ":" + kPassword + "' | chpasswd");
    if (Run("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "host").string()) != 0) {
      why = "ssh-keygen failed";
      return;
    }
    std::ofstream(dir / "authorized_keys") << authorized;
    // sshd reads the keys as the account.
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    std::filesystem::permissions(dir / "authorized_keys", std::filesystem::perms(0644));
    int fd = Bound(SOCK_STREAM);
    port = BoundPort(fd);
    close(fd);
    std::ofstream(dir / "sshd_config")
        << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (dir / "host").string()
        << "\nUsePAM no\nPasswordAuthentication yes\nPubkeyAuthentication yes\n"
        << "AuthorizedKeysFile " << (dir / "authorized_keys").string()
        << "\nStrictModes no\nAllowTcpForwarding yes\nPidFile " << (dir / "pid").string()
        << "\nKbdInteractiveAuthentication no\nMaxSessions 100\nMaxStartups 100\n";
    peer = std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f",
                                                           (dir / "sshd_config").string()},
                                  dir / "log");
    if (!peer->WaitListening(port)) why = "sshd did not start: " + peer->Log();
  }
  ~Sshd() {
    if (std::getenv("VEYRA_SSHD_LOG")) std::cerr << (peer ? peer->Log() : "");
    peer.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // The host key's authorized-keys line.
  std::string HostKeyLine() const { return Read(dir / "host.pub"); }
};

// A user key made by ssh-keygen in `dir` (PEM form when `pem`), and its public line; empty
// texts when ssh-keygen fails.
struct Keys {
  std::string priv, pub;
};
inline Keys MakeKey(const std::filesystem::path& dir, const std::string& type,
                    const std::string& pass, bool pem) {
  auto f = dir / ("id_" + type + (pem ? "_pem" : ""));
  std::string cmd = "ssh-keygen -q -t " + type + " -N '" + pass + "' " + (pem ? "-m PEM " : "") +
                    "-f " + f.string();
  if (std::system(cmd.c_str()) != 0) return {};
  return {Sshd::Read(f), Sshd::Read(f.string() + ".pub")};
}

}  // namespace veyra::testing
