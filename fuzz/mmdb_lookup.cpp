// Lookups on a hostile database file: opened from an in-memory file, then asked for a few
// addresses of both families as a country database (whatever its type says) and as an ASN one.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "engine/component/mmdb/mmdb.h"

using namespace veyra::component::mmdb;

// libmaxminddb 1.7.1 leaks a few KiB inside MMDB_open on some malformed metadata (the bare
// library does it too); a database is opened once per reload, so it is not ours to chase here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmaxminddb.so"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("mmdb", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  auto db = Open("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);  // the mapping stays
  if (!db) return 0;
  IPReader ip(*db);
  ASNReader asn(*db);
  const std::uint8_t v4[][4] = {{1, 0, 0, 1}, {1, 1, 1, 1}, {8, 8, 8, 8}, {255, 255, 255, 255}};
  for (const auto& a : v4) {
    ip.LookupCode(a);
    asn.LookupASN(a);
  }
  std::uint8_t v6[16] = {0x20, 0x01};
  ip.LookupCode(v6);
  asn.LookupASN(v6);
  return 0;
}
