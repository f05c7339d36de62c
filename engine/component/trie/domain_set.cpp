#include "engine/component/trie/domain_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <deque>

#include "engine/component/trie/domain.h"

namespace veyra::component::trie {

namespace {

constexpr std::uint64_t kL8 = 0x0101010101010101ull, kH8 = 0x8080808080808080ull;

// Per-byte bit counts of x. Without a popcount instruction in the target, std::popcount is a
// library call; this is a few register operations.
std::uint64_t ByteCounts(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  return (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
}

unsigned PopCount(std::uint64_t x) {
#if defined(__POPCNT__)
  return static_cast<unsigned>(std::popcount(x));
#else
  return static_cast<unsigned>(ByteCounts(x) * kL8 >> 56);
#endif
}

constexpr std::array<std::array<std::uint8_t, 8>, 256> MakeSelectInByte() {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned k = 0;
    for (unsigned i = 0; i < 8; ++i)
      if (b >> i & 1) t[b][k++] = static_cast<std::uint8_t>(i);
  }
  return t;
}
constexpr auto kSelectInByte = MakeSelectInByte();

// Position of the r-th 1 bit (from 0) of x; x must have more than r ones. Finds the byte from
// running byte sums compared all at once, then looks the bit up.
unsigned SelectInWord(std::uint64_t x, unsigned r) {
  std::uint64_t sums = ByteCounts(x) * kL8;              // byte i: ones in bytes 0..i
  std::uint64_t below = ((r * kL8 | kH8) - sums) & kH8;  // bytes whose running sum is <= r
  auto byte = static_cast<unsigned>((below >> 7) * kL8 >> 56);
  unsigned before = byte == 0 ? 0 : static_cast<unsigned>(sums >> (8 * byte - 8) & 0xFF);
  return byte * 8 + kSelectInByte[x >> (8 * byte) & 0xFF][r - before];
}

class BitAppender {
 public:
  explicit BitAppender(std::vector<std::uint64_t>& words) : words_(words) {}
  void Push(bool one) {
    if (n_ / 64 >= words_.size()) words_.push_back(0);
    if (one) words_[n_ / 64] |= std::uint64_t{1} << (n_ % 64);
    ++n_;
  }

 private:
  std::vector<std::uint64_t>& words_;
  std::size_t n_ = 0;
};

// Wildcard candidates of a lookup: a few live on the stack, deep ones spill to the heap.
class CandidateStack {
 public:
  struct Entry {
    std::size_t node;  // the node the "*" edge leads to
    std::size_t key;   // key index where the edge was met
  };
  void Push(Entry e) {
    if (n_ < inline_.size()) {
      inline_[n_] = e;
    } else {
      spill_.push_back(e);
    }
    ++n_;
  }
  bool Empty() const { return n_ == 0; }
  Entry Pop() {
    --n_;
    if (n_ < inline_.size()) return inline_[n_];
    Entry e = spill_.back();
    spill_.pop_back();
    return e;
  }

 private:
  std::array<Entry, 16> inline_;
  std::vector<Entry> spill_;
  std::size_t n_ = 0;
};

// Bitmaps of more bits than this would overflow the 32-bit rank index.
constexpr std::int64_t kMaxBitmapWords = (std::int64_t{1} << 31) / 64 - 1;

}  // namespace

std::shared_ptr<const DomainSet> DomainSet::FromPatterns(std::vector<std::string> patterns) {
  if (patterns.empty()) return nullptr;
  std::vector<std::string> keys;
  keys.reserve(patterns.size());
  for (const auto& p : patterns) {
    detail::QueryBuffer buf;
    keys.emplace_back(detail::ReverseLower(p, buf));
  }
  std::vector<std::string>().swap(patterns);  // the keys are all that is needed now
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  auto set = std::make_shared<DomainSet>();
  struct Range {
    std::size_t start, end, column;
  };
  // Nodes are numbered in the order they leave the queue; only the pending ones are kept, so a
  // large list never holds a record per byte of its keys at once.
  std::deque<Range> queue{{0, keys.size(), 0}};
  BitAppender bits(set->labelBitmap_);
  for (std::size_t node = 0; !queue.empty(); ++node) {
    auto [start, end, column] = queue.front();
    queue.pop_front();
    if (keys[start].size() == column) {
      if (node / 64 >= set->leaves_.size()) set->leaves_.resize(node / 64 + 1);
      set->leaves_[node / 64] |= std::uint64_t{1} << (node % 64);
      ++start;
    }
    while (start < end) {
      char c = keys[start][column];
      std::size_t group = start + 1;
      while (group < end && keys[group][column] == c) ++group;
      queue.push_back({start, group, column + 1});
      set->labels_.push_back(c);
      bits.Push(false);
      start = group;
    }
    bits.Push(true);
  }
  set->BuildIndex();
  return set;
}

void DomainSet::BuildIndex() {
  ranks_.assign(labelBitmap_.size() + 1, 0);
  selects_.clear();
  std::int32_t ones = 0;
  for (std::size_t w = 0; w < labelBitmap_.size(); ++w) {
    ranks_[w] = ones;
    std::uint64_t x = labelBitmap_[w];
    // Every 32nd one starts a select.
    while (x) {
      unsigned b = static_cast<unsigned>(std::countr_zero(x));
      if (ones % 32 == 0) selects_.push_back(static_cast<std::int32_t>(w * 64 + b));
      ++ones;
      x &= x - 1;
    }
  }
  ranks_.back() = ones;
}

std::size_t DomainSet::Select(std::uint32_t k) const {
  // Count on from the sampled one before k in the bitmap itself: the words are the ones the
  // caller reads next, so this costs no extra cache line.
  auto s = static_cast<std::size_t>(selects_[k / 32]);
  unsigned r = k % 32;
  std::size_t w = s / 64;
  std::uint64_t x = labelBitmap_[w] & (~std::uint64_t{0} << (s % 64));
  for (;;) {
    unsigned c = PopCount(x);
    if (r < c) return w * 64 + SelectInWord(x, r);
    r -= c;
    x = labelBitmap_[++w];
  }
}

std::size_t DomainSet::ListEnd(std::size_t pos) const {
  std::size_t w = pos / 64;
  std::uint64_t x = labelBitmap_[w] & (~std::uint64_t{0} << (pos % 64));
  while (x == 0) x = labelBitmap_[++w];
  return w * 64 + static_cast<std::size_t>(std::countr_zero(x));
}

bool DomainSet::Has(std::string_view name) const {
  if (name.empty()) return false;
  detail::QueryBuffer buf;
  std::string_view key = detail::ReverseLower(name, buf);
  CandidateStack candidates;
  std::size_t node = 0, pos = 0, i = 0;
  for (;;) {
    if (i < key.size()) {
      char c = key[i];
      std::size_t end = ListEnd(pos);
      bool followed = false;
      for (std::size_t p = pos; p < end; ++p) {
        char label = labels_[p - node];
        if (label == '+') return true;
        if (label == '*') {
          candidates.Push({p + 1 - node, i});
        } else if (label == c) {
          // n closing bits lie before node n's list, so the edge's target is p + 1 - n.
          node = p + 1 - node;
          pos = ListStart(node);
          ++i;
          followed = true;
          break;
        }
      }
      if (followed) continue;
    } else if (IsLeaf(node)) {
      return true;
    }
    // Nothing took the rest of the key: let the latest "*" take one label instead. Failing
    // candidates fall back to older ones, so a "*" above still gets its chance.
    for (;;) {
      if (candidates.Empty()) return false;
      auto [star, from] = candidates.Pop();
      std::size_t j = key.find('.', from);
      if (j == std::string_view::npos) {
        if (IsLeaf(star)) return true;
        continue;
      }
      std::size_t start = ListStart(star), end = ListEnd(start), dot = end;
      for (std::size_t p = start; p < end; ++p) {
        if (labels_[p - star] == '.') {
          dot = p;
          break;
        }
      }
      if (dot == end) continue;
      node = star;
      pos = dot;
      i = j;
      break;
    }
  }
}

bool DomainSet::Consistent() const {
  auto nodes = static_cast<std::size_t>(ranks_.back());
  if (nodes == 0) return false;
  std::size_t last = Select(static_cast<std::uint32_t>(nodes - 1));
  std::size_t edges = last + 1 - nodes;
  if (edges != nodes - 1 || labels_.size() != edges) return false;
  // An edge at p in node n's list leads to node p + 1 - n; it must lie after n. Within a run of
  // edges the target grows while n stays, so the first edge of each list decides.
  std::uint64_t carry = 1;  // the root's list starts at 0 as if a closing bit came before it
  for (std::size_t w = 0; w <= last / 64; ++w) {
    std::uint64_t x = labelBitmap_[w];
    std::uint64_t firsts = ~x & (x << 1 | carry);
    carry = x >> 63;
    if (w == last / 64)
      firsts &= last % 64 == 63 ? ~0ull : (std::uint64_t{1} << (last % 64 + 1)) - 1;
    while (firsts) {
      unsigned b = static_cast<unsigned>(std::countr_zero(firsts));
      firsts &= firsts - 1;
      std::size_t p = w * 64 + b;
      std::size_t n = static_cast<std::size_t>(ranks_[w]) +
                      static_cast<std::size_t>(PopCount(x & ((std::uint64_t{1} << b) - 1)));
      if (p + 1 - n <= n) return false;
    }
  }
  return true;
}

namespace {

void PutBe64(std::string& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

std::uint64_t Be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Nothing left is EOF; a field begun but cut short is unexpected EOF.
Error Short(std::span<const std::uint8_t> r) { return r.empty() ? ErrEOF() : ErrUnexpectedEOF(); }

Result<std::int64_t> ReadCount(std::span<const std::uint8_t>& r) {
  if (r.size() < 8) return Unexpected(Short(r));
  auto n = static_cast<std::int64_t>(Be64(r.data()));
  r = r.subspan(8);
  if (n <= 0) return Unexpected("length is invalid");
  return n;
}

// Reads a counted list of words; the count is checked against the input before any room is
// reserved for it.
Result<std::vector<std::uint64_t>> ReadWords(std::span<const std::uint8_t>& r) {
  auto n = ReadCount(r);
  if (!n) return Unexpected(n.error());
  if (static_cast<std::uint64_t>(*n) > r.size() / 8) return Unexpected(Short(r));
  std::vector<std::uint64_t> words(static_cast<std::size_t>(*n));
  for (auto& w : words) {
    w = Be64(r.data());
    r = r.subspan(8);
  }
  return words;
}

}  // namespace

Result<std::shared_ptr<const DomainSet>> ReadDomainSetBin(std::span<const std::uint8_t>& in) {
  std::span<const std::uint8_t> r = in;
  if (r.empty()) return Unexpected(ErrEOF());
  if (r[0] != 1) return Unexpected("version is invalid");
  r = r.subspan(1);
  auto set = std::make_shared<DomainSet>();
  auto leaves = ReadWords(r);
  if (!leaves) return Unexpected(leaves.error());
  set->leaves_ = std::move(*leaves);
  auto bitmap = ReadWords(r);
  if (!bitmap) return Unexpected(bitmap.error());
  if (static_cast<std::int64_t>(bitmap->size()) > kMaxBitmapWords)
    return Unexpected("length is invalid");
  set->labelBitmap_ = std::move(*bitmap);
  auto k = ReadCount(r);
  if (!k) return Unexpected(k.error());
  if (static_cast<std::uint64_t>(*k) > r.size()) return Unexpected(Short(r));
  set->labels_.assign(reinterpret_cast<const char*>(r.data()), static_cast<std::size_t>(*k));
  r = r.subspan(static_cast<std::size_t>(*k));
  set->BuildIndex();
  if (!set->Consistent()) return Unexpected("domain set is malformed");
  in = r;
  return set;
}

void DomainSet::WriteBin(std::string& out) const {
  out.push_back(1);
  for (const auto* words : {&leaves_, &labelBitmap_}) {
    PutBe64(out, words->size());
    for (auto w : *words) PutBe64(out, w);
  }
  PutBe64(out, labels_.size());
  out += labels_;
}

}  // namespace veyra::component::trie
