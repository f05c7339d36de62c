// The SIP004 chunk reader over every AEAD method (ss_aead_reader goes deep into one). The first
// byte picks the method, the second the mode: raw bytes from outside as the wire, or the rest
// of the input sealed by the writer and then (optionally) one byte of the wire flipped at a
// position the input picks. The reader may only ever hand out a prefix of what was sealed, and
// all of it when nothing was changed.
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/aead_extra.h"
#include "engine/transport/shadowsocks/shadowaead/stream.h"
#include "engine/transport/socks5/test_stream.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;
using namespace veyra::transport::shadowsocks;

namespace {

struct Method {
  std::size_t keyLen;
  crypto::AeadMaker make;
};
const Method kMethods[] = {
    {16, &crypto::NewAESGCM},
    {24, &crypto::NewAESGCM},
    {32, &crypto::NewAESGCM},
    {32, &crypto::NewChacha20Poly1305},
    {32, &crypto::NewXChacha20Poly1305},
    {32, &crypto::NewChacha8Poly1305},
    {32, &crypto::NewXChacha8Poly1305},
    {16, &crypto::NewAESCCM},
    {24, &crypto::NewAESCCM},
    {32, &crypto::NewAESCCM},
    {16, &crypto::NewAESGCMSIV},
    {32, &crypto::NewAESGCMSIV},
    {16, &crypto::NewAEGIS128L},
    {32, &crypto::NewAEGIS256},
    {48, &crypto::NewAEZ},
    {32, &crypto::NewDeoxysII256},
    {16, &crypto::NewRabbitPoly1305},
    {16, &crypto::NewLEAGCM},
    {24, &crypto::NewLEAGCM},
    {32, &crypto::NewLEAGCM},
};

using Bytes = std::vector<std::byte>;

constant::Task<Bytes> ReadAll(constant::Stream* s, bool* sawEOF) {
  Bytes out;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) {
      *sawEOF = n.error().Is(ErrEOF());
      co_return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
}

constant::Task<bool> WriteAll(constant::Stream* s, std::span<const std::byte> data) {
  auto r = co_await s->Write(data);
  co_return bool(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const Method& m = kMethods[data[0] % std::size(kMethods)];
  unsigned mode = data[1];
  std::size_t at = std::size_t(data[2]) | std::size_t(data[3]) << 8;
  std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data) + 4, size - 4);
  Bytes key(m.keyLen, std::byte{0x42});
  auto cipher = std::make_shared<shadowaead::MetaCipher>(key, m.make);

  Bytes wire;
  if (mode & 1) {
    if (rest.empty()) return 0;
    auto rec = std::make_unique<transport::testing::ScriptStream>(Bytes{});
    auto* recp = rec.get();
    auto w = shadowaead::NewConn(std::move(rec), cipher);
    if (!RunFuzzTask(WriteAll(w.get(), rest))) std::abort();
    wire = recp->written;
    if ((mode & 2) && !wire.empty()) wire[at % wire.size()] ^= std::byte(mode | 1);
  } else {
    wire.assign(rest.begin(), rest.end());
  }
  auto r = shadowaead::NewConn(
      std::make_unique<transport::testing::ScriptStream>(wire, 1 + at % 5000), cipher);
  bool eof = false;
  Bytes got = RunFuzzTask(ReadAll(r.get(), &eof));
  if (mode & 1) {
    if (got.size() > rest.size() || !std::equal(got.begin(), got.end(), rest.begin())) std::abort();
    if (!(mode & 2) && (got.size() != rest.size() || !eof)) std::abort();
  }
  return 0;
}
