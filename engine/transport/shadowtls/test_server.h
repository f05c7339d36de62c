// A ShadowTLS server for tests (versions 1 to 3, after the wire notes): it relays the handshake
// to an openssl s_server and then the data to a data server; one connection per Serve.
#pragma once

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <optional>

#include "engine/common/net/tcp_conn.h"
#include "engine/transport/shadowtls/frame.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace veyra::transport::shadowtls::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using constant::StreamPtr;
using constant::Task;
using namespace asio::experimental::awaitable_operators;


// A temporary directory with a self-signed P-256 certificate for localhost and its key. The
// process ID in the name keeps test processes running side by side apart, and ok stays false if
// the openssl command fails.
struct Pki {
  fs::path dir = fs::temp_directory_path() / ("veyra-stls-" + std::to_string(getpid()));
  bool ok = false;
  Pki() {
    fs::create_directories(dir);
    ok = std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                      Path("key.pem") + " -out " + Path("cert.pem") + " >/dev/null 2>&1")
                         .c_str()) == 0;
  }
  ~Pki() { fs::remove_all(dir); }
  std::string Path(const std::string& n) const { return (dir / n).string(); }
};
// Creates the pair on first use and shares it for the rest of the process; the directory goes when
// statics are destroyed at exit.
inline const Pki& TestPki() {
  static Pki p;
  return p;
}

// An openssl s_server playing the disguise site. port is declared first because the constructor
// puts it on the command line; call Up before connecting, since starting the process does not mean
// that it listens yet.
struct SServer {
  std::uint16_t port = veyra::testing::FreePort();
  std::unique_ptr<veyra::testing::Peer> peer;
  explicit SServer(std::vector<std::string> extra) {
    auto& pki = TestPki();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port), "-cert",
                                     pki.Path("cert.pem"), "-key", pki.Path("key.pem"), "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer = std::make_unique<veyra::testing::Peer>(argv, pki.Path("s_server.log"));
  }
  // Checks the certificate first, so there is no wait for a server that had none to load.
  bool Up() { return TestPki().ok && peer->WaitListening(port); }
};

inline Task<Result<StreamPtr>> Dial(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Unexpected(Error::New(ec.message()));
  co_return StreamPtr(std::make_unique<net::TcpConn>(std::move(s)));
}

// Copies one way until a read or write fails, then closes both streams. That ends the Pipe running
// the other way, without which the && joining the two would not finish.
inline Task<void> Pipe(constant::Stream& from, constant::Stream& to) {
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto n = co_await from.Read(buf);
    if (!n || !co_await to.Write(std::span(buf).first(*n))) break;
  }
  to.Close();
  from.Close();
}

// Drops the result, so callers carry on after a failed write.
inline Task<void> Write(constant::Stream& s, ByteView b) { co_await s.Write(std::as_bytes(b)); }

// The first four fields are set in this order by the tests' brace initialisers. dataDials and
// clientRecordAfterData are outputs, to be read once Serve has returned.
struct ServerCfg {
  int version;
  std::string password;
  std::uint16_t handshakePort, dataPort;
  int dataDials = 0;
  bool corruptFirstFrame = false;  // v3: the first frame to the client fails its tag
  Bytes clientRecordAfterData;     // the first non-data record the client sent after the switch
};

// Relays records until the sender's Finished (the handshake record after its CCS): TLS 1.2.
inline Task<void> CopyHandshake(constant::Stream& from, constant::Stream& to) {
  // The encrypted Finished keeps record type 22 in TLS 1.2, so types alone suffice: 22, 22, 20, 22
  // ends after the fourth record. TLS 1.3 sends it as ApplicationData, which would not match.
  bool ccs = false;
  for (;;) {
    auto r = co_await ReadRecord(from);
    if (!r) co_return;
    co_await Write(to, *r);
    if ((*r)[0] == kChangeCipherSpec) ccs = true;
    else if (ccs && (*r)[0] == kHandshake) co_return;
  }
}

inline Task<void> ServeV1(StreamPtr c, StreamPtr h, ServerCfg& cfg) {
  // Both directions must have passed their Finished before the site is dropped; what the client
  // sends next is raw inner data.
  co_await (CopyHandshake(*c, *h) && CopyHandshake(*h, *c));
  h->Close();
  auto d = co_await Dial(cfg.dataPort);
  if (!d) co_return;
  ++cfg.dataDials;
  co_await (Pipe(*c, **d) && Pipe(**d, *c));
}

// After the switch: ApplicationData records (v2) or tagged frames (v3) from the client to D.
inline Task<void> FramesToData(constant::Stream& c, constant::Stream& d, std::optional<Hmac>* mac,
                               ServerCfg& cfg) {
  for (;;) {
    auto r = co_await ReadRecord(c);
    if (!r) break;
    // Anything but ApplicationData ends the relay and is kept for the test, such as the alert a
    // client sends on a bad tag.
    if ((*r)[0] != kApplicationData) {
      cfg.clientRecordAfterData = *r;
      break;
    }
    auto body = ByteView(*r).subspan(kHeaderLen);
    // A null mac means v2, whose records carry bare data. In v3 OpenFrame checks the tag and moves
    // the chain on, and the tag is then cut off.
    if (mac) {
      if (!OpenFrame(**mac, body)) {
        co_await Write(c, kBadRecordMacAlert);
        break;
      }
      body = body.subspan(kTagV3);
    }
    if (!co_await d.Write(std::as_bytes(body))) break;
  }
  c.Close();
  d.Close();
}

inline Task<void> DataToFrames(constant::Stream& d, constant::Stream& c, std::optional<Hmac>* mac,
                               bool corrupt) {
  std::array<std::uint8_t, kMaxFrameData> buf;
  for (;;) {
    auto n = co_await d.Read(std::as_writable_bytes(std::span(buf)));
    if (!n) break;
    Bytes f;
    if (mac) {
      f = SealFrame(**mac, ByteView(buf).first(*n));
      // exchange clears the flag, so only the first frame is spoiled. The flip hits its last
      // payload byte after sealing, so the tag no longer fits.
      if (std::exchange(corrupt, false)) f.back() ^= 1;
    } else {
      // The length is big-endian: 300 bytes give 0x01, 0x2c.
      f = {kApplicationData, 3, 3, std::uint8_t(*n >> 8), std::uint8_t(*n)};
      f.insert(f.end(), buf.begin(), buf.begin() + *n);
    }
    if (!co_await c.Write(std::as_bytes(std::span(f)))) break;
  }
  c.Close();
  d.Close();
}

// Serves v2 and v3: relays the handshake while watching for the client's first authenticated
// record, then swaps the site for the data server. In v3 the hello must carry a valid tag first.
inline Task<void> ServeTagged(StreamPtr c, StreamPtr h, ServerCfg& cfg) {
  Hmac challenge(cfg.password);  // v2
  std::optional<Hmac> hSR, hSRC, hSRS;
  std::array<std::uint8_t, 32> key{};
  if (cfg.version == 3) {
    auto hello = co_await ReadRecord(*c);
    if (!hello) co_return;
    auto& rec = *hello;
    // 76 = 5 + 4 + 2 + 32 + 1 + 32, a hello up to the end of a 32-byte session ID. Byte 5 is the
    // handshake type (1, ClientHello) and byte 43 the ID's length.
    bool valid = rec.size() >= 76 && rec[0] == kHandshake && rec[5] == 1 && rec[43] == 32;
    if (valid) {
      Bytes msg(rec.begin() + kHeaderLen, rec.end());
      std::fill(msg.begin() + 39 + 28, msg.begin() + 39 + 32, 0);
      auto tag = SessionIDTag(cfg.password, msg);
      // The tag sits at 72 to 75 of the record, which is 67 to 70 of the message zeroed above.
      valid = CRYPTO_memcmp(tag.data(), rec.data() + 44 + 28, 4) == 0;
    }
    // The hello goes on unchanged, tag included, because the TLS transcript covers it and the site
    // must see the same bytes as the client.
    co_await Write(*h, rec);
    if (!valid) {  // a probe: the real site answers
      co_await (Pipe(*c, *h) && Pipe(*h, *c));
      co_return;
    }
    auto sh = co_await ReadRecord(*h);
    if (!sh || sh->size() < 43) co_return;
    // The server random follows the record header (5), handshake header (4) and version (2), so it
    // spans 11 to 42.
    auto sr = ByteView(*sh).subspan(11, 32);
    key = XorKey(cfg.password, sr);
    Hmac base(cfg.password);
    base.Update(sr);
    // Three independent copies of one state: hSR tags relayed handshake records, and the 'C' and
    // 'S' added below give each direction of the data its own chain.
    hSR = hSRC = hSRS = base;
    static const std::uint8_t kC = 'C', kS = 'S';
    hSRC->Update(ByteView(&kC, 1));
    hSRS->Update(ByteView(&kS, 1));
    co_await Write(*c, *sh);
  }
  bool switched = false;
  Bytes first;
  auto hToC = [](constant::Stream& h, constant::Stream& c, ServerCfg& cfg, bool& switched,
                 Hmac& challenge, std::optional<Hmac>& hSR,
                 std::array<std::uint8_t, 32>& key) -> Task<void> {
    for (;;) {
      auto r = co_await ReadRecord(h);
      // switched is tested after the read, since it may change while the read waits. A site record
      // forwarded after that would land in the client's data stream.
      if (!r || switched) co_return;
      if (cfg.version == 2) {
        // Must come before the record is written to the client, whose answer is a digest over all
        // it has received.
        challenge.Update(*r);
      } else if ((*r)[0] == kApplicationData) {
        // The tag covers the XORed bytes, so the order matters. The record grows by 4: a body of
        // 100 bytes leaves with length 104.
        Bytes body(r->begin() + kHeaderLen, r->end());
        XorWith(body, key);
        hSR->Update(body);
        auto d = hSR->Digest();
        std::size_t len = body.size() + kTagV3;
        Bytes out{kApplicationData, 3, 3, std::uint8_t(len >> 8), std::uint8_t(len)};
        out.insert(out.end(), d.begin(), d.begin() + kTagV3);
        out.insert(out.end(), body.begin(), body.end());
        *r = std::move(out);
      }
      co_await Write(c, *r);
    }
  };
  auto cToH = [](constant::Stream& c, constant::Stream& h, ServerCfg& cfg, bool& switched,
                 Bytes& first, Hmac& challenge, std::optional<Hmac>& hSRC) -> Task<void> {
    for (int inspected = 0;;) {
      auto r = co_await ReadRecord(c);
      if (!r) break;
      auto body = ByteView(*r).subspan(kHeaderLen);
      if ((*r)[0] == kApplicationData) {
        // Only the first 16 ApplicationData records are checked, short ones included in the count;
        // later ones go straight to the site.
        if (cfg.version == 2 && inspected++ < 16 && body.size() >= kTagV2) {
          auto d = challenge.Digest();
          if (CRYPTO_memcmp(d.data(), body.data(), kTagV2) == 0) {
            switched = true;
            first.assign(body.begin() + kTagV2, body.end());
            break;
          }
        }
        // The client's own TLS records fail here and are relayed; a failed check leaves the chain
        // untouched, so the first real frame still verifies.
        if (cfg.version == 3 && OpenFrame(*hSRC, body)) {
          switched = true;
          first.assign(body.begin() + kTagV3, body.end());
          break;
        }
      }
      co_await Write(h, *r);
    }
    // Wakes hToC from its pending read; otherwise the && below would keep waiting.
    h.Close();
  };
  co_await (hToC(*h, *c, cfg, switched, challenge, hSR, key) &&
            cToH(*c, *h, cfg, switched, first, challenge, hSRC));
  if (!switched) co_return;
  auto d = co_await Dial(cfg.dataPort);
  if (!d) co_return;
  ++cfg.dataDials;
  // The data that came with the switching record goes out before the relay starts, which keeps the
  // byte order.
  co_await Write(**d, first);
  // hSRC carries on from the frame that caused the switch, while hSRS has tagged nothing yet.
  std::optional<Hmac>* in = cfg.version == 3 ? &hSRC : nullptr;
  std::optional<Hmac>* out = cfg.version == 3 ? &hSRS : nullptr;
  co_await (FramesToData(*c, **d, in, cfg) && DataToFrames(**d, *c, out, cfg.corruptFirstFrame));
}

inline Task<void> Serve(tcp::acceptor& acc, ServerCfg& cfg) {
  auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  StreamPtr c = std::make_unique<net::TcpConn>(std::move(s));
  auto h = co_await Dial(cfg.handshakePort);
  if (!h) co_return;
  if (cfg.version == 1)
    co_await ServeV1(std::move(c), std::move(*h), cfg);
  else
    co_await ServeTagged(std::move(c), std::move(*h), cfg);
}

}  // namespace veyra::transport::shadowtls::testing
