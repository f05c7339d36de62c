// The App's side of the engine link for end-to-end tests: the real veyraCore started with the
// path of a socket the test listens on (or a port), driven with the App's own records.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/bridge.h"
#include "app/model/vorne_config.h"

extern char** environ;

namespace veyra::e2e {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace model = veyra::app::model;

inline constexpr auto kWait = std::chrono::seconds(20);

// A child process in a group of its own with its output in a file; exits are awaited on a
// pidfd.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& out, const fs::path& err,
        std::vector<std::string> env = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    for (auto& e : env) envStore.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  pid_t Pid() const { return pid_; }
  // The exit status, or nullopt when it is still running after `wait`.
  std::optional<int> Wait(std::chrono::milliseconds wait = kWait) {
    if (status_) return status_;
    if (pid_ <= 0) return -1;
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

inline std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Sh {
  std::string out;
  int status = -1;
};
inline Sh Shell(const std::string& cmd) {
  Sh r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// One line from a socket, with a limit; nullopt at the end of the stream or the limit.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> Next(std::chrono::milliseconds wait = kWait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool Eof() const { return eof_; }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// The App's side: the socket server, the engine process and the calls.
// A TCP socket bound to 127.0.0.1 on a port the kernel picks, not yet listening; the port in
// `port`.
inline int LoopbackTcp(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

class App {
 public:
  // `tcp`: listen on 127.0.0.1 and pass the port instead of a path.
  explicit App(bool tcp = false, std::vector<std::string> prefix = {}) {
    static int seq = 0;
    dir_ = fs::temp_directory_path() /
           ("veyra-app-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    fs::create_directories(dir_ / "home" / "profiles");
    std::string arg;
    if (tcp) {
      std::uint16_t port = 0;
      listen_ = LoopbackTcp(port);
      arg = std::to_string(port);
    } else {
      listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      arg = (dir_ / "app.sock").string();
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", arg.c_str());
      ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // Another user may connect: the engine itself must refuse a foreign server.
      ::chmod(arg.c_str(), 0777);
      fs::permissions(dir_, fs::perms::all);
    }
    ::listen(listen_, 4);
    std::vector<std::string> argv = prefix;
    argv.push_back(VEYRA_CORE);
    argv.push_back(arg);
    core_.emplace(argv, dir_ / "out.log", dir_ / "err.log");
  }
  ~App() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
    core_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool Accept() {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0)
      return false;
    conn_ = ::accept(listen_, nullptr, nullptr);
    reader_.emplace(conn_);
    return conn_ >= 0;
  }
  void SendRaw(const std::string& bytes) {
    ASSERT_EQ(::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void Send(model::ActionMethod method, Json data, Json def, const std::string& id) {
    model::Action a;
    a.method = method;
    a.data = std::move(data);
    a.defaultValue = std::move(def);
    a.id = id;
    SendRaw(a.toJson().dump() + "\n");
  }
  // Sends the action and waits for its reply; pushes that come first are kept.
  Json Call(model::ActionMethod method, Json data, Json def = "") {
    std::string id = ToString(method) + "#" + std::to_string(++calls_);
    Send(method, std::move(data), std::move(def), id);
    while (auto line = reader_->Next()) {
      auto r = model::ActionResult::fromJson(Json::parse(*line));
      EXPECT_TRUE(r) << *line;
      if (!r) break;
      if (r->id.value_or("") == id) return r->data.Get();
      Keep(*r);
    }
    ADD_FAILURE() << "no reply to " << id;
    return nullptr;
  }
  // The next push of `type` whose payload passes `want`.
  template <class F>
  std::optional<Json> WaitPush(model::AppMessageType type, F want) {
    for (std::size_t i = 0;;) {
      if (i < pushes_.size()) {
        if (pushes_[i].type == type && want(pushes_[i].data.Get())) {
          Json d = pushes_[i].data.Get();
          pushes_.erase(pushes_.begin() + static_cast<long>(i));
          return d;
        }
        ++i;
        continue;
      }
      auto line = reader_->Next();
      if (!line) return std::nullopt;
      auto r = model::ActionResult::fromJson(Json::parse(*line));
      if (!r) return std::nullopt;
      Keep(*r);
    }
  }
  // Whether a push of `type` passing `want` arrived before the last reply.
  template <class F>
  bool SeenPush(model::AppMessageType type, F want) const {
    for (const auto& m : pushes_)
      if (m.type == type && want(m.data.Get())) return true;
    return false;
  }
  std::optional<Json> WaitLog(const std::string& payload) {
    return WaitPush(model::AppMessageType::log,
                    [&](const Json& d) { return d.value("Payload", "") == payload; });
  }

  void ClearPushes() { pushes_.clear(); }
  void CloseConn() {
    ::close(conn_);
    conn_ = -1;
  }
  // The connection, now the caller's to close.
  int TakeConn() { return std::exchange(conn_, -1); }
  LineReader& Reader() { return *reader_; }
  Child& Core() { return *core_; }
  fs::path Home() const { return dir_ / "home"; }
  std::string Err() const { return ReadFile(dir_ / "err.log"); }
  std::string Out() const { return ReadFile(dir_ / "out.log"); }
  void Profile(const std::string& id, const std::string& yaml) const {
    std::ofstream(Home() / "profiles" / (id + ".yaml")) << yaml;
  }

 private:
  void Keep(const model::ActionResult& r) {
    EXPECT_EQ(r.id.value_or("?"), "");
    EXPECT_EQ(r.method, model::ActionMethod::message);
    auto m = model::AppMessage::fromJson(Json::parse(r.data.Get().get<std::string>()));
    EXPECT_TRUE(m);
    if (m) pushes_.push_back(*m);
  }

  fs::path dir_;
  int listen_ = -1;
  int conn_ = -1;
  std::optional<Child> core_;
  std::optional<LineReader> reader_;
  std::vector<model::AppMessage> pushes_;
  int calls_ = 0;
};

// The App's default settings with the mixed port, as "updateConfig" carries them.
inline Json UpdateData(const std::string& profile, int mixedPort, const std::string& testUrl = "") {
  model::UpdateConfigParams p;
  p.params.testUrl = testUrl;
  p.profileId = profile;
  p.config = model::defaultVorneConfig();
  p.config.mixedPort = mixedPort;
  return Json(p.toJson().dump());
}

// The opening most tests share: the engine connected, its log pushed, initialised with its
// home, `profile` applied with the App's defaults and `mixed` as the mixed port, the listeners
// started; true once the mixed port listens.
inline bool StartOnMixed(App& app, const std::string& profile, int mixed) {
  if (!app.Accept()) {
    ADD_FAILURE() << "the engine did not connect: " << app.Err();
    return false;
  }
  using M = model::ActionMethod;
  EXPECT_EQ(app.Call(M::startLog, "", false), Json(true));
  EXPECT_EQ(app.Call(M::initVorne, app.Home().string(), false), Json(true));
  EXPECT_EQ(app.Call(M::updateConfig, UpdateData(profile, mixed)), Json(""));
  EXPECT_EQ(app.Call(M::startListener, "", false), Json(true));
  return app.WaitLog("Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(mixed))
      .has_value();
}

}  // namespace veyra::e2e
