// The cipher of the bootstrap link text and the remote notice: AES-256-GCM with a 128-bit tag,
// no associated data and the build's 12-byte nonce; the input is base64 of the ciphertext
// followed by the tag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"

namespace veyra::app::account {

struct ServiceValues;

// A to Z become lower case, a to z upper case, anything else stays.
std::string buildBootstrapKey(std::string_view keyText);
// The deciphered bytes as UTF-8 text (malformed sequences replaced).
Result<std::string> decipherPanelText(std::string_view base64, std::string_view keyText,
                                      const std::vector<std::uint8_t>& nonce);
// decipherPanelText with the service values; a failure writes the console line
// "Decryption error: " and the error, and gives the empty text.
std::string decryptPanelText(std::string_view base64, const ServiceValues& values);
// The deciphered link text split at "|" (the whole text when it holds none).
std::vector<std::string> builtInPanelLinks(const ServiceValues& values);

}  // namespace veyra::app::account
