// The decoders of the auth_aes128 and auth_chain ShadowsocksR protocols against a hostile
// server. The harness seals what the input describes with the right HMACs under a fixed key, so
// the parsing behind them is reached. Input: a mode byte (low 2 bits: auth_aes128_md5,
// auth_aes128_sha1, auth_chain_a, auth_chain_b; bit 2: datagrams), then records of
// [length u16 LE][flags][bytes]. Streams: auth_aes128 takes the length as the frame length,
// auth_chain as the data length (its padding follows the protocol's rule); the flags byte's low
// bit spoils the checksum and the bytes fill the frame (zeros after them). Datagrams: the bytes
// are one datagram, sealed unless the flag is set.
#include <cstdlib>
#include <cstring>

#include "engine/common/pool/buffer.h"
#include "engine/transport/ssr/protocol/auth_aes128.h"
#include "engine/transport/ssr/protocol/auth_chain.h"
#include "engine/transport/ssr/tools/tools.h"

using namespace veyra::transport::ssr;
using namespace veyra::transport::ssr::protocol;
using Buf = std::vector<std::byte>;

namespace {

const char* const kNames[] = {"auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a",
                              "auth_chain_b"};

Buf Key() { return Buf(16, std::byte{0x42}); }

Buf FrameKey(std::uint32_t n) {
  Buf k = Key();
  tools::PutLE32(k, n);
  return k;
}

struct Record {
  std::uint16_t len;
  bool spoil;
  std::span<const std::byte> bytes;
};

std::vector<Record> Records(const std::uint8_t* data, std::size_t size) {
  std::vector<Record> out;
  for (std::size_t at = 0; at + 3 <= size && out.size() < 64;) {
    Record r{std::uint16_t(data[at] | data[at + 1] << 8), (data[at + 2] & 1) != 0, {}};
    at += 3;
    std::size_t n = std::min<std::size_t>(r.len, size - at);
    r.bytes = std::span(reinterpret_cast<const std::byte*>(data) + at, n);
    at += n;
    out.push_back(r);
  }
  return out;
}

void Fill(Buf& f, std::size_t n, std::span<const std::byte> from) {
  const std::size_t at = f.size();
  f.resize(at + n);
  std::memcpy(f.data() + at, from.data(), std::min(n, from.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int which = data[0] & 3;
  const bool packets = (data[0] & 4) != 0;
  Base base;
  base.Key = Key();
  auto picked = PickProtocol(kNames[which], base);
  if (!picked) std::abort();
  const bool chain = which >= 2;
  const Buf iv(16, std::byte{7});
  std::unique_ptr<Protocol> conn;
  const AuthChain* rules = nullptr;
  if (chain) {
    auto c = std::dynamic_pointer_cast<const AuthChain>(*picked)->NewConnection(iv);
    rules = c.get();
    conn = std::move(c);
  } else {
    conn = std::dynamic_pointer_cast<const AuthAES128>(*picked)->NewConnection(iv);
  }
  veyra::pool::Buffer first;
  const Buf addr = {std::byte{1}, std::byte{127}, std::byte{0}, std::byte{0},
                    std::byte{1}, std::byte{0},   std::byte{80}};
  if (!conn->Encode(first, addr)) std::abort();
  auto records = Records(data + 1, size - 1);

  if (packets) {
    for (const auto& r : records) {
      Buf p(r.bytes.begin(), r.bytes.end());
      if (!r.spoil) {
        if (chain && !p.empty()) {
          p.back() = tools::HmacMD5(Key(), std::span(p).first(p.size() - 1))[0];
        } else if (!chain) {
          auto m = which == 0 ? tools::HmacMD5(Key(), p) : tools::HmacSHA1(Key(), p);
          p.insert(p.end(), m.begin(), m.begin() + 4);
        }
      }
      const std::size_t n = p.size();
      auto got = conn->DecodePacket(p);
      if (got && (got->data() < p.data() || got->size() > n)) std::abort();
    }
    return 0;
  }

  // The stream the server sends, sealed frame by frame.
  Buf wire;
  AuthChain::Hash serverHash{};
  if (chain) {
    auto h = tools::HmacMD5(Key(), first.Bytes().subspan(12, 20));
    std::memcpy(serverHash.data(), h.data(), 16);
  }
  std::uint32_t id = 1;
  for (const auto& r : records) {
    Buf f;
    if (chain) {
      const std::size_t d = r.len;
      tools::XorShift128Plus g;
      const std::size_t pad = rules->RandLength(d, serverHash, g);
      if (d + pad >= 4096) {
        tools::PutLE16(f, std::uint16_t(d ^ tools::LE16(&serverHash[14])));
        Fill(f, 8, r.bytes);
        wire.insert(wire.end(), f.begin(), f.end());
        break;
      }
      tools::PutLE16(f, std::uint16_t(d ^ tools::LE16(&serverHash[14])));
      Fill(f, d + pad, r.bytes);
      auto h = tools::HmacMD5(FrameKey(id), f);
      if (r.spoil) h[0] ^= std::byte{1};
      std::memcpy(serverHash.data(), h.data(), 16);
      f.insert(f.end(), h.begin(), h.begin() + 2);
    } else {
      auto hmac = which == 0 ? &tools::HmacMD5 : &tools::HmacSHA1;
      const std::size_t len = r.len;
      tools::PutLE16(f, r.len);
      auto m = hmac(FrameKey(id), f);
      f.insert(f.end(), m.begin(), m.begin() + 2);
      if (len < 8 || len > 8191) {
        Fill(f, 4, r.bytes);
        wire.insert(wire.end(), f.begin(), f.end());
        break;
      }
      Fill(f, len - 8, r.bytes);
      m = hmac(FrameKey(id), f);
      if (r.spoil) m[0] ^= std::byte{1};
      f.insert(f.end(), m.begin(), m.begin() + 4);
    }
    ++id;
    wire.insert(wire.end(), f.begin(), f.end());
  }
  // Fed in pieces of varying size.
  veyra::pool::Buffer dst, src;
  std::size_t at = 0, step = 1;
  while (at < wire.size()) {
    const std::size_t n = std::min(step, wire.size() - at);
    src.Write(std::span(wire).subspan(at, n));
    at += n;
    step = step * 3 + 1;
    if (!conn->Decode(dst, src)) src.Reset();
    if (dst.Len() > wire.size()) std::abort();
  }
  return 0;
}
