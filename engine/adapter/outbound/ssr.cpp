/*
 * Builds the ShadowsocksR outbound from its options and stacks its layers on each connection.
 * NewShadowSocksR picks cipher, obfs and protocol in that order, because each later choice needs
 * values from the earlier ones. For TCP, both dial paths meet in StreamConnContext, which wraps
 * the socket in obfs, cipher and protocol, then writes the destination address as the first data.
 * For UDP, the packet conn gets the cipher and protocol layers, and SsrPacketConn on top puts the
 * target address in front of each payload.
 */
#include "engine/adapter/outbound/ssr.h"

#include <cstring>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/netip/netip.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::adapter::outbound {

namespace dialer = component::dialer;
namespace core = transport::shadowsocks::core;
namespace shadowstream = transport::shadowsocks::shadowstream;
namespace obfs = transport::ssr::obfs;
namespace protocol = transport::ssr::protocol;
namespace socks5 = transport::socks5;

namespace {

// The local static is built on first use, so it does not depend on the initialization order of
// other globals.
const Error& ErrParseAddr() {
  static const Error e = Error::New("parse addr error");
  return e;
}

// The leading SOCKS address of a reply datagram: its length and the IP endpoint. Domain
// sources, unknown types and datagrams shorter than their address are refused.
Result<std::pair<std::size_t, netip::AddrPort>> SplitAddr(std::span<const std::byte> d) {
  // Must come before the type byte p[0] is read.
  if (d.empty()) return Unexpected(ErrParseAddr());
  const auto* p = reinterpret_cast<const std::uint8_t*>(d.data());
  switch (p[0]) {
    case socks5::kAtypIPv4: {
      // 1 type byte + 4 address bytes + 2 port bytes. The port is big-endian, so 00 35 gives 0 <<
      // 8 | 53 = 53.
      if (d.size() < 7) return Unexpected(ErrParseAddr());
      auto ip = netip::Addr::From4({p[1], p[2], p[3], p[4]});
      return std::pair{std::size_t(7), netip::AddrPort(ip, std::uint16_t(p[5] << 8 | p[6]))};
    }
    case socks5::kAtypIPv6: {
      // 1 type byte + 16 address bytes + 2 port bytes.
      if (d.size() < 19) return Unexpected(ErrParseAddr());
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), p + 1, 16);
      return std::pair{std::size_t(19),
                       netip::AddrPort(netip::Addr::From16(b), std::uint16_t(p[17] << 8 | p[18]))};
    }
    default:
      // A domain source (type 3) is well-formed but not an IP address: refused alike.
      return Unexpected(ErrParseAddr());
  }
}

// Sends the cipher's IV together with the first data, as the obfs plug-ins expect of the first
// write (http_simple puts the IV and the first bytes in the request path).
class IVWithFirstWrite final : public net::StreamWrapper {
 public:
  // The stream passed in must be a shadowstream::Conn, as the static_cast does not check it;
  // StreamConnContext tests this with a dynamic_cast first. conn_ refers to the object that the
  // base owns through up_, so the two share one lifetime.
  explicit IVWithFirstWrite(constant::StreamPtr up)
      : net::StreamWrapper(std::move(up)), conn_(static_cast<shadowstream::Conn&>(*up_)) {}
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    return conn_.WriteWithPrefix({}, data);
  }

 private:
  shadowstream::Conn& conn_;
};

class SsrPacketConn final : public net::PacketConnWrapper {
 public:
  SsrPacketConn(PacketConnPtr pc, constant::Addr server)
      : PacketConnWrapper(std::move(pc)), rAddr_(std::move(server)) {}

  // The target travels inside the packet, while the datagram itself goes to rAddr_, the server. A
  // null target, or one that yields no SOCKS address, is refused before anything is sent. For
  // example, "hi" to an IPv4 target becomes 7 + 2 = 9 bytes.
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override {
    socks5::Addr a;
    if (to) a = socks5::ParseAddrToSocksAddr(to);
    if (a.empty()) co_return Unexpected(Error::New("address is invalid"));
    std::vector<std::byte> pkt;
    pkt.reserve(a.size() + data.size());
    pkt.insert(pkt.end(), a.Bytes().begin(), a.Bytes().end());
    pkt.insert(pkt.end(), data.begin(), data.end());
    co_return co_await up_->WriteTo(pkt, rAddr_);
  }

  // The buffer needs room for the leading address as well as the payload, since both are received
  // into it. The address reported is the one in the packet, not the one the lower conn saw.
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override {
    auto r = co_await up_->ReadFrom(buf);
    if (!r) co_return Unexpected(r.error());
    auto split = SplitAddr(buf.first(r->first));
    if (!split) co_return Unexpected(split.error());
    const std::size_t n = r->first - split->first;
    // Source and destination can overlap, hence memmove. With a 9-byte datagram and an IPv4
    // header, the 2 payload bytes move from offset 7 to 0.
    std::memmove(buf.data(), buf.data() + split->first, n);
    co_return std::pair{n, constant::MakeUDPAddr(split->second)};
  }

  Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    auto r = co_await up_->WaitReadFrom();
    if (!r) co_return Unexpected(r.error());
    auto split = SplitAddr(r->data);
    if (!split) {
      // On this path the caller gets no result, so the buffer has to be given back here. On
      // success the release callback travels on with the result.
      if (r->release) r->release();
      co_return Unexpected(split.error());
    }
    // Only the view is narrowed; unlike in ReadFrom, no bytes are moved.
    r->data = r->data.subspan(split->first);
    r->from = constant::MakeUDPAddr(split->second);
    co_return std::move(*r);
  }

 private:
  constant::Addr rAddr_;
};

}  // namespace

// Exposed for the fuzz target of the reply address split.
Result<std::pair<std::size_t, netip::AddrPort>> SplitSsrPacketAddr(std::span<const std::byte> d) {
  return SplitAddr(d);
}

ShadowSocksR::ShadowSocksR(BaseParams p, ShadowSocksROption option, core::CipherPtr cipher,
                           obfs::ObfsPtr o, protocol::ProtocolPtr proto)
    : Base(std::move(p)),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(o)),
      protocol_(std::move(proto)) {}

PacketConnPtr ShadowSocksR::NewSsrPacketConn(PacketConnPtr pc, constant::Addr server) {
  return std::make_unique<SsrPacketConn>(std::move(pc), std::move(server));
}

// Each layer takes ownership of the one below, so closing s on failure closes the whole stack,
// including the socket that was moved in.
Task<Result<ConnPtr>> ShadowSocksR::StreamConnContext(const context::Context&, ConnPtr c,
                                                      const MetadataPtr& m) {
  constant::StreamPtr s = obfs_->StreamConn(std::move(c));
  s = cipher_->StreamConn(std::move(s));
  std::vector<std::byte> iv;
  // With a cipher whose stream is of another type, as with "none", iv stays empty and no wrapper
  // is added.
  if (auto* sc = dynamic_cast<shadowstream::Conn*>(s.get())) {
    // The IV has to be fetched before the first write, because the protocol layer is built with
    // it. It must also precede the wrapping, after which s no longer points to the
    // shadowstream::Conn itself.
    auto w = sc->ObtainWriteIV();
    if (!w) {
      s->Close();
      co_return Unexpected(w.error());
    }
    iv.assign(w->begin(), w->end());
    s = std::make_unique<IVWithFirstWrite>(std::move(s));
  }
  s = protocol_->StreamConn(std::move(s), iv);
  auto addr = SerializesSocksAddr(*m);
  if (!addr) {
    s->Close();
    co_return Unexpected(addr.error());
  }
  // The destination goes out before any payload, so the obfs and protocol layers see it as their
  // first data.
  auto w = co_await s->Write(std::as_bytes(std::span(*addr)));
  if (!w) {
    s->Close();
    co_return Unexpected(w.error());
  }
  co_return NewConn(std::move(s), *this);
}

Task<Result<ConnPtr>> ShadowSocksR::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                                const DialOptions& opts) {
  // The dialer is passed on by reference, so this has to stay a co_await: the suspended frame
  // keeps d alive until the dial ends.
  auto d = dialer::NewDialer(GetDialOptions(opts));
  co_return co_await DialContextWithDialer(ctx, d, m);
}

Task<Result<ConnPtr>> ShadowSocksR::DialContextWithDialer(const context::Context& ctx,
                                                          constant::Dialer& d,
                                                          const MetadataPtr& m) {
  auto c = co_await DialServer(ctx, d, option_.DialerProxy, addr_);
  if (!c) co_return Unexpected(c.error());
  // StreamConnContext closes the stack itself when it fails.
  co_return co_await StreamConnContext(ctx, std::move(*c), m);
}

Task<Result<PacketConnPtr>> ShadowSocksR::ListenPacketContext(const context::Context& ctx,
                                                              const MetadataPtr& m,
                                                              const DialOptions& opts) {
  auto d = dialer::NewDialer(GetDialOptions(opts));
  co_return co_await ListenPacketWithDialer(ctx, d, m);
}

Task<Result<PacketConnPtr>> ShadowSocksR::ListenPacketWithDialer(const context::Context& ctx,
                                                                 constant::Dialer& d,
                                                                 const MetadataPtr&) {
  auto pc = co_await ListenServerPacket(ctx, d, option_.DialerProxy, addr_, prefer_);
  if (!pc) co_return Unexpected(pc.error());
  // Layers go from the wire inwards: cipher, protocol, address. The address in front of the
  // payload is therefore covered by both. Only pc->conn is moved out, so pc->server can still be
  // used below.
  PacketConnPtr wrapped = cipher_->PacketConn(net::NewEnhancePacketConn(std::move(pc->conn)));
  wrapped = protocol_->PacketConn(std::move(wrapped));
  co_return NewPacketConn(NewSsrPacketConn(std::move(wrapped), constant::MakeUDPAddr(pc->server)),
                          *this);
}

constant::ProxyInfo ShadowSocksR::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option,
                                                      transport::ssr::tools::SourcePtr rand) {
  // Just the exact word "none" is mapped. "NONE" goes to PickCipher unchanged and is refused
  // there.
  std::string cipherWord = option.Cipher == "none" ? "dummy" : option.Cipher;
  const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
  auto cipher = core::PickCipher(cipherWord, {}, option.Password);
  if (!cipher)
    return Unexpected(
        Errorf("ssr %s cipher: %s initialize error: %w", addr, cipherWord, cipher.error()));

  std::vector<std::byte> key;
  int ivSize = 0;
  // This match is exact too: "Dummy" gets through PickCipher but then lands in the last branch, as
  // it is no stream cipher either.
  if (cipherWord == "dummy") {
    // Without a cipher the plug-ins still need a key, so 16 bytes are derived from the password,
    // and the IV size stays 0.
    key = core::Kdf(option.Password, 16);
  } else if (auto* sc = dynamic_cast<const core::StreamCipher*>(cipher->get())) {
    key = sc->Key;
    ivSize = int(sc->Stream()->IVSize());
  } else {
    // Ciphers that PickCipher knows but that are not stream ciphers end here, for instance
    // aes-128-gcm.
    return Unexpected(Errorf("%s is not none or a supported stream cipher in ssr", cipherWord));
  }

  obfs::Base ob{.Host = option.Server,
                .Port = option.Port,
                .Key = key,
                .IVSize = ivSize,
                .Param = option.ObfsParam,
                .Rand = rand};
  auto o = obfs::PickObfs(option.Obfs, ob);
  if (!o) return Unexpected(Errorf("ssr %s initialize obfs error: %w", addr, o.error()));

  // The protocol is told the overhead of the chosen obfs, which is why obfs is picked first.
  protocol::Base pb{
      .Key = key, .Overhead = o->overhead, .Param = option.ProtocolParam, .Rand = rand};
  auto proto = protocol::PickProtocol(option.Protocol, pb);
  if (!proto)
    return Unexpected(Errorf("ssr %s initialize protocol error: %w", addr, proto.error()));

  BaseParams p;
  p.Name = option.Name;
  p.Addr = addr;
  p.Type = constant::AdapterType::ShadowsocksR;
  p.UDP = option.UDP;
  p.TFO = option.TFO;
  p.MPTCP = option.MPTCP;
  p.Interface = option.Interface;
  p.RoutingMark = option.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(option.IPVersion);
  // The option is stored as given, so Option() still returns "none" where "dummy" was used
  // internally. The cipher can be moved now because the key and IV size were copied out of it
  // above.
  return std::make_shared<ShadowSocksR>(std::move(p), option, std::move(*cipher),
                                        std::move(o->obfs), std::move(*proto));
}

}  // namespace veyra::adapter::outbound
