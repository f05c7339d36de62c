// Both geo list loaders on hostile file bytes: the memory-conservative scan by path (an
// in-memory file), the standard decode by bytes, for a site list and a country list each.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "engine/component/geodata/loader.h"

using namespace veyra::component::geodata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int fd = ::memfd_create("geodata", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (const char* name : {"memconservative", "standard"}) {
    auto loader = GetGeoDataLoader(name);
    if (!loader) continue;
    (*loader)->LoadSiteByPath(path, "cn");
    (*loader)->LoadIPByPath(path, "CN");
    (*loader)->LoadSiteByBytes(bytes, "cn");
    (*loader)->LoadIPByBytes(bytes, "cn");
  }
  ::close(fd);
  return 0;
}
