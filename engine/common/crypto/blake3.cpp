/*
 * Hashes input as a binary tree of 1024-byte chunks. Update collects bytes in a 64-byte buffer,
 * compresses full blocks into the current chunk's chaining value, and merges finished chunks into
 * a stack of subtree values. Finalize folds that stack around the open chunk and compresses the
 * resulting root node with a rising counter until the output is full. The keyed and key-derivation
 * modes take the same path and differ only in the starting key words and the mode flag that goes
 * into each compression.
 */
#include "engine/common/crypto/blake3.h"

#include <algorithm>
#include <cstring>

namespace veyra::crypto {

namespace {

constexpr std::array<std::uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr int kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kKeyedHash = 16,
                        kDeriveKeyContext = 32, kDeriveKeyMaterial = 64;
constexpr std::size_t kChunkLen = 1024;

inline std::uint32_t Rotr(std::uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

inline void G(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

std::array<std::uint32_t, 16> Compress(const std::array<std::uint32_t, 8>& cv,
                                       const std::array<std::uint32_t, 16>& block,
                                       std::uint64_t counter, std::uint32_t blockLen,
                                       std::uint32_t flags) {
  std::uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                         cv[4],  cv[5],  cv[6],  cv[7],
                         kIV[0], kIV[1], kIV[2], kIV[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         blockLen,
                         flags};
  std::uint32_t m[16];
  std::memcpy(m, block.data(), sizeof m);
  for (int r = 0; r < 7; ++r) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    // The message words are reordered between rounds only; after the seventh round no round is
    // left to read them.
    if (r < 6) {
      std::uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  // The low eight words are the chaining value. The high eight, mixed with the input chaining
  // value, are used only for root output.
  std::array<std::uint32_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

// Reads little-endian words from at most 64 bytes. The rest of the block stays zero, and the
// separate block length keeps a padded block distinct from one that really ends in zeros.
std::array<std::uint32_t, 16> Words(const std::byte* p, std::size_t len) {
  std::array<std::byte, 64> b{};
  std::memcpy(b.data(), p, len);
  std::array<std::uint32_t, 16> w{};
  for (int i = 0; i < 16; ++i)
    w[i] = std::uint32_t(b[4 * i]) | std::uint32_t(b[4 * i + 1]) << 8 |
           std::uint32_t(b[4 * i + 2]) << 16 | std::uint32_t(b[4 * i + 3]) << 24;
  return w;
}

std::array<std::uint32_t, 8> KeyWords(std::span<const std::byte, 32> key) {
  auto w = Words(key.data(), 32);
  std::array<std::uint32_t, 8> k{};
  std::copy_n(w.begin(), 8, k.begin());
  return k;
}

}  // namespace

std::array<std::uint32_t, 8> Blake3::Output::ChainingValue() const {
  auto w = Compress(cv, block, counter, blockLen, flags);
  std::array<std::uint32_t, 8> out{};
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

Blake3::Blake3() : Blake3(kIV, 0) {}

Blake3::Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags)
    : key_(key), flags_(flags), cv_(key) {}

Blake3 Blake3::Keyed(std::span<const std::byte, 32> key) { return Blake3(KeyWords(key), kKeyedHash); }

// Two passes: the context is hashed under its own flag, and the 32-byte result becomes the key for
// hashing the material.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 c(kIV, kDeriveKeyContext);
  c.Update({reinterpret_cast<const std::byte*>(context.data()), context.size()});
  std::array<std::byte, 32> ck{};
  c.Finalize(ck);
  return Blake3(KeyWords(ck), kDeriveKeyMaterial);
}

void Blake3::ResetChunk(std::uint64_t counter) {
  cv_ = key_;
  chunkCounter_ = counter;
  bufLen_ = 0;
  blocksCompressed_ = 0;
}

// Returns the chunk's last block not yet compressed, because Finalize may still have to add kRoot
// to it. A chunk of 64 bytes or less carries both the start and the end flag.
Blake3::Output Blake3::ChunkOutput() const {
  return Output{cv_, Words(buf_.data(), bufLen_), chunkCounter_,
                static_cast<std::uint32_t>(bufLen_),
                flags_ | (blocksCompressed_ == 0 ? kChunkStart : 0) | kChunkEnd};
}

void Blake3::Update(std::span<const std::byte> in) {
  while (!in.empty()) {
    // A full chunk is closed only when more input arrives, since until then it could be the last
    // one and so the root.
    if (blocksCompressed_ * 64 + bufLen_ == kChunkLen) {
      auto chunkCv = ChunkOutput().ChainingValue();
      // The trailing zero bits of the chunk count tell how many subtrees are complete. After chunk
      // 4 (binary 100) two merges run: chunk 3 with 4, then the pair 1-2 with the pair 3-4, which
      // leaves one stack entry.
      std::uint64_t total = chunkCounter_ + 1;
      while ((total & 1) == 0) {
        std::array<std::uint32_t, 16> block{};
        std::copy_n(stack_[--stackLen_].begin(), 8, block.begin());
        std::copy_n(chunkCv.begin(), 8, block.begin() + 8);
        chunkCv = Output{key_, block, 0, 64, flags_ | kParent}.ChainingValue();
        total >>= 1;
      }
      stack_[stackLen_++] = chunkCv;
      ResetChunk(chunkCounter_ + 1);
    }
    // A full block is compressed only once more input follows it (the last one ends the chunk).
    if (bufLen_ == 64) {
      cv_ = Output{cv_, Words(buf_.data(), 64), chunkCounter_, 64,
                   flags_ | (blocksCompressed_ == 0 ? kChunkStart : 0)}
                .ChainingValue();
      ++blocksCompressed_;
      bufLen_ = 0;
    }
    std::size_t take = std::min(64 - bufLen_, in.size());
    std::memcpy(buf_.data() + bufLen_, in.data(), take);
    bufLen_ += take;
    in = in.subspan(take);
  }
}

void Blake3::Finalize(std::span<std::byte> out) const {
  Output o = ChunkOutput();
  // The stack top is the nearest left neighbour, so each step puts the stacked value on the left
  // and the node so far on the right. With an empty stack the chunk itself is the root.
  for (std::size_t i = stackLen_; i > 0; --i) {
    std::array<std::uint32_t, 16> block{};
    std::copy_n(stack_[i - 1].begin(), 8, block.begin());
    auto cv = o.ChainingValue();
    std::copy_n(cv.begin(), 8, block.begin() + 8);
    o = Output{key_, block, 0, 64, flags_ | kParent};
  }
  // The counter now numbers output blocks, so a short output is a prefix of a longer one.
  std::uint64_t counter = 0;
  for (std::size_t pos = 0; pos < out.size(); pos += 64, ++counter) {
    auto w = Compress(o.cv, o.block, counter, o.blockLen, o.flags | kRoot);
    std::byte b[64];
    for (int i = 0; i < 16; ++i)
      for (int k = 0; k < 4; ++k) b[4 * i + k] = std::byte(w[i] >> (8 * k));
    std::memcpy(out.data() + pos, b, std::min<std::size_t>(64, out.size() - pos));
  }
}

void Blake3Hash(std::span<const std::byte> in, std::span<std::byte> out) {
  Blake3 h;
  h.Update(in);
  h.Finalize(out);
}

void Blake3DeriveKey(std::string_view context, std::span<const std::byte> material,
                     std::span<std::byte> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace veyra::crypto
