// The TLS 1.3 server handshake fed client bytes: the first byte picks QUIC or records and
// where the input splits between the initial level (ClientHello, possibly two after a retry)
// and the handshake level (Finished); the server has an Ed25519 chain, tickets and 0-RTT on.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "engine/component/tls/server_handshake.h"

using namespace veyra;
using namespace veyra::component::tls;

namespace {

std::shared_ptr<const Credential> MakeCredential() {
  std::uint8_t seed[32] = {1, 2, 3};
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, nullptr);
  return std::make_shared<Credential>(std::vector<X509*>{x}, key);
}

RandomSource Fixed() {
  return [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 29 + 3);
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const auto cred = MakeCredential();
  static const auto keys = std::make_shared<TicketKeys>(std::vector<std::uint8_t>(32, 9));
  ServerConfig cfg;
  cfg.credentials = {cred};
  cfg.alpn = {"h3", "h2"};
  cfg.quic = data[0] & 1;
  cfg.transportParameters = {1, 2, 3};
  cfg.tickets = keys;
  cfg.allowEarlyData = true;
  ServerHandshake hs(cfg, Fixed());
  tls13::ByteView in(data + 1, size - 1);
  std::size_t cut = (data[0] >> 1) * in.size() / 127;
  if (cut > in.size()) cut = in.size();
  if (!hs.Provide(Level::kInitial, in.first(cut))) return 0;
  (void)hs.TakeEvents();
  (void)hs.Provide(cfg.quic ? Level::kHandshake : Level::kEarly, in.subspan(cut));
  (void)hs.Provide(Level::kHandshake, in.subspan(cut));
  return 0;
}
