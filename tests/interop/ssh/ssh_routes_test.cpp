// The "ssh" outbound on the routes people use: curl through a local SOCKS listener and the
// outbound to nginx behind openssh-server, for each way of logging in, and the same with the
// SSH connection itself made through dante ("dialer-proxy").
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/socks5.h"
#include "engine/adapter/outbound/ssh.h"
#include "engine/constant/path.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/ci.h"
#include "tests/support/forwarder.h"
#include "tests/support/nginx.h"
#include "tests/support/outbound_tunnel.h"
#include "tests/support/sshd.h"

namespace veyra {
namespace {

namespace out = adapter::outbound;
namespace vt = veyra::testing;

// Returns what cmd writes to stdout. The exit status is dropped and a failed popen gives an empty
// string, so callers have to judge by the output.
std::string Shell(const std::string& cmd) {
  std::string res;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, f)) res.append(buf, n);
    ::pclose(f);
  }
  return res;
}

std::string Loop(std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); }

// Carries no login: the caller adds Password or PrivateKey before NewSsh.
out::SshOption Opt(std::uint16_t port) {
  out::SshOption o;
  o.Name = "ssh";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = vt::Sshd::kUser;
  return o;
}

struct Web {
  vt::Nginx nginx;
  std::uint16_t port = vt::FreePort();
  std::string body = std::string(1 << 20, '\0');
  std::string why;
  bool Start() {
    // Takes bits 11 to 18 of the product, so i = 1 gives 239 (0xEF) and i = 0 gives 0.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = char((i * 2654435761u) >> 11);
    nginx.Write("www/file", body);
    return nginx.Start("server { listen " + Loop(port) + "; root $DIR/www; }",
                       {{"127.0.0.1", port}}, why);
  }
  // `n` parallel curls through `ob`; how many got the whole file.
  int Fetch(std::shared_ptr<constant::ProxyAdapter> ob, int n) {
    // Declared before the listener, which holds a pointer to it, so the listener is destroyed
    // first.
    vt::OutboundTunnel t(std::move(ob));
    auto socks = vt::LocalSocks(&t);
    if (!socks) return 0;
    std::string cmd = "curl -s --no-progress-meter -Z --socks5-hostname " + socks->Address();
    // curl pairs one -o with one URL, so the option is repeated for each transfer. The doubled
    // backslash leaves \n for curl itself to expand.
    for (int i = 0; i < n; ++i)
      cmd += " -o /dev/null -w '%{http_code} %{size_download}\\n' http://" + Loop(port) + "/file";
    // For the 1 MiB body the wanted line is "200 1048576". The newline at its end keeps a longer
    // number from matching.
    std::string res = Shell(cmd), ok = "200 " + std::to_string(body.size()) + "\n";
    int good = 0;
    for (auto i = res.find(ok); i != std::string::npos; i = res.find(ok, i + 1)) ++good;
    return good;
  }
};

TEST(SshRoutes, CurlToNginxForEachLogin) {
  if (::access("/usr/bin/curl", X_OK) != 0) PEER_UNAVAILABLE("curl is not installed");
  char tmpl[] = "/tmp/veyra-sshroute-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto ed = vt::MakeKey(dir, "ed25519", "", false);
  auto ec = vt::MakeKey(dir, "ecdsa", "secret", true);
  if (ed.priv.empty() || ec.priv.empty()) PEER_UNAVAILABLE("ssh-keygen failed");
  // The server gets both public keys at once, so one sshd serves the password, ed25519 and ecdsa
  // logins.
  vt::Sshd d(ed.pub + ec.pub);
  if (!d.why.empty()) PEER_UNAVAILABLE(d.why);
  Web web;
  if (!web.Start()) PEER_UNAVAILABLE(web.why);
  // The outbounds dial this port and not d.port, which is what makes accepted a count of their SSH
  // connections.
  vt::Forwarder fwd(d.port);
  constant::SetHomeDir(dir.string());

  auto pw = Opt(fwd.Port());
  pw.Password = vt::Sshd::kPassword;
  auto inl = Opt(fwd.Port());
  inl.PrivateKey = ed.priv;
  auto file = Opt(fwd.Port());
  file.PrivateKey = "id_ecdsa_pem";  // under the home directory
  file.PrivateKeyPassphrase = "secret";
  // accepted is never reset, so the expected total grows with the loop: 1, 2, then 3. An outbound
  // that dialled twice would break the match.
  int outbounds = 0;
  for (auto* o : {&pw, &inl, &file}) {
    auto s = out::NewSsh(*o);
    ASSERT_TRUE(s) << s.error().Message();
    ++outbounds;
    EXPECT_EQ(web.Fetch(*s, 10), 10) << o->PrivateKey;
    // Ten parallel curls, one SSH connection per outbound.
    EXPECT_EQ(fwd.accepted.load(), outbounds);
  }
  std::filesystem::remove_all(dir);
}

// Bytes go from curl to the SOCKS listener, the ssh outbound, the forwarder, dante, sshd and at
// last nginx.
TEST(SshRoutes, DialerProxyThroughDante) {
  if (::access("/usr/bin/curl", X_OK) != 0) PEER_UNAVAILABLE("curl is not installed");
  if (::access("/usr/sbin/danted", X_OK) != 0) PEER_UNAVAILABLE("danted is not installed");
  vt::Sshd d;
  if (!d.why.empty()) PEER_UNAVAILABLE(d.why);
  Web web;
  if (!web.Start()) PEER_UNAVAILABLE(web.why);
  auto dantePort = vt::FreePort();
  vt::Peer dante({"bash", VEYRA_DANTE_SCRIPT, d.dir.string(), std::to_string(dantePort), "none"},
                 d.dir / "dante.log");
  if (!dante.WaitListening(dantePort)) PEER_UNAVAILABLE("dante did not start: " << dante.Log());
  vt::Forwarder fwd(dantePort);  // counts the connections made to dante

  out::Socks5Option so;
  so.Name = "dante";
  so.Server = "127.0.0.1";
  so.Port = fwd.Port();
  // The key must equal the DialerProxy name set below, and the entry has to be there before Fetch
  // makes the outbound dial.
  tunnel::UpdateProxies({{"dante", adapter::NewProxy(*out::NewSocks5(so))}}, {});
  // This is sshd's own port; the forwarder stands only before dante, so a direct SSH connection
  // would leave its count at 0.
  auto o = Opt(d.port);
  o.Password = vt::Sshd::kPassword;
  o.DialerProxy = "dante";
  auto s = out::NewSsh(o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(web.Fetch(*s, 5), 5);
  EXPECT_EQ(fwd.accepted.load(), 1);  // the one SSH connection, through dante
  // The proxy table outlives this test, so it is emptied before the forwarder and dante go away.
  tunnel::UpdateProxies({}, {});
}

}  // namespace
}  // namespace veyra
