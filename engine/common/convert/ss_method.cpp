/*
 * Decides whether a Shadowsocks method name is known and its password usable. The name is looked
 * up first among the classic ciphers, where the password is not examined, and then among the 2022
 * methods, whose password must decode to keys of the listed length. Names must match exactly, case
 * included.
 */
#include "engine/common/convert/ss_method.h"

#include <array>

#include "engine/common/utils/base64.h"

namespace veyra::convert {

namespace {

constexpr std::array<std::string_view, 21> kClassic = {
    "aes-128-cfb",       "aes-192-cfb",       "aes-256-cfb",
    "aes-128-ctr",       "aes-192-ctr",       "aes-256-ctr",
    "camellia-128-cfb",  "camellia-192-cfb",  "camellia-256-cfb",
    "chacha20-ietf",     "chacha20",          "salsa20",
    "bf-cfb",            "rc4-md5",           "chacha20-ietf-poly1305",
    "aes-256-gcm",       "aes-128-gcm",       "aes-192-gcm",
    "xchacha20-ietf-poly1305", "none",        "plain",
};

struct Method2022 {
  std::string_view name;
  std::size_t keyLen;
};
constexpr std::array<Method2022, 5> k2022 = {{
    {"2022-blake3-aes-128-gcm", 16},
    {"2022-blake3-aes-256-gcm", 32},
    {"2022-blake3-chacha20-poly1305", 32},
    {"2022-blake3-chacha12-poly1305", 32},
    {"2022-blake3-chacha8-poly1305", 32},
}};

// Every colon-separated piece must decode to keyLen bytes: with keyLen 16, "A:B" needs 16 bytes
// from both A and B. An empty password or a trailing colon leaves an empty piece, which fails.
bool ValidKeys(std::string_view password, std::size_t keyLen) {
  for (;;) {
    auto colon = password.find(':');
    auto key = utils::DecodeBase64(password.substr(0, colon), utils::Base64::Std);
    if (!key || key->size() != keyLen) return false;
    if (colon == std::string_view::npos) return true;
    password.remove_prefix(colon + 1);
  }
}

}  // namespace

bool ShadowsocksMethodAccepts(std::string_view method, std::string_view password) {
  for (auto m : kClassic) {
    if (m == method) return true;
  }
  for (const auto& m : k2022) {
    if (m.name == method) return ValidKeys(password, m.keyLen);
  }
  return false;
}

}  // namespace veyra::convert
