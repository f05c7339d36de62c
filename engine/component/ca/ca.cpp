/*
 * Keeps one process-wide OpenSSL certificate store and fits TLS contexts with it, with a caller's
 * own roots, or with a SHA-256 pin. The store is built on first use and kept in an atomic slot:
 * GetCertPool reads the slot without the lock, while building, adding and swapping happen under
 * the mutex. Contexts hold their own reference to their store, so a swap does not disturb older
 * ones. A pin belongs to its context's ex data, and the verify callback receives a pointer to it.
 */
#include "engine/component/ca/ca.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/utils/file.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"

namespace veyra::component::ca {

namespace ssl = boost::asio::ssl;

namespace {

using StorePtr = std::shared_ptr<X509_STORE>;
using Pin = std::array<std::uint8_t, 32>;

// No certificate is built in; the switch is honoured all the same.
constexpr std::string_view kBuiltinBundle = "";

struct Switches {
  bool disableSystem = false;
  bool disableEmbed = false;
};

// Read once, at the first use of the store.
const Switches& GetSwitches() {
  static const Switches s = [] {
    auto get = [](const char* name) {
      const char* v = std::getenv(name);
      // An unset variable and a value that ParseSwitch does not know, such as "yes", both leave
      // the source enabled.
      return v != nullptr && ParseSwitch(v);
    };
    return Switches{get("DISABLE_SYSTEM_CA"), get("DISABLE_EMBED_CA")};
  }();
  return s;
}

std::mutex& StoreMu() {
  // Never deleted, so the mutex still exists while other static objects are destroyed at exit.
  static auto* mu = new std::mutex;
  return *mu;
}
// A null pointer in the slot means that no store has been built yet. Access goes through the
// atomic shared_ptr functions because GetCertPool looks here before it takes the lock.
StorePtr& StoreSlot() {
  static auto* slot = new StorePtr;
  return *slot;
}

StorePtr WrapStore(X509_STORE* s) { return StorePtr(s, X509_STORE_free); }

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every block named CERTIFICATE that parses; other blocks and text between them are skipped.
std::vector<X509Ptr> ParsePEMCertificates(std::string_view text) {
  std::vector<X509Ptr> out;
  // The BIO reads the caller's bytes in place, so text must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      // Peek before clearing: the reason decides below between skipping a block and stopping, and
      // a stale entry must not reach later OpenSSL calls on this thread.
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      // A block that fails inside is skipped; no further start line ends the text.
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE || BIO_eof(bio)) break;
      continue;
    }
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      // d2i_X509 moves p past what it read, so p short of data + len means that bytes follow the
      // certificate, and the block is dropped.
      if (x && p == data + len)
        out.emplace_back(x);
      else
        X509_free(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

X509Ptr ParseDER(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* p = begin;
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(text.size())));
  ERR_clear_error();
  if (x && p != begin + text.size()) return nullptr;  // trailing bytes
  return x;
}

// Read permission lists the folder and execute permission opens the files in it, so both are
// needed.
bool ReadableDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), R_OK | X_OK) == 0;
}

// The system's roots as OpenSSL finds them (SSL_CERT_FILE and SSL_CERT_DIR override its
// defaults); false when neither the bundle file nor any folder can be read.
bool LoadSystemRoots(X509_STORE* s, std::string& why) {
  const char* fe = std::getenv(X509_get_default_cert_file_env());
  const char* de = std::getenv(X509_get_default_cert_dir_env());
  std::string file = fe ? fe : X509_get_default_cert_file();
  std::string dirs = de ? de : X509_get_default_cert_dir();
  bool fileOk = X509_STORE_load_file(s, file.c_str()) == 1;
  ERR_clear_error();
  bool dirOk = false;
  std::stringstream ss(dirs);
  // One usable folder in the colon-separated list is enough, and the whole list then goes to
  // OpenSSL. The folders are tested here because X509_STORE_load_path just registers them and does
  // not report a missing one.
  for (std::string d; std::getline(ss, d, ':');) dirOk = dirOk || (!d.empty() && ReadableDir(d));
  if (dirOk) dirOk = X509_STORE_load_path(s, dirs.c_str()) == 1;
  ERR_clear_error();
  if (fileOk || dirOk) return true;
  why = "no readable certificate file " + Quote(file) + " or folder " + Quote(dirs);
  return false;
}

// A fresh pool; the caller holds the store lock.
StorePtr InitializeCertPool() {
  const auto& sw = GetSwitches();
  StorePtr s = WrapStore(X509_STORE_new());
  if (!sw.disableSystem) {
    std::string why;
    if (!LoadSystemRoots(s.get(), why)) {
      log::Warnln("[CA] system certificates unavailable, the trust store starts empty: %s", why);
      // Starts over because the failed attempt may have left a lookup method in the first store.
      s = WrapStore(X509_STORE_new());
    }
  }
  if (!sw.disableEmbed)
    for (auto& c : ParsePEMCertificates(kBuiltinBundle)) X509_STORE_add_cert(s.get(), c.get());
  ERR_clear_error();
  return s;
}

StorePtr GetCertPool() {
  // The first load avoids the lock once a store exists. The second, under the lock, catches a
  // store that another thread built while this one waited.
  if (auto s = std::atomic_load(&StoreSlot())) return s;
  std::lock_guard lock(StoreMu());
  auto s = std::atomic_load(&StoreSlot());
  if (!s) {
    s = InitializeCertPool();
    std::atomic_store(&StoreSlot(), s);
  }
  return s;
}

}  // namespace

// The address is good for comparison only: it keeps no reference, so it must not be used to reach
// the store.
const void* CertPoolIdentity() { return GetCertPool().get(); }

namespace {

// The index is registered once per process. Its free function runs when an SSL_CTX is freed, so a
// pin lives as long as its context unless SetPin replaces it.
int PinIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Pin*>(p); });
  return idx;
}

// Replaces chain and name checks: any presented certificate whose digest is the pin passes.
int VerifyFingerprint(X509_STORE_CTX* sctx, void* arg) {
  const auto* pin = static_cast<const Pin*>(arg);
  auto matches = [&](X509* x) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    return x && X509_digest(x, EVP_sha256(), md, &n) == 1 && n == pin->size() &&
           CRYPTO_memcmp(md, pin->data(), n) == 0;
  };
  bool ok = false;
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(sctx)) {
    for (int i = 0; i < sk_X509_num(chain) && !ok; ++i) ok = matches(sk_X509_value(chain, i));
  } else {
    ok = matches(X509_STORE_CTX_get0_cert(sctx));
  }
  ERR_clear_error();
  if (ok) {
    // Sets the verify result kept for the connection; the return value of 1 lets the handshake go
    // on.
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }
  // The store context carries just a numeric error, so the readable reason is attached to the SSL
  // object found through its ex data.
  auto* s =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (s) net::SetVerifyFailureReason(s, "certificate fingerprints do not match");
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Installs a copy of the pin, or with null removes pinning and brings back OpenSSL's own chain
// check. The old pin is deleted by hand because SSL_CTX_set_ex_data overwrites the slot without
// calling the free function. No handshake may be using the context meanwhile, since the callback
// holds the raw pointer.
void SetPin(SSL_CTX* ctx, const Pin* pin) {
  delete static_cast<Pin*>(SSL_CTX_get_ex_data(ctx, PinIndex()));
  Pin* owned = pin ? new Pin(*pin) : nullptr;
  SSL_CTX_set_ex_data(ctx, PinIndex(), owned);
  SSL_CTX_set_cert_verify_callback(ctx, owned ? VerifyFingerprint : nullptr, owned);
}

// As Go's %#U prints a byte: U+0020 ' '.
std::string InvalidByte(char c) {
  // Without the unsigned step, a byte such as 0xE9 could become a negative int and print with more
  // than four digits.
  auto u = static_cast<unsigned char>(c);
  std::string out = Sprintf("U+%04X", static_cast<int>(u));
  // Printable ASCII is shown as well: z gives U+007A 'z', a newline gives U+000A alone.
  if (u >= 0x20 && u < 0x7f) out += std::string(" '") + c + "'";
  return out;
}

TLSConfig OrNew(TLSConfig config) {
  return config ? config : std::make_shared<ssl::context>(ssl::context::tls_client);
}

}  // namespace

bool ParseSwitch(std::string_view t) {
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

Result<void> AddCertificate(std::string_view certificate) {
  // Held from the load to the last addition, so a reset cannot swap the store in between.
  std::lock_guard lock(StoreMu());
  if (certificate.empty()) return Unexpected(Error::New("certificate is empty"));
  auto s = std::atomic_load(&StoreSlot());
  // Built here and not through GetCertPool, which would lock the same non-recursive mutex again.
  if (!s) {
    s = InitializeCertPool();
    std::atomic_store(&StoreSlot(), s);
  }
  auto certs = ParsePEMCertificates(certificate);
  // PEM may give several certificates, DER exactly one. All parsing ends before the first
  // addition, so a failure changes nothing.
  if (certs.empty()) {
    auto der = ParseDER(certificate);
    if (!der) return Unexpected(Error::New("add certificate failed"));
    certs.push_back(std::move(der));
  }
  // OpenSSL locks the store for additions and for lookups during verification.
  for (auto& c : certs) X509_STORE_add_cert(s.get(), c.get());
  ERR_clear_error();
  return {};
}

void ResetCertificate() {
  std::lock_guard lock(StoreMu());
  // The new store is complete before it is published, so a reader without the lock never sees a
  // half-filled one.
  std::atomic_store(&StoreSlot(), InitializeCertPool());
}

// Drops the colons, trims both ends, then decodes pairs: "AB:CD\n" becomes "ABCD" and then 0xAB,
// 0xCD. White space between digits stays and is reported as an invalid byte.
Result<std::array<std::uint8_t, 32>> ConvertFingerprint(std::string_view fingerprint) {
  std::string s;
  for (char c : fingerprint)
    if (c != ':') s.push_back(c);
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  std::string_view hex(s.data() + b, e - b);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  // The decoder's own errors: the first bad byte, else an odd length.
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (digit(hex[i]) < 0)
      return Unexpected(Error::New("encoding/hex: invalid byte: " + InvalidByte(hex[i])));
    // At odd i the pair is complete, and its high digit was checked one round earlier: "1f" gives
    // 1 * 16 + 15 = 31.
    if (i % 2 == 1)
      out.push_back(static_cast<std::uint8_t>(digit(hex[i - 1]) * 16 + digit(hex[i])));
  }
  // Tested before the byte count, so 65 digits report an odd length and 62 a wrong fingerprint
  // length.
  if (hex.size() % 2 == 1) return Unexpected(Error::New("encoding/hex: odd length hex string"));
  if (out.size() != 32)
    return Unexpected(Error::New("fingerprint string length error,need sha256 fingerprint"));
  Pin pin;
  std::copy(out.begin(), out.end(), pin.begin());
  return pin;
}

Result<TLSConfig> GetSpecifiedFingerprintTLSConfig(TLSConfig config, std::string_view fingerprint) {
  // Decoded first, so a bad fingerprint returns before this function has changed config.
  auto pin = ConvertFingerprint(fingerprint);
  if (!pin) return Unexpected(pin.error());
  config = OrNew(std::move(config));
  SSL_CTX* ctx = config->native_handle();
  SSL_CTX_set1_cert_store(ctx, GetCertPool().get());
  // Without SSL_VERIFY_PEER a client handshake would continue even after the callback has refused
  // the server.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SetPin(ctx, &*pin);
  return config;
}

Result<TLSConfig> GetTLSConfig(TLSConfig config, std::string_view fingerprint,
                               std::string_view caFile, std::string_view caText) {
  config = OrNew(std::move(config));
  std::string custom;
  bool haveCustom = false;
  if (!caFile.empty()) {
    auto bytes = utils::ReadFile(constant::Resolve(caFile));
    if (!bytes) return Unexpected(Errorf("load ca error: %w", bytes.error()));
    custom = std::move(*bytes);
    haveCustom = true;
  } else if (!caText.empty()) {
    custom = std::string(caText);
    haveCustom = true;
  }
  SSL_CTX* ctx = config->native_handle();
  if (haveCustom) {
    auto certs = ParsePEMCertificates(custom);
    // One block that parses is enough; the text is refused when none does.
    if (certs.empty()) return Unexpected(Errorf("failed to parse certificate:\n\n %s", custom));
    StorePtr own = WrapStore(X509_STORE_new());
    for (auto& c : certs) X509_STORE_add_cert(own.get(), c.get());
    ERR_clear_error();
    // The context takes its own reference, which keeps this private store alive after own is gone.
    SSL_CTX_set1_cert_store(ctx, own.get());
  } else {
    SSL_CTX_set1_cert_store(ctx, GetCertPool().get());
  }
  // Custom roots are read and parsed before this point, so a bad CA is reported even when a
  // fingerprint is given.
  if (!fingerprint.empty()) return GetSpecifiedFingerprintTLSConfig(std::move(config), fingerprint);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Clears a pin left from an earlier use of the same context, which would otherwise go on
  // replacing the chain check.
  SetPin(ctx, nullptr);
  return config;
}

TLSConfig GetGlobalTLSConfig(TLSConfig config) {
  auto c = GetTLSConfig(config);
  return c ? *c : OrNew(std::move(config));
}

}  // namespace veyra::component::ca
