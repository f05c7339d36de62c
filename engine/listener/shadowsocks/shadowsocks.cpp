/*
 * Accepts Shadowsocks clients over TCP and UDP, decrypts what they send and passes it on to the
 * engine's tunnel. New fills in the default additions and chooses a listener by cipher name; the
 * listener's Start then opens the sockets, which the common base owns and closes. Datagrams from
 * both listeners meet in HandOff, which wraps them in a Packet that holds the read buffer until it
 * is dropped and seals answers through its Replier. Streams run through a HandleConn coroutine
 * that learns the destination first and then gives the connection to the shared handler.
 */
#include "engine/listener/shadowsocks/shadowsocks.h"

#include <cstring>

#include "engine/common/net/deadline_conn.h"
#include "engine/common/pool/allocator.h"
#include "engine/listener/server/server.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/shadowsocks/method/service.h"
#include "engine/transport/shadowsocks/shadowaead/packet.h"
#include "engine/transport/uot/uot.h"

namespace veyra::listener::shadowsocks {

namespace {

using constant::Task;
namespace ss = transport::shadowsocks;
namespace socks5 = transport::socks5;
using ss::method::Replier;

constexpr std::string_view kDefaultName = "DEFAULT-SHADOWSOCKS";

// One received datagram: the payload is the part of the read buffer behind the destination,
// answers are sealed by the replier and sent from the socket it arrived on.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // client_ is read through reply_, which works because reply_ is declared before it; the
  // parameter itself is already moved from by then.
  Packet(std::shared_ptr<net::UdpConn> pc, std::shared_ptr<Replier> reply,
         std::span<const std::byte> payload, std::function<void()> release)
      : pc_(std::move(pc)),
        reply_(std::move(reply)),
        client_(reply_->Client()),
        payload_(payload),
        release_(std::move(release)) {}
  ~Packet() override { Drop(); }

  std::span<const std::byte> Data() const override { return payload_; }
  // The callback is emptied before it is called, so a second Drop, or the destructor after a Drop,
  // does not give the buffer back twice. Views obtained from Data() end here, since the payload
  // lies in that buffer.
  void Drop() override {
    if (auto r = std::exchange(release_, nullptr)) r();
    payload_ = {};
  }
  // The client's address as it was when the datagram arrived; the server's own socket address is
  // InAddr.
  constant::Addr LocalAddr() const override { return client_; }
  constant::Addr InAddr() const override { return pc_->LocalAddr(); }

  // Here from is the origin of the answer and is sealed in front of the payload; the datagram
  // itself goes to the client. It uses neither the payload nor the release callback, so it still
  // works after Drop. The packet, b and from have to outlive the coroutine.
  Task<Result<std::size_t>> WriteBack(std::span<const std::byte> b,
                                      const constant::Addr& from) override {
    if (!from) co_return Unexpected(Error::New("address is invalid"));
    auto source = socks5::ParseAddrToSocksAddr(from);
    if (source.empty()) co_return Unexpected(Error::New("address is invalid"));
    pool::Bytes buf = pool::Get(65536);
    auto sealed = reply_->Seal(buf.Span(), source, b);
    if (!sealed) co_return Unexpected(sealed.error());
    // Asked again for each answer instead of using client_, so that a replier reporting a newer
    // address is followed.
    auto to = reply_->Client();
    // The sealed view points into buf, which the coroutine's frame keeps until the write has
    // finished.
    co_return co_await pc_->WriteTo(*sealed, to);
  }

 private:
  std::shared_ptr<net::UdpConn> pc_;
  std::shared_ptr<Replier> reply_;
  constant::Addr client_;
  std::span<const std::byte> payload_;
  std::function<void()> release_;
};

// The metadata is built first because it reads p.reply, which is moved into the packet right
// after. From there on the packet alone is responsible for calling release, and p.payload stays a
// view into the buffer that release gives back.
void HandOff(constant::Tunnel* tunnel, const std::shared_ptr<net::UdpConn>& pc,
             const in::Additions& additions, ss::method::InPacket p,
             std::function<void()> release) {
  auto md = in::NewPacket(p.destination.Bytes(), p.reply->Client(), pc->LocalAddr(),
                          constant::Type::SHADOWSOCKS, additions);
  tunnel->HandleUDPPacket(
      std::make_unique<Packet>(pc, std::move(p.reply), p.payload, std::move(release)),
      std::move(md));
}

// Datagrams are decrypted where they lie, so the const view is made writable. This holds only for
// a buffer that is itself writable memory.
std::span<std::byte> Writable(const constant::WaitReadResult& r) {
  return {const_cast<std::byte*>(r.data.data()), r.data.size()};
}

// What both listeners keep.
class Server : public constant::MultiAddrListener {
 public:
  explicit Server(config::ShadowsocksServer cfg) : cfg_(std::move(cfg)) {}
  std::vector<constant::Addr> AddrList() const override { return sockets_.AddrList(); }
  Result<void> Close() override { return sockets_.Close(); }
  std::string Config() const override { return cfg_.String(); }

 protected:
  config::ShadowsocksServer cfg_;
  // As a base member it outlives the derived listener's service, cipher and handler during
  // destruction. The socket callbacks therefore capture shared pointers by value and not the
  // listener itself.
  server::Sockets sockets_;
};

// ---- service listener ----

class ServiceListener final : public Server {
 public:
  ServiceListener(config::ShadowsocksServer cfg, ss::method::ServicePtr svc,
                  std::shared_ptr<handoff::ListenerHandler> handler)
      : Server(std::move(cfg)), svc_(std::move(svc)), handler_(std::move(handler)) {}

  // Stops at the first socket that fails and leaves the earlier ones to sockets_. For "a,b" with
  // UDP on, the order is UDP a, TCP a, UDP b, TCP b.
  Result<void> Start() {
    for (const auto& addr : server::SplitListen(cfg_.Listen)) {
      if (cfg_.Udp) {
        auto pc = sockets_.OpenUDP(addr);
        if (!pc) return Unexpected(pc.error());
        sockets_.ServeUDP(*pc, [svc = svc_, h = handler_, pc = *pc](constant::WaitReadResult r) {
          auto p = svc->OpenPacket(Writable(r), r.from);
          if (!p) {
            // No Packet exists yet on this path, so the buffer has to be given back here; the
            // client gets no answer.
            if (r.release) r.release();
            return;
          }
          HandOff(h->Config().Tunnel, pc, h->Config().Additions, std::move(*p),
                  std::move(r.release));
        });
      }
      auto l = sockets_.OpenTCP(addr);
      if (!l) return Unexpected(l.error());
      sockets_.ServeTCP(*l, [svc = svc_, h = handler_](constant::StreamPtr c) {
        // A static coroutine with parameters by value: the service and handler live in its frame,
        // independent of the callback's captures and of the listener.
        return HandleConn(svc, h, std::move(c));
      });
    }
    return {};
  }

  // The additions of a service connection travel in its context (none here: the handler's own
  // apply).
  static Task<void> HandleConn(ss::method::ServicePtr svc,
                               std::shared_ptr<handoff::ListenerHandler> h, constant::StreamPtr c) {
    handoff::InboundContext md;
    md.Protocol = "shadowsocks";
    // Read before the handshake, which takes the stream away.
    md.Source = handoff::Endpoint::FromAddr(c->RemoteAddr());
    auto req = co_await svc->Handshake(std::move(c));
    if (!req) co_return;  // the connection went with the failed handshake: closed
    md.Destination = handoff::Endpoint::FromAddr(transport::uot::ToNetAddr(req->destination));
    auto ctx = handoff::WithAdditions(context::Context::Background(), {});
    auto r = co_await h->NewConnection(ctx, std::move(req->conn), std::move(md));
    if (!r) h->NewError(ctx, r.error());
  }

 private:
  ss::method::ServicePtr svc_;
  std::shared_ptr<handoff::ListenerHandler> handler_;
};

// ---- cipher listener ----

// Seals with the registry's cipher: AEAD, stream, or nothing ("dummy").
class CipherReplier final : public Replier {
 public:
  CipherReplier(ss::core::CipherPtr c, constant::Addr client)
      : c_(std::move(c)), client_(std::move(client)) {}
  // Lays out salt or IV, address, payload and tag in out. With aes-128-gcm, an IPv4 source and 100
  // bytes of payload that is 16 + 7 + 100 + 16 = 139 bytes; with "dummy" it is 107, as prefix and
  // tag stay 0.
  Result<std::span<std::byte>> Seal(std::span<std::byte> out, socks5::AddrView source,
                                    std::span<const std::byte> payload) override {
    std::size_t prefix = 0, tag = 0;
    if (auto* a = dynamic_cast<const ss::core::AeadCipher*>(c_.get())) {
      prefix = a->Aead()->SaltSize();
      tag = 16;
    } else if (auto* s = dynamic_cast<const ss::core::StreamCipher*>(c_.get())) {
      prefix = s->Stream()->IVSize();
    }
    // Checked before the first byte is written: an answer that does not fit is refused whole,
    // neither cut nor written past the end.
    if (prefix + source.size() + payload.size() + tag > out.size())
      return Unexpected(veyra::ErrShortBuffer());
    std::memcpy(out.data() + prefix, source.Bytes().data(), source.size());
    // An empty span may have a null pointer, which memmove must not get even for zero bytes.
    if (!payload.empty())
      std::memmove(out.data() + prefix + source.size(), payload.data(), payload.size());
    // The plaintext already sits behind the room for salt or IV, so Pack gets two views of one
    // buffer and no second buffer is needed.
    auto plain = out.subspan(prefix, source.size() + payload.size());
    if (auto* a = dynamic_cast<const ss::core::AeadCipher*>(c_.get()))
      return ss::shadowaead::Pack(out, plain, *a->Aead());
    if (auto* s = dynamic_cast<const ss::core::StreamCipher*>(c_.get()))
      return ss::shadowstream::Pack(out, plain, *s->Stream());
    return plain;
  }
  constant::Addr Client() const override { return client_; }

 private:
  ss::core::CipherPtr c_;
  constant::Addr client_;
};

// Opens a datagram in place; the plaintext.
Result<std::span<std::byte>> OpenDatagram(const ss::core::Cipher& c, std::span<std::byte> pkt) {
  if (auto* a = dynamic_cast<const ss::core::AeadCipher*>(&c)) {
    // The plaintext goes behind the salt in the same buffer. A datagram no longer than the salt
    // yields an empty output view, because subspan past the end is undefined; judging the datagram
    // is left to Unpack.
    std::size_t s = a->Aead()->SaltSize();
    return ss::shadowaead::Unpack(pkt.size() > s ? pkt.subspan(s) : std::span<std::byte>(), pkt,
                                  *a->Aead());
  }
  if (auto* st = dynamic_cast<const ss::core::StreamCipher*>(&c)) {
    std::size_t s = st->Stream()->IVSize();
    return ss::shadowstream::Unpack(pkt.size() > s ? pkt.subspan(s) : std::span<std::byte>(), pkt,
                                    *st->Stream());
  }
  return pkt;
}

class CipherListener final : public Server {
 public:
  CipherListener(config::ShadowsocksServer cfg, ss::core::CipherPtr cipher,
                 std::shared_ptr<handoff::ListenerHandler> handler, in::Additions additions)
      : Server(std::move(cfg)),
        cipher_(std::move(cipher)),
        handler_(std::move(handler)),
        additions_(std::move(additions)) {}

  Result<void> Start() {
    for (const auto& addr : server::SplitListen(cfg_.Listen)) {
      if (cfg_.Udp) {
        auto pc = sockets_.OpenUDP(addr);
        if (!pc) return Unexpected(pc.error());
        sockets_.ServeUDP(*pc, [c = cipher_, h = handler_, add = additions_,
                                pc = *pc](constant::WaitReadResult r) {
          auto plain = OpenDatagram(*c, Writable(r));
          // A failed decryption and a missing or incomplete address both become 0 and share one
          // drop path.
          const std::size_t alen = plain ? DatagramAddrLen(*plain) : 0;
          if (alen == 0) {
            if (r.release) r.release();
            return;
          }
          // Splits the plaintext without copying: with a 14-byte address and 20 bytes in all, the
          // payload is the last 6. Both views stay valid until the buffer is released.
          ss::method::InPacket p{socks5::AddrView(plain->first(alen)), plain->subspan(alen),
                                 std::make_shared<CipherReplier>(c, r.from)};
          HandOff(h->Config().Tunnel, pc, add, std::move(p), std::move(r.release));
        });
      }
      auto l = sockets_.OpenTCP(addr);
      if (!l) return Unexpected(l.error());
      sockets_.ServeTCP(*l, [c = cipher_, h = handler_, add = additions_](constant::StreamPtr s) {
        return HandleConn(c, h, std::move(s), add);
      });
    }
    return {};
  }

  static Task<void> HandleConn(ss::core::CipherPtr cipher,
                               std::shared_ptr<handoff::ListenerHandler> h, constant::StreamPtr c,
                               in::Additions additions) {
    auto conn = net::NewDeadlineConn(cipher->StreamConn(std::move(c)));
    // The decrypted stream begins with the destination, so it has to be taken off before the
    // handler sees the payload.
    auto target = co_await socks5::ReadAddr0(*conn);
    if (!target) {
      conn->Close();
      co_return;
    }
    auto b = target->Bytes();
    // HandleSocket takes the address as a vector of its own, hence the copy.
    std::vector<std::byte> bytes(b.begin(), b.end());
    co_await h->HandleSocket(std::move(bytes), std::move(conn), std::move(additions));
  }

 private:
  ss::core::CipherPtr cipher_;
  std::shared_ptr<handoff::ListenerHandler> handler_;
  in::Additions additions_;
};

}  // namespace

// A host name counts type, length, name and port, so ten letters give 1 + 1 + 10 + 2 = 14; with
// one byte missing the result is 0.
std::size_t DatagramAddrLen(std::span<const std::byte> plain) {
  return ss::method::SocksAddrLen(plain);
}

Result<ServerPtr> NewCipherListener(const config::ShadowsocksServer& cfg, constant::Tunnel* tunnel,
                                    in::Additions additions) {
  auto cipher = ss::core::PickCipher(cfg.Cipher, {}, cfg.Password);
  if (!cipher) return Unexpected(cipher.error());
  // The additions are passed without a move here, as the listener below still needs them for its
  // own datagrams and streams.
  auto h = server::NewHandler(tunnel, constant::Type::SHADOWSOCKS, additions, cfg.MuxOption);
  if (!h) return Unexpected(h.error());
  auto l = std::make_unique<CipherListener>(cfg, std::move(*cipher), std::move(*h),
                                            std::move(additions));
  if (auto r = l->Start(); !r) return Unexpected(r.error());  // l closes what it opened
  return ServerPtr(std::move(l));
}

Result<ServerPtr> New(const config::ShadowsocksServer& cfg, constant::Tunnel* tunnel,
                      in::Additions additions) {
  // Done before the choice of listener, so that both kinds get the default name.
  additions = server::DefaultAdditions(std::move(additions), kDefaultName);
  if (!ss::method::ServiceKindOf(cfg.Cipher))
    return NewCipherListener(cfg, tunnel, std::move(additions));
  auto h = server::NewHandler(tunnel, constant::Type::SHADOWSOCKS, additions, cfg.MuxOption);
  if (!h) return Unexpected(h.error());
  // Built before any socket is opened, so a bad key is reported without touching the port.
  auto svc = ss::method::NewService(cfg.Cipher, cfg.Password);
  if (!svc) return Unexpected(svc.error());
  auto l = std::make_unique<ServiceListener>(cfg, std::move(*svc), std::move(*h));
  if (auto r = l->Start(); !r) return Unexpected(r.error());
  return ServerPtr(std::move(l));
}

Result<SSURL> ParseSSURL(std::string_view text) { return server::ParseServerURL(text); }

}  // namespace veyra::listener::shadowsocks
