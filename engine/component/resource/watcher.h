// Reports changes of one file: its creation, a write, or a rename onto it, once no further
// change of it has come for the settling wait. The folder is watched (inotify), so a file that
// is replaced by a rename is still followed. Removals are not reported.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/common/errors/error.h"

namespace veyra::component::resource {

class FileWatcher {
 public:
  struct State;
  static constexpr std::chrono::milliseconds kSettle{100};

  // `onChange` runs on the watcher's own strand and must not block.
  static Result<std::shared_ptr<FileWatcher>> Start(const std::string& path,
                                                    std::function<void()> onChange,
                                                    std::chrono::milliseconds settle = kSettle);
  explicit FileWatcher(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~FileWatcher();
  // Stops reporting; idempotent.
  void Close();

 private:
  std::shared_ptr<State> s_;
};

}  // namespace veyra::component::resource
