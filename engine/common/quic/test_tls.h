// A test certificate and handshake factories for the package's tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/component/quictls/tls.h"

namespace veyra::quic::testing {

namespace tls = component::tls;
namespace fs = std::filesystem;
using component::quictls::ClientTls;
using component::quictls::ClientTlsConfig;
using component::quictls::ServerTls;

// The default initialiser of `dir` runs before the constructor body, so the path is ready when the
// certificate is made there. The process id in it keeps test processes running at the same time
// out of each other's directory.
struct Cert {
  fs::path dir = fs::temp_directory_path() / ("veyra-quic-" + std::to_string(getpid()));
  std::shared_ptr<const tls::Credential> cred;
  Cert() {
    fs::create_directories(dir);
    const std::string d = dir.string();
    // If openssl is missing or fails, or its files do not load, `cred` stays null and the
    // constructor reports nothing.
    if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                     "-days 2 -subj /CN=localhost -keyout " +
                     d + "/k.pem -out " + d + "/c.pem >/dev/null 2>&1")
                        .c_str()) == 0) {
      auto c = tls::Credential::FromFiles(d + "/c.pem", d + "/k.pem");
      if (c) cred = *c;
    }
  }
  ~Cert() { fs::remove_all(dir); }
};

// Made on the first call and shared by the whole process; its destructor removes the directory at
// normal exit.
inline const Cert& TestCert() {
  static Cert c;
  return c;
}

// A client and a server handshake factory for localhost with ALPN "h3".
inline std::unique_ptr<Handshaker> MakeTls(bool isClient, const Bytes& params) {
  static const HandshakerFactory client = [] {
    ClientTlsConfig c;
    c.alpn = {"h3"};
    c.verify.serverName = "localhost";
    c.verify.insecureSkipVerify = true;
    return ClientTls(std::move(c));
  }();
  // Both factories are built on the first call whichever side it asks for, so even a client-only
  // test runs openssl once.
  static const HandshakerFactory server = [] {
    tls::ServerConfig sc;
    sc.credentials = {TestCert().cred};
    sc.alpn = {"h3"};
    return ServerTls(std::move(sc));
  }();
  return isClient ? client(true, params) : server(false, params);
}

}  // namespace veyra::quic::testing
