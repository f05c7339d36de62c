// The REALITY server's first look at a client: scanning records for a ClientHello, parsing it,
// and opening a protected record under a fixed key.
#include <cstdint>
#include <vector>

#include "engine/common/tls13/hello.h"
#include "engine/common/tls13/tls13.h"

using namespace veyra;
using namespace veyra::tls13;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tls13::ByteView in(data, size);
  auto scan = ScanClientHello(in);
  if (scan.status == HelloScan::kComplete) {
    // The scan cannot have used more bytes than it was given.
    if (scan.used > size) __builtin_trap();
    auto ch = ParseClientHello(std::move(scan.message));
    if (ch) {
      // Adding up the sizes walks the parsed fields and key shares, so a sanitizer can notice a
      // broken one; the total itself is not needed.
      std::size_t sum = ch->serverName.size() + ch->cipherSuites.size();
      for (const auto& [group, key] : ch->keyShares) sum += group + key.size();
      if (ch->random.size() != 32) __builtin_trap();
      (void)sum;
    }
  }
  (void)ParseClientHello(tls13::Bytes(data, data + size));

  // Built on the first input and kept for the whole process, so all inputs go through the same
  // cipher object.
  static tls13::RecordCipher* cipher = [] {
    auto* c = new tls13::RecordCipher;
    c->SetSecret(*tls13::SuiteByID(tls13::kAes128GcmSha256), tls13::Bytes(32, 7));
    return c;
  }();
  // first() needs a full record header to be there. The body is a separate writable copy, as the
  // input is const.
  if (size >= tls13::kRecordHeader) {
    std::vector<std::uint8_t> body(data + tls13::kRecordHeader, data + size);
    auto r = cipher->Open(in.first(tls13::kRecordHeader), body);
    if (r && r->second > body.size()) __builtin_trap();
  }
  return 0;
}
