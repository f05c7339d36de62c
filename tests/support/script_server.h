// A Python test server run by Debian's /usr/bin/python3 that reports on standard output, a line
// per event; "listening PORT" gives its port. The lines are collected as they come.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace veyra::testing {

class ScriptServer {
 public:
  // Runs `/usr/bin/python3 script args...`.
  ScriptServer(const std::string& script, std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> all = {"/usr/bin/python3", script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, "/usr/bin/python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    reader_ = std::thread([this, fd = out[0]] {
      FILE* f = fdopen(fd, "r");
      char line[512];
      while (fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        std::lock_guard lock(mu_);
        if (l.rfind("listening ", 0) == 0) port_ = std::uint16_t(std::stoi(l.substr(10)));
        lines_.push_back(std::move(l));
        cv_.notify_all();
      }
      fclose(f);
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~ScriptServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // The port once it listens; 0 when it did not start.
  std::uint16_t Port() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return port_ != 0 || ended_; });
    return port_;
  }
  // Waits (bounded) for the line `l`; true when it came.
  bool WaitLine(const std::string& l) {
    std::unique_lock lock(mu_);
    auto has = [&] { return std::find(lines_.begin(), lines_.end(), l) != lines_.end(); };
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return has() || ended_; });
    return has();
  }
  // The lines starting with `prefix` (the prefix cut), once `n` have come or the wait ends
  // (bounded: they arrive through a pipe).
  std::vector<std::string> WaitLines(const std::string& prefix, std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10),
                 [&] { return ended_ || CountLocked(prefix) >= n; });
    std::vector<std::string> out;
    for (auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }
  std::size_t Count(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return CountLocked(prefix);
  }
  // Every line so far, for failure messages.
  std::string Lines() {
    std::lock_guard lock(mu_);
    std::string out;
    for (auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::size_t CountLocked(const std::string& prefix) const {
    return std::size_t(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.rfind(prefix, 0) == 0;
    }));
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::uint16_t port_ = 0;
  bool ended_ = false;
};

}  // namespace veyra::testing
