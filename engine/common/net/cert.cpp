/*
 * Turns certificate and key input into one checked, re-encoded PEM pair. ParseCert picks the
 * source: nothing given means a fresh self-signed pair, else the input is tried as PEM text and,
 * when that fails, as two file paths. All three ways end in LoadPair, so a returned pair has had
 * its key matched against the leaf whatever its source. LoadPair also clears OpenSSL's per-thread
 * error queue after steps that can fail, so that no stale entry shows up in a later call.
 */
#include "engine/common/net/cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "engine/common/errors/gofmt.h"
#include "engine/constant/path.h"

namespace veyra::net {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// Reports the oldest queued error and drops the rest, so they are not blamed on a later call; with
// an empty queue the text is just `what`.
Error SslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(std::string(what) + ": " + buf);
}

// Copies the text, because `data` points into memory that the BIO owns.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The pair from PEM text: every certificate of the chain and the key, which must match the leaf.
Result<Certificate> LoadPair(std::string_view certPEM, std::string_view keyPEM) {
  BioPtr cb(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  std::vector<X509Ptr> chain;
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) chain.emplace_back(x);
  // The loop ends when no further certificate can be read, and that last attempt leaves an error
  // queued.
  ERR_clear_error();
  if (chain.empty()) return Unexpected("tls: failed to find any PEM data in certificate input");
  BioPtr kb(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) return Unexpected("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Unexpected("tls: private key does not match public key");
  }
  Certificate c;
  BioPtr out(BIO_new(BIO_s_mem()));
  // Writing the parsed objects out again drops any text around the PEM blocks and gives the key
  // one format, so a PKCS #1 key comes out as PKCS #8.
  for (auto& x : chain) PEM_write_bio_X509(out.get(), x.get());
  c.CertificatePEM = BioText(out.get());
  BioPtr kout(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(kout.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  c.PrivateKeyPEM = BioText(kout.get());
  return c;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Unexpected(Sprintf("open %s: no such file or directory", path));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Result<Certificate> SelfSigned() {
  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) return Unexpected(SslError("generate RSA key"));
  X509Ptr x(X509_new());
  if (!x) return Unexpected(SslError("create certificate"));
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Clients that check dates but not the chain accept it: valid from an hour ago, for ten years.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  // 3652 days are ten years of 365 days plus two leap days, counted from now.
  X509_time_adj_ex(X509_getm_notAfter(x.get()), 3652, 0, nullptr);
  X509_set_pubkey(x.get(), key.get());
  // Signing comes last because the signature covers the fields set above; the return value is the
  // signature's length, 0 on failure.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0)
    return Unexpected(SslError("sign certificate"));
  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), x.get());
  // PKCS #1, "RSA PRIVATE KEY".
  if (PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1)
    return Unexpected(SslError("encode key"));
  return LoadPair(BioText(cb.get()), BioText(kb.get()));
}

class HomeDirPath final : public Path {
 public:
  std::string Resolve(std::string_view p) const override { return constant::Resolve(p); }
};

}  // namespace

const Path& HomePath() {
  static const HomeDirPath p;
  return p;
}

Result<Certificate> ParseCert(std::string_view certificate, std::string_view key,
                              const Path& path) {
  if (certificate.empty() && key.empty()) return SelfSigned();
  auto pem = LoadPair(certificate, key);
  if (pem) return pem;
  Error fileErr;
  auto certFile = ReadFile(path.Resolve(certificate));
  // The key file is read only if the certificate file was. The empty Result is never looked at,
  // since a failed certificate read is tested first.
  auto keyFile = certFile ? ReadFile(path.Resolve(key)) : Result<std::string>();
  if (!certFile)
    fileErr = certFile.error();
  else if (!keyFile)
    fileErr = keyFile.error();
  else if (auto loaded = LoadPair(*certFile, *keyFile))
    return loaded;
  else
    fileErr = loaded.error();
  // Both errors are reported, as the input may have been meant as text or as a path.
  return Unexpected(Errorf("parse certificate failed, maybe format error:%s, or path error: %s",
                           pem.error(), fileErr));
}

}  // namespace veyra::net
