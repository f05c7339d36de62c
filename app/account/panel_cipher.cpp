/*
 * Decrypts base64 texts with AES-256-GCM and splits the built-in link text into its links. The key
 * is derived from a key text by swapping letter case, and the last 16 bytes of the decoded data
 * are the authentication tag. decipherPanelText reports failures as a result, whereas
 * decryptPanelText turns them into a console line and an empty text.
 */
#include "app/account/panel_cipher.h"

#include <openssl/evp.h>

#include <QByteArray>
#include <QString>
#include <memory>

#include "app/account/console.h"
#include "app/account/service_values.h"

namespace veyra::app::account {

// Swaps the case of ASCII letters and keeps other bytes, so "aB3" becomes "Ab3" and the length
// never changes.
std::string buildBootstrapKey(std::string_view keyText) {
  std::string out;
  out.reserve(keyText.size());
  for (char c : keyText) {
    if (c >= 'A' && c <= 'Z')
      out += char(c - 'A' + 'a');
    else if (c >= 'a' && c <= 'z')
      out += char(c - 'a' + 'A');
    else
      out += c;
  }
  return out;
}

Result<std::string> decipherPanelText(std::string_view base64, std::string_view keyText,
                                      const std::vector<std::uint8_t>& nonce) {
  auto decoded = QByteArray::fromBase64Encoding(
      QByteArray(base64.data(), qsizetype(base64.size())), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return Unexpected("invalid base64 data");
  const QByteArray& data = *decoded;
  constexpr int kTag = 16;
  // Exactly 16 bytes pass: that is a tag over an empty text.
  if (data.size() < kTag) return Unexpected("ciphertext shorter than its tag");
  const std::string key = buildBootstrapKey(keyText);
  // OpenSSL reads a fixed number of key bytes from the bare pointer, so a shorter key would be
  // read past its end.
  if (key.size() != 32) return Unexpected("the key is not 32 bytes");
  if (nonce.size() != 12) return Unexpected("the nonce is not 12 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                     EVP_CIPHER_CTX_free);
  const int length = int(data.size()) - kTag;
  std::string plain(std::size_t(length), '\0');
  int n = 0, tail = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
  // The order matters: cipher, nonce length, then key and nonce; the tag must be set before the
  // final call, which does the comparison.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), nonce.data()) &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, in,
                              length) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag,
                                const_cast<unsigned char*>(in + length)) &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n,
                                &tail) == 1;
  // By now `plain` may hold decrypted bytes that failed the tag check, so they are dropped.
  if (!ok) return Unexpected("authentication failed");
  return QString::fromUtf8(plain.data(), n + tail).toStdString();
}

std::string decryptPanelText(std::string_view base64, const ServiceValues& values) {
  auto text = decipherPanelText(base64, values.keyText, values.nonce);
  if (text) return *text;
  consoleLine("Decryption error: " + text.error().Message());
  return "";
}

std::vector<std::string> builtInPanelLinks(const ServiceValues& values) {
  const std::string text = decryptPanelText(values.linkText, values);
  std::vector<std::string> links;
  std::size_t start = 0;
  // "a|b" gives "a" and "b". The piece after the last bar is added below, so the list has at least
  // one entry, an empty one if decryption failed.
  for (std::size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1)
    links.push_back(text.substr(start, bar - start));
  links.push_back(text.substr(start));
  return links;
}

}  // namespace veyra::app::account
