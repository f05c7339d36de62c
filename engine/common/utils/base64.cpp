/*
 * Converts between bytes and base64 text in the standard and URL alphabets, with or without
 * padding. Both decoding entry points run the same loop, which turns four sextets at a time into
 * up to three bytes and appends them to the caller's string; they differ only in what a failure
 * leaves the caller. Encoding is the reverse and cannot report an error.
 */
#include "engine/common/utils/base64.h"

#include <array>
#include <cstdint>
#include <optional>

#include "engine/common/errors/gofmt.h"

namespace veyra::utils {

namespace {

bool Url(Base64 e) { return e == Base64::URL || e == Base64::RawURL; }
bool Padded(Base64 e) { return e == Base64::Std || e == Base64::URL; }

// Returns the sextet 0 to 63, or -1 for a character outside the chosen alphabet, including '=' and
// newlines.
int Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

bool Newline(char c) { return c == '\r' || c == '\n'; }

Error Corrupt(std::size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

}  // namespace

namespace {

// Decodes into `out`, which holds the bytes of every whole group before a failure.
std::optional<Error> Decode(std::string_view s, Base64 enc, std::string& out) {
  const bool url = Url(enc), padded = Padded(enc);
  out.reserve(s.size() / 4 * 3 + 2);
  std::size_t si = 0;
  for (;;) {
    std::array<int, 4> q{};
    int n = 4;  // sextets in this quantum
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == s.size()) {
        if (j == 0) return std::nullopt;
        // A lone sextet holds 6 bits, too few for a byte, so it fails in every variant; two or
        // three may end the input only when unpadded.
        if (j == 1 || padded) return Corrupt(si - j);
        n = j;
        end = true;
        break;
      }
      char c = s[si++];
      if (int v = Value(c, url); v >= 0) {
        q[j] = v;
        continue;
      }
      if (Newline(c)) {
        // Cancels the loop's increment, so a newline uses up no slot of the group.
        --j;
        continue;
      }
      if (!padded || c != '=') return Corrupt(si - 1);
      // Padding ends the input: "=" after three sextets, "==" after two.
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {
        while (si < s.size() && Newline(s[si])) ++si;
        if (si == s.size()) return Corrupt(s.size());
        if (s[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < s.size() && Newline(s[si])) ++si;
      // Fails before the group is appended, so "QQ==x" yields no bytes at all.
      if (si < s.size()) return Corrupt(si);
      n = j;
      end = true;
      break;
    }
    std::uint32_t v = static_cast<std::uint32_t>(q[0]) << 18 |
                      static_cast<std::uint32_t>(q[1]) << 12 |
                      static_cast<std::uint32_t>(q[2]) << 6 | static_cast<std::uint32_t>(q[3]);
    out += static_cast<char>(v >> 16);
    // Two sextets give one byte and three give two. Leftover low bits are dropped unchecked:
    // unpadded "QQ" and "QR" both decode to "A".
    if (n > 2) out += static_cast<char>(v >> 8 & 0xff);
    if (n > 3) out += static_cast<char>(v & 0xff);
    if (end) return std::nullopt;
  }
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view s, Base64 enc) {
  std::string out;
  if (auto err = Decode(s, enc, out)) return Unexpected(std::move(*err));
  return out;
}

// Keeps the groups decoded before an error: "QUJD*" gives "ABC".
std::string DecodeBase64Prefix(std::string_view s, Base64 enc) {
  std::string out;
  (void)Decode(s, enc, out);
  return out;
}

std::string EncodeBase64(std::string_view in, Base64 enc) {
  const char* alphabet = Url(enc)
                             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    // Going through unsigned char keeps bytes from 0x80 up from sign-extending into the other
    // bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k]));
  };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    // Missing bytes count as zero: "A" becomes 0x410000, giving "QQ", then "==" if padded.
    std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (Padded(enc)) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

}  // namespace veyra::utils
