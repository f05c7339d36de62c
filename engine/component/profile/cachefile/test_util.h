// Test helpers: a temporary directory and a capture of published log lines.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/log/log.h"

namespace veyra::component::profile::cachefile::testutil {

// Owns a directory with a unique name and deletes it with its contents at the end of its life.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, hence a modifiable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "veyra-cache-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on a file system error, which matters in a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sees events published after its construction. Drained events are kept, so asking for one level
// does not lose the others.
class LogCapture {
 public:
  LogCapture() : sub_(log::Subscribe()) {}
  ~LogCapture() { log::UnSubscribe(sub_); }
  // Lines of that level published so far.
  std::vector<std::string> Lines(log::LogLevel level) {
    while (auto e = sub_->TryReceive()) events_.push_back(*e);
    std::vector<std::string> out;
    for (auto& e : events_)
      if (e.LogLevel == level) out.push_back(e.Payload);
    return out;
  }

 private:
  log::Subscription sub_;
  std::vector<log::Event> events_;
};

}  // namespace veyra::component::profile::cachefile::testutil
