// What the geo tests share: a home folder of their own, a recorder of log events and the Perl
// MaxMind DB writer.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/constant/path.h"
#include "engine/log/log.h"
#include "tests/support/nginx.h"

namespace veyra::testing {

inline void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A fresh home folder for the engine's files; the previous home comes back afterwards.
class TempHome {
 public:
  TempHome() : old_(constant::HomeDir()) {
    static int seq = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("veyra-geo-" + std::to_string(getpid()) + "-" + std::to_string(seq++));
    std::filesystem::create_directories(dir_);
    constant::SetHomeDir(dir_.string());
    constant::ResetGeoFileNames();
  }
  ~TempHome() {
    constant::SetHomeDir(old_);
    constant::ResetGeoFileNames();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  std::string old_;
  std::filesystem::path dir_;
};

// The log events since it was made.
class LogRecorder {
 public:
  LogRecorder() : sub_(log::Subscribe()) {}
  ~LogRecorder() { log::UnSubscribe(sub_); }
  std::vector<log::Event> Events() {
    while (auto e = sub_->TryReceive()) events_.push_back(std::move(*e));
    return events_;
  }
  bool Has(log::LogLevel level, const std::string& text) {
    for (const auto& e : Events())
      if (e.LogLevel == level && e.Payload == text) return true;
    return false;
  }
  bool HasPrefix(log::LogLevel level, const std::string& text) {
    for (const auto& e : Events())
      if (e.LogLevel == level && e.Payload.starts_with(text)) return true;
    return false;
  }
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& e : Events()) n += e.Payload.starts_with(prefix);
    return n;
  }

 private:
  log::Subscription sub_;
  std::vector<log::Event> events_;
};

#ifdef VEYRA_SOURCE_DIR
// Runs the Perl writer; false when it cannot (the caller skips, or fails under CI).
inline bool PerlMmdb(const std::string& type, const std::string& out, const std::string& kind,
                     const std::vector<std::string>& nets) {
  std::string script = std::string(VEYRA_SOURCE_DIR) + "/tests/support/mmdb_writer.pl";
  std::string cmd = "/usr/bin/perl '" + script + "' '" + type + "' '" + out + "' " + kind;
  for (const auto& n : nets) cmd += " '" + n + "'";
  cmd += " 2>/dev/null";
  return std::system(cmd.c_str()) == 0 && std::filesystem::exists(out);
}
#endif

// How often `needle` occurs in `text`.
inline int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size())
    ++n;
  return n;
}

}  // namespace veyra::testing
