#include "engine/transport/hysteria2/salamander.h"

#include <cstring>
#include <memory>

#include "engine/common/pool/allocator.h"
#include "engine/common/utils/uuid.h"

namespace veyra::transport::hysteria2 {

namespace {

void Xor(std::span<const std::byte> in, std::span<std::byte> out,
         const std::array<std::uint8_t, 32>& mask) {
  // Whole 32-byte blocks first: a fixed inner loop the compiler turns into vector XORs.
  const std::size_t n = in.size();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (std::size_t j = 0; j < 32; ++j) out[i + j] = in[i + j] ^ std::byte{mask[j]};
  // i is a multiple of 32 here, so the mask restarts at j = 0: 1500 bytes leave 1500 - 46 * 32 =
  // 28 for this loop.
  for (std::size_t j = 0; i < n; ++i, ++j) out[i] = in[i] ^ std::byte{mask[j]};
}

}  // namespace

Salamander::Salamander(std::string_view password) {
  // The digest length is part of BLAKE2b's parameters, so 32 here has to match the size of h in
  // Mask.
  crypto_generichash_blake2b_init(&keyed_, nullptr, 0, 32);
  crypto_generichash_blake2b_update(
      &keyed_, reinterpret_cast<const unsigned char*>(password.data()), password.size());
}

std::array<std::uint8_t, 32> Salamander::Mask(
    std::span<const std::uint8_t, kSalamanderSaltLen> salt) const {
  // Finalizing spoils a state, so each salt works on a copy and keyed_ stays ready for the next.
  crypto_generichash_blake2b_state st = keyed_;
  crypto_generichash_blake2b_update(&st, salt.data(), salt.size());
  std::array<std::uint8_t, 32> h;
  crypto_generichash_blake2b_final(&st, h.data(), h.size());
  return h;
}

void Salamander::Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  std::array<std::uint8_t, kSalamanderSaltLen> salt;
  utils::FastRandom(salt.data(), salt.size());
  std::memcpy(out.data(), salt.data(), salt.size());
  Xor(in, out.subspan(kSalamanderSaltLen), Mask(salt));
}

bool Salamander::Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  if (in.size() < kSalamanderSaltLen) return false;
  std::array<std::uint8_t, kSalamanderSaltLen> salt;
  std::memcpy(salt.data(), in.data(), salt.size());
  Xor(in.subspan(kSalamanderSaltLen), out, Mask(salt));
  return true;
}

constant::Task<Result<std::pair<std::size_t, constant::Addr>>> SalamanderPacketConn::ReadFrom(
    std::span<std::byte> buf) {
  for (;;) {
    auto r = co_await up_->WaitReadFrom();
    if (!r) co_return Unexpected(r.error());
    auto d = r->data;
    std::size_t n = 0;
    const bool ok = d.size() >= kSalamanderSaltLen;
    if (ok) {
      // A packet longer than `buf` is cut to its size, as a plain read would.
      n = std::min(d.size() - kSalamanderSaltLen, buf.size());
      s_.Deobfuscate(d.first(n + kSalamanderSaltLen), buf.first(n));
    }
    // d points into the upstream buffer, so the release waits until the bytes are unmasked into
    // buf.
    if (r->release) r->release();
    if (ok) co_return std::pair<std::size_t, constant::Addr>{n, r->from};
  }
}

constant::Task<Result<constant::WaitReadResult>> SalamanderPacketConn::WaitReadFrom() {
  for (;;) {
    auto r = co_await up_->WaitReadFrom();
    if (!r) co_return Unexpected(r.error());
    auto d = r->data;
    if (d.size() < kSalamanderSaltLen) {
      if (r->release) r->release();
      continue;
    }
    auto out = std::make_shared<pool::Bytes>(
        pool::Get(static_cast<std::int64_t>(d.size() - kSalamanderSaltLen)));
    s_.Deobfuscate(d, out->Span());
    if (r->release) r->release();
    constant::WaitReadResult w;
    w.data = out->Span();
    w.from = r->from;
    // The closure shares ownership of the buffer, which keeps w.data valid after this coroutine
    // ends, until release is called.
    w.release = [out]() mutable { out.reset(); };
    co_return w;
  }
}

constant::Task<Result<std::size_t>> SalamanderPacketConn::WriteTo(std::span<const std::byte> data,
                                                                  const constant::Addr& to) {
  auto out = pool::Get(static_cast<std::int64_t>(data.size() + kSalamanderSaltLen));
  s_.Obfuscate(data, out.Span());
  auto r = co_await up_->WriteTo(out.Span(), to);
  if (!r) co_return Unexpected(r.error());
  // The caller gets its own byte count, without the eight salt bytes.
  co_return data.size();
}

}  // namespace veyra::transport::hysteria2
