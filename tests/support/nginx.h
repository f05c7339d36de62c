// Debian's nginx as a test peer: a folder of its own, a configuration the test gives, an
// openssl self-signed pair (for "localhost", 127.0.0.1 and 127.0.0.2 unless told otherwise), and
// a process group that goes with the fixture.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/ci.h"

extern char** environ;

namespace veyra::testing {

// A port the kernel just handed out on `ip` (free again once this returns).
inline std::uint16_t FreePort(const char* ip = "127.0.0.1") {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

inline bool Accepts(const std::string& ip, std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class Nginx {
 public:
  Nginx() {
    static std::atomic<int> seq{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("veyra-nginx-" + std::to_string(getpid()) + "-" + std::to_string(seq++));
    std::filesystem::create_directories(dir_ / "www");
  }
  ~Nginx() { Stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::string CertFile() const { return (dir_ / "cert.pem").string(); }
  std::string KeyFile() const { return (dir_ / "key.pem").string(); }
  std::string CertPEM() const { return Read(CertFile()); }
  // A file under the folder ("access.log", a page under "www/").
  std::string Read(const std::string& name) const {
    std::ifstream f(dir_ / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  // Runs a master process with workers (before Start): needed where a test reloads the
  // configuration with SIGHUP to the pid in "nginx.pid", which a lone process does not survive.
  void UseMasterProcess() { master_ = true; }

  // `http` is the inside of the http block (temp paths are set already; "$DIR" stands for the
  // folder); `listens` are the ip:port pairs to wait for. `why` tells a failure. `names` are the
  // certificate's subject alternative names.
  bool Start(std::string http, const std::vector<std::pair<std::string, std::uint16_t>>& listens,
             std::string& why,
             const std::string& names = "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2") {
    std::string d = dir_.string();
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=" +
        names +
        " "
        "-keyout " +
        KeyFile() + " -out " + CertFile() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why = "openssl cannot make a pair";
      return false;
    }
    for (std::size_t at; (at = http.find("$DIR")) != std::string::npos;) http.replace(at, 4, d);
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off; master_process " << (master_ ? "on" : "off") << "; pid " << d
        << "/nginx.pid;\n"
        << "error_log " << d << "/error.log;\nevents {}\nhttp {\n"
        << " client_body_temp_path " << d << "/cb; proxy_temp_path " << d << "/px;\n"
        << " fastcgi_temp_path " << d << "/fc; uwsgi_temp_path " << d << "/uw;\n"
        << " scgi_temp_path " << d << "/sc;\n"
        << http << "\n}\n";
    std::string conf = (dir_ / "nginx.conf").string();
    std::string path = std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    std::vector<std::string> argv = {path, "-p", d, "-c", conf};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, path.c_str(), &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (pid_ <= 0) {
      why = "nginx not found";
      return false;
    }
    // Another process cannot be awaited: poll its ports briefly.
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        why = "nginx exited: " + Read("error.log");
        return false;
      }
      bool all = true;
      for (const auto& [ip, port] : listens) all = all && Accepts(ip, port);
      if (all) return true;
    }
    why = "nginx did not listen: " + Read("error.log");
    return false;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool master_ = false;
};

}  // namespace veyra::testing
