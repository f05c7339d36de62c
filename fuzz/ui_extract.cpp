// Archive bytes unpacked by the web UI updater into a folder deep inside a sandbox: whatever the
// archive says, nothing may appear outside the destination and no link or device is made. The
// first byte picks the archive kind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "engine/component/updater/updater.h"

namespace fs = std::filesystem;
using namespace veyra;

namespace {

// The names directly inside `dir`.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const fs::path root =
      fs::temp_directory_path() / ("veyra-fuzz-extract-" + std::to_string(getpid()));
  const fs::path outer = root / "a", inner = outer / "b", dest = inner / "out";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(dest);
  const std::string archive = (outer / (data[0] & 1 ? "in.zip" : "in.tgz")).string();
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));

  auto got = component::updater::extract(archive, dest.string());
  if (got && !(got->starts_with(dest.string() + "/"))) std::abort();
  if (Names(root) != std::set<std::string>{"a"}) std::abort();
  if (Names(outer) != std::set<std::string>{"b", fs::path(archive).filename().string()})
    std::abort();
  if (Names(inner) != std::set<std::string>{"out"}) std::abort();
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator();
       ++it) {
    auto st = it->symlink_status();
    if (!fs::is_regular_file(st) && !fs::is_directory(st)) std::abort();
    if ((static_cast<unsigned>(st.permissions()) & ~0777u) != 0) std::abort();
  }
  fs::remove_all(root, ec);
  return 0;
}
