// A small writer of MaxMind DB files for tests, fuzz seeds and benchmarks: IPv4 trees with
// record size 24 and records of any encoded value, including the bare texts and lists that the
// Perl writer cannot put at a record's top.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace veyra::testing::mmdbw {

// Encodes values in the MaxMind DB data format and assembles a whole IPv4 database in memory.
// Control writes the type and size prefix that Str, UInt, Map and Array put before their payload,
// and the results nest by plain concatenation. Writer.Insert files an encoded value under a
// network in a binary tree of address bits; Bytes then lays out tree, separator, data and
// metadata. Map encodes its keys itself, but its values and Array's items must already be encoded.
inline std::string Control(int type, std::size_t size) {
  std::string out;
  auto head = [&](int t) {
    if (size < 29) {
      // Small sizes sit in the low five bits: a 5-byte string (type 2) starts with 0x45.
      out += static_cast<char>((t << 5) | static_cast<int>(size));
    } else if (size < 29 + 256) {
      out += static_cast<char>((t << 5) | 29);
      out += static_cast<char>(size - 29);
    } else {
      // 285 is 29 + 256, the first size the one-byte form cannot hold. Size 1000 leaves 715,
      // written as 0x02 0xCB; two bytes reach up to size 65820.
      std::size_t s = size - 285;
      out += static_cast<char>((t << 5) | 30);
      out += static_cast<char>(s >> 8);
      out += static_cast<char>(s & 0xff);
    }
  };
  if (type <= 7) {
    head(type);
  } else {  // extended type: the second byte holds type - 7
    head(0);
    // The extended type goes right behind the first byte, ahead of any size bytes: an array (11)
    // of two items starts 0x02 0x04.
    out.insert(out.begin() + 1, static_cast<char>(type - 7));
  }
  return out;
}
inline std::string Str(const std::string& s) { return Control(2, s.size()) + s; }
inline std::string UInt(int type, std::uint64_t v) {
  std::string b;
  // Big-endian without leading zero bytes: 300 becomes 0x01 0x2C, and 0 has an empty payload of
  // size 0.
  for (; v; v >>= 8) b.insert(b.begin(), static_cast<char>(v & 0xff));
  return Control(type, b.size()) + b;
}
inline std::string U16(std::uint64_t v) { return UInt(5, v); }
inline std::string U32(std::uint64_t v) { return UInt(6, v); }
inline std::string U64(std::uint64_t v) { return UInt(9, v); }
inline std::string Map(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out = Control(7, kv.size());
  for (const auto& [k, v] : kv) out += Str(k) + v;
  return out;
}
inline std::string Array(const std::vector<std::string>& items) {
  std::string out = Control(11, items.size());
  for (const auto& v : items) out += v;
  return out;
}
inline std::vector<std::string> Strs(const std::vector<std::string>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(Str(x));
  return out;
}

// IPv4 networks (address in host order, prefix length) to encoded values.
class Writer {
 public:
  explicit Writer(std::string type) : type_(std::move(type)) { nodes_.push_back({kEmpty, kEmpty}); }

  // Equal values share one record, as real databases store them.
  void Insert(std::uint32_t addr, int bits, const std::string& value) {
    auto [it, fresh] = index_.emplace(value, values_.size());
    if (fresh) values_.push_back(value);
    // Records of 0 and up are node indexes, -1 is empty, and values count down from -2: value 0 is
    // -2, value 1 is -3.
    std::int64_t leaf = -2 - static_cast<std::int64_t>(it->second);
    std::size_t n = 0;
    for (int i = 0; i < bits; ++i) {
      int bit = addr >> (31 - i) & 1;
      if (i == bits - 1) {
        nodes_[n][bit] = leaf;
        break;
      }
      // An empty slot or the leaf of a shorter prefix is replaced by an empty node, and that
      // leaf's value is not copied down, so keep the inserted networks disjoint.
      if (nodes_[n][bit] < 0) {
        nodes_[n][bit] = static_cast<std::int64_t>(nodes_.size());
        nodes_.push_back({kEmpty, kEmpty});
      }
      n = static_cast<std::size_t>(nodes_[n][bit]);
    }
  }

  std::string Bytes() const {
    const std::uint64_t count = nodes_.size();
    std::string data;
    std::vector<std::uint64_t> offsets;
    for (const auto& v : values_) {
      offsets.push_back(data.size());
      data += v;
    }
    std::string out;
    for (const auto& node : nodes_)
      for (std::int64_t r : node) {
        // A record equal to the node count means no data; larger ones point past the tree and its
        // 16-byte separator. With 3 nodes, a value at offset 5 is written as 3 + 16 + 5 = 24.
        std::uint64_t v = r == kEmpty ? count
                          : r >= 0    ? static_cast<std::uint64_t>(r)
                                      : count + 16 + offsets[static_cast<std::size_t>(-2 - r)];
        out += static_cast<char>(v >> 16 & 0xff);
        out += static_cast<char>(v >> 8 & 0xff);
        out += static_cast<char>(v & 0xff);
      }
    out += std::string(16, '\0');
    out += data;
    // Readers find the metadata by this marker. Its node_count and record_size must match the tree
    // written above: two records of three bytes per node.
    out += "\xAB\xCD\xEFMaxMind.com";
    out += Map({{"binary_format_major_version", U16(2)},
                {"binary_format_minor_version", U16(0)},
                {"build_epoch", U64(1700000000)},
                {"database_type", Str(type_)},
                {"description", Map({{"en", Str("test")}})},
                {"ip_version", U16(4)},
                {"languages", Array({Str("en")})},
                {"node_count", U32(count)},
                {"record_size", U16(24)}});
    return out;
  }

 private:
  static constexpr std::int64_t kEmpty = -1;
  std::string type_;
  std::vector<std::array<std::int64_t, 2>> nodes_;
  std::vector<std::string> values_;
  std::map<std::string, std::size_t> index_;
};

// The casts come before the shifts because a first octet of 128 or more would not fit a signed
// int; V4(10, 0, 0, 0) is 0x0A000000.
inline std::uint32_t V4(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

}  // namespace veyra::testing::mmdbw
