/*
 * Ends the TCP connections and UDP flows that arrive as packets on a TUN device and passes them to
 * a handler with their original endpoints. One thread reads the device: UDP for the codec goes
 * straight to the flow table, the rest through a NAT that sends it to the kernel's listener or
 * into lwIP. Accepted connections and lwIP datagrams are matched to their flow by the remote port,
 * looked up in the same NAT. Init must succeed before Start, and Close undoes either, also after a
 * partial Init.
 */
#include "engine/listener/tun/stack.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/netstack/netstack.h"
#include "engine/listener/tun/nat.h"
#include "engine/listener/tun/packet.h"
#include "engine/listener/tun/udp_flows.h"

namespace veyra::listener::tun {

namespace asio = boost::asio;
using constant::Task;

Result<netip::Addr> PeerAddress(const netip::Prefix& p) {
  auto next = p.addr().Next();
  if (!next.IsValid() || !p.Contains(next))
    return Unexpected(Errorf("prefix %s has no second address", p.String()));
  return next;
}

namespace {

// The lwIP stack's TCP port on its netif: the netif is this device's alone, so any port does.
constexpr std::uint16_t kLwipTcpPort = 1;

// `local` is the device's own address, where the listeners sit; `peer` is the one after it, the
// far end the listeners see.
struct Family {
  netip::Addr local, peer;
};

// One stack for the three kinds: TCP by the kernel or by lwIP, UDP by the codec or by lwIP.
// The device's packets are read on one thread of the stack's own; what it ends is handed to
// the handler on the connection pool's executors.
class TunStack final : public Stack, public std::enable_shared_from_this<TunStack> {
 public:
  TunStack(StackOptions o, bool kernelTcp, bool lwipUdp)
      : o_(std::move(o)), kernelTcp_(kernelTcp), lwipUdp_(lwipUdp) {}
  // The reader thread uses a bare `this`, so it has to be joined before the members go.
  ~TunStack() override { Close(); }

  // Runs once the object is owned by a shared_ptr, because weak_from_this below yields nothing
  // before that. The listeners come first, as the NATs are built with their ports. After a failure
  // the caller has to call Close, which copes with members not yet set.
  Result<void> Init() {
    const auto& d = o_.Device->Options();
    for (const auto* list : {&d.Inet4Address, &d.Inet6Address}) {
      if (list->empty()) continue;
      // Just the first prefix of a family is used for the stack's addresses.
      auto peer = PeerAddress(list->front());
      if (!peer) return Unexpected(peer.error());
      (list == &d.Inet4Address ? v4_ : v6_) = Family{list->front().addr(), *peer};
    }
    if (!v4_ && !v6_) return Unexpected(Error::New("tun has no address"));
    // Not needed for the kernel's TCP with the codec's UDP alone.
    bool needLwip = !kernelTcp_ || lwipUdp_;
    std::uint16_t tcpPort = 0, udp4 = 0, udp6 = 0;
    if (kernelTcp_) {
      if (auto r = ListenKernel(tcpPort); !r) return r;
    }
    if (needLwip) {
      std::vector<netip::Prefix> local;
      if (v4_) local.emplace_back(v4_->local, 32);
      if (v6_) local.emplace_back(v6_->local, 128);
      auto dev = component::netstack::Device::New(local, d.MTU);
      if (!dev) return Unexpected(dev.error());
      lwip_ = std::move(*dev);
      if (auto r = lwip_->Start(); !r) return r;
      if (!kernelTcp_) {
        tcpPort = kLwipTcpPort;
        for (bool six : {false, true}) {
          if (six ? !v6_ : !v4_) continue;
          auto l = lwip_->ListenTCP(runtime::ConnectionExecutor(), tcpPort, six);
          if (!l) return Unexpected(l.error());
          lwipTcp_.push_back(std::move(*l));
        }
      }
      if (lwipUdp_) {
        for (bool six : {false, true}) {
          if (six ? !v6_ : !v4_) continue;
          auto u = lwip_->ListenUDP(runtime::ConnectionExecutor(), six);
          if (!u) return Unexpected(u.error());
          auto port = constant::EndpointOf((*u)->LocalAddr());
          (six ? udp6 : udp4) = port ? port->port() : 0;
          // Indexed by the bool: 0 is IPv4, 1 is IPv6. AnswerOn picks its socket the same way.
          lwipUdpSock_[six] = std::shared_ptr<constant::PacketConn>(std::move(*u));
        }
      }
    }
    auto fam = [](const std::optional<Family>& f) -> std::optional<NatFamily> {
      if (!f) return std::nullopt;
      return NatFamily{f->local, f->peer};
    };
    // One table per family: the lwIP UDP sockets of the two families have ports of their own.
    nat4_ = std::make_unique<Nat>(fam(v4_), std::nullopt, tcpPort, udp4, o_.MaxFlows);
    nat6_ = std::make_unique<Nat>(std::nullopt, fam(v6_), tcpPort, udp6, o_.MaxFlows);
    // The answer callback holds the stack weakly, so flows do not keep it alive; the handler is
    // held by its own shared_ptr and stays valid without the stack.
    flows_ = std::make_unique<UdpFlows>(
        [w = weak_from_this()](netip::AddrPort from, netip::AddrPort to, std::uint16_t tag,
                               std::span<const std::uint8_t> payload) {
          return Answer(w, from, to, tag, payload);
        },
        [h = o_.Handler](std::shared_ptr<constant::PacketConn> c, netip::AddrPort s,
                         netip::AddrPort d) { h->NewPacketConnection(std::move(c), s, d); },
        o_.UDPTimeout, o_.MaxFlows);
    return {};
  }

  Result<void> Start() override {
    if (lwip_) {
      // Set before the reader starts, so that lwIP's answer to the first packet already has a way
      // out.
      lwip_->SetOutput([this](std::span<const std::uint8_t> out) { FromLwip(out); });
    }
    // The tasks share ownership of the stack, so it lives until they have ended; Close is what
    // makes them end.
    auto self = shared_from_this();
    for (auto& l : kernelListeners_)
      runtime::Spawn(l->GetExecutor(), AcceptKernel(self, l), "tun accept");
    // The task gets a bare listener pointer, valid because `self` keeps lwipTcp_ alive and the
    // list does not change after Init.
    for (auto& l : lwipTcp_)
      runtime::Spawn(runtime::ConnectionExecutor(), AcceptLwip(self, l.get()), "tun accept");
    for (auto& u : lwipUdpSock_)
      if (u) runtime::Spawn(u->GetExecutor(), ReadLwipUdp(self, u), "tun udp");
    // Started last, when the listeners, tables and tasks it feeds are in place.
    reader_ = std::thread([this] { ReadDevice(); });
    return {};
  }

  void Close() override {
    // Set before the listeners close, so that a task woken by a closed listener sees it and stops.
    // A second caller returns at once, even while the first is still closing.
    if (closed_.exchange(true)) return;
    // The device's Close wakes the reader; the owner closes it first.
    for (auto& l : kernelListeners_) l->Close();
    for (auto& l : lwipTcp_) l->Close();
    for (auto& u : lwipUdpSock_)
      if (u) u->Close();
    if (flows_) flows_->Close();
    // Goes before the join: ReadDevice leaves only when Read returns 0, and a join ahead of this
    // would wait for a reader still blocked.
    o_.Device->Shutdown();
    if (reader_.joinable()) reader_.join();
    if (lwip_) {
      // The output callback holds a bare `this`. It is removed after the join, when the reader can
      // no longer feed packets in, and before lwIP closes.
      lwip_->SetOutput(nullptr);
      lwip_->Close();
    }
  }

 private:
  // The first family binds port 0 and takes what the kernel picks; the second must get the same
  // number, since both NATs are built with one TCP port. If IPv4 got 40001, IPv6 asks for 40001
  // too, and Init fails if that is taken.
  Result<void> ListenKernel(std::uint16_t& port) {
    for (const auto* f : {&v4_, &v6_}) {
      if (!*f) continue;
      auto addr = netip::AddrPort((*f)->local, port).String();
      auto l = adapter::inbound::ListenControl("tcp", addr, nullptr);
      if (!l) return Unexpected(l.error());
      if (port == 0) {
        auto ep = constant::EndpointOf((*l)->Addr());
        port = ep ? ep->port() : 0;
      }
      kernelListeners_.push_back(std::move(*l));
    }
    return {};
  }

  Nat& NatOf(const netip::Addr& a) { return a.Is4() ? *nat4_ : *nat6_; }

  void ReadDevice() {
    const std::size_t hlen = o_.Device->VnetHdr() ? TunDevice::kVnetHdrLen : 0;
    std::vector<std::uint8_t> buf(65536 + hlen);
    for (;;) {
      std::size_t n = o_.Device->Read(buf);
      if (n == 0) return;
      // Too short to hold even the virtio header.
      if (n < hlen) continue;
      // Empty when the device has no such header; otherwise it is kept beside the packet and
      // written back with it.
      std::span<const std::uint8_t> hdr(buf.data(), hlen);
      std::span<std::uint8_t> pkt(buf.data() + hlen, n - hlen);
      auto v = ParsePacket(pkt);
      if (!v) continue;  // other protocols, fragments, broken lengths
      // virtio_net_hdr: flags first; VIRTIO_NET_HDR_F_NEEDS_CSUM is bit 0.
      v->partialCsum = hlen != 0 && (hdr[0] & 1) != 0;
      // With both false, UDP goes to the codec without any NAT, and TCP goes through the NAT to
      // the kernel.
      bool lwipTcp = v->proto == kProtoTCP && !kernelTcp_;
      bool lwipUdp = v->proto == kProtoUDP && lwipUdp_;
      if (!lwipTcp && !lwipUdp && v->proto == kProtoUDP) {
        std::size_t ulen = (std::size_t{pkt[v->l4Offset + 4]} << 8) | pkt[v->l4Offset + 5];
        // Tag 0 marks a codec flow; AnswerOn reads it back to choose how to reply. ParsePacket has
        // ensured that ulen is at least 8 and within the packet.
        flows_->Input(v->src, v->dst, 0, pkt.subspan(v->l4Offset + 8, ulen - 8));
        continue;
      }
      // Rewrites `pkt` in place; the verdict says where the result goes. Any verdict other than
      // the two below drops the packet.
      switch (NatOf(v->dst.addr()).Rewrite(pkt, *v, Nat::Clock::now())) {
        case Nat::Verdict::Reply:
          o_.Device->Write(pkt, hdr);  // the kernel's answer, back to the flow's source
          break;
        case Nat::Verdict::Forward:
          if (lwipTcp || lwipUdp) {
            CompleteChecksum(pkt, *v);  // lwIP verifies every checksum
            lwip_->Input(pkt);
          } else {
            // Into the kernel, towards its listener; a GSO segment stays one.
            o_.Device->Write(pkt, hdr);
          }
          break;
        default:
          break;
      }
    }
  }

  // lwIP's answers: rewritten back to the flow's endpoints, out through the device.
  void FromLwip(std::span<const std::uint8_t> out) {
    // Output is never called in parallel; one buffer per thread spares an allocation a packet.
    thread_local std::vector<std::uint8_t> pkt;
    // A copy, as `out` is read-only and Rewrite edits in place.
    pkt.assign(out.begin(), out.end());
    auto v = ParsePacket(pkt);
    if (!v) return;
    if (NatOf(v->dst.addr()).Rewrite(pkt, *v, Nat::Clock::now()) == Nat::Verdict::Reply)
      o_.Device->Write(pkt);
  }

  // Flows may outlive the stack; theirs is only a weak hold.
  static Task<Result<void>> Answer(std::weak_ptr<TunStack> w, netip::AddrPort from,
                                   netip::AddrPort to, std::uint16_t tag,
                                   std::span<const std::uint8_t> payload) {
    // The locked pointer lives in the coroutine's frame, so the stack cannot go away while the
    // send below is suspended.
    auto self = w.lock();
    if (!self || self->closed_) co_return Unexpected(ErrNetClosing());
    co_return co_await self->AnswerOn(from, to, tag, payload);
  }

  // `payload` is a view: the caller's buffer has to last until the task completes.
  Task<Result<void>> AnswerOn(netip::AddrPort from, netip::AddrPort to, std::uint16_t tag,
                              std::span<const std::uint8_t> payload) {
    if (tag == 0) {
      // The packet is built from nothing, so here the answer carries whatever source `from` names.
      o_.Device->Write(BuildUdpPacket(from, to, payload));
      co_return Result<void>{};
    }
    // An lwIP flow: sent from its socket to the pooled port; the NAT restores the endpoints,
    // so the answer always comes from the flow's destination.
    bool six = to.addr().Is6();
    auto& sock = lwipUdpSock_[six];
    const auto& fam = six ? v6_ : v4_;
    if (!sock || !fam) co_return Unexpected(Error::New("udp: no socket for the family"));
    auto r =
        co_await sock->WriteTo({reinterpret_cast<const std::byte*>(payload.data()), payload.size()},
                               constant::MakeUDPAddr(netip::AddrPort(fam->peer, tag)));
    if (!r) co_return Unexpected(r.error());
    co_return Result<void>{};
  }

  void Hand(constant::StreamPtr conn, std::uint8_t proto) {
    auto peer = constant::EndpointOf(conn->RemoteAddr());
    std::optional<NatSession> s;
    // The remote port is the key the NAT gave the flow. Unmap matters because an IPv4 peer may
    // show up as an IPv4-mapped IPv6 address, which would select the wrong table.
    if (peer) s = NatOf(peer->addr().Unmap()).Lookup(proto, peer->port());
    if (!s) {
      conn->Close();  // no flow of the device: someone connected to the port itself
      return;
    }
    o_.Handler->NewConnection(std::move(conn), s->src, s->dst);
  }

  static Task<void> AcceptKernel(std::shared_ptr<TunStack> self,
                                 adapter::inbound::TcpListenerPtr l) {
    asio::steady_timer backoff(co_await asio::this_coro::executor);
    for (;;) {
      auto c = co_await l->Accept();
      // Tested before the error: closing the listener fails Accept as well, and that must end the
      // loop instead of being retried.
      if (self->closed_) co_return;
      if (!c) {
        // A short pause, so that an Accept that keeps failing does not spin.
        backoff.expires_after(std::chrono::milliseconds(5));
        co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      self->Hand(std::move(*c), kProtoTCP);
    }
  }

  static Task<void> AcceptLwip(std::shared_ptr<TunStack> self,
                               component::netstack::TcpListener* l) {
    for (;;) {
      auto c = co_await l->Accept();
      // Unlike the kernel's listener, an error here ends the task without a retry.
      if (!c || self->closed_) co_return;
      self->Hand(std::move(*c), kProtoTCP);
    }
  }

  static Task<void> ReadLwipUdp(std::shared_ptr<TunStack> self,
                                std::shared_ptr<constant::PacketConn> sock) {
    std::vector<std::byte> buf(65535);
    for (;;) {
      auto r = co_await sock->ReadFrom(buf);
      if (!r || self->closed_) co_return;
      auto from = constant::EndpointOf(r->second);
      if (!from) continue;
      auto s = self->NatOf(from->addr().Unmap()).Lookup(kProtoUDP, from->port());
      if (!s) continue;
      // The NAT's port becomes the flow's tag, which AnswerOn later uses as the destination port.
      // The payload is a view of `buf`, overwritten by the next read.
      self->flows_->Input(s->src, s->dst, from->port(),
                          {reinterpret_cast<const std::uint8_t*>(buf.data()), r->first});
    }
  }

  StackOptions o_;
  bool kernelTcp_, lwipUdp_;
  std::optional<Family> v4_, v6_;
  std::unique_ptr<Nat> nat4_, nat6_;
  std::unique_ptr<UdpFlows> flows_;
  std::vector<adapter::inbound::TcpListenerPtr> kernelListeners_;
  std::shared_ptr<component::netstack::Device> lwip_;
  std::vector<std::unique_ptr<component::netstack::TcpListener>> lwipTcp_;
  std::shared_ptr<constant::PacketConn> lwipUdpSock_[2];
  std::thread reader_;
  // Atomic, since Close sets it while tasks on other threads read it.
  std::atomic<bool> closed_ = false;
};

// The stack is shared with its tasks; the owner's handle closes it when dropped.
class StackHandle final : public Stack {
 public:
  explicit StackHandle(std::shared_ptr<TunStack> s) : s_(std::move(s)) {}
  // The accept tasks own the TunStack too, so dropping this pointer alone would not destroy it
  // while they wait.
  ~StackHandle() override { Close(); }
  Result<void> Start() override { return s_->Start(); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<TunStack> s_;
};

}  // namespace

Result<std::unique_ptr<Stack>> NewStack(const std::string& kind, StackOptions o) {
  bool kernelTcp, lwipUdp;
  if (kind == "system")
    kernelTcp = true, lwipUdp = false;
  else if (kind == "gvisor")
    kernelTcp = false, lwipUdp = true;
  else if (kind == "mixed")
    kernelTcp = true, lwipUdp = true;
  else
    return Unexpected(Errorf("unknown stack: %s", kind));
  // Init is a separate step because weak_from_this does not work inside a constructor.
  auto s = std::make_shared<TunStack>(std::move(o), kernelTcp, lwipUdp);
  if (auto r = s->Init(); !r) {
    // Releases the listeners opened so far; it also shuts the device down, so the caller cannot go
    // on using it with another stack.
    s->Close();
    return Unexpected(r.error());
  }
  return std::unique_ptr<Stack>(new StackHandle(std::move(s)));
}

}  // namespace veyra::listener::tun
