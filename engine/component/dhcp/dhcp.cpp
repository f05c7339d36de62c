/*
 * Finds a link's DNS servers by broadcasting one DHCP discover and decoding the reply.
 * ResolveDNSFromDHCP opens the client socket, spawns Receive on the socket's executor, sends the
 * encoded message and then waits for either a result or the end of the context. Receive runs
 * ReceiveOffer, which reads datagrams until one matches the transaction id, and hands its result
 * back through a one-slot channel. Socket and channel are shared because the spawned coroutine can
 * outlive the call; closing the socket on return is what ends its read.
 */
#include "engine/component/dhcp/dhcp.h"

#include <net/if.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <random>

#include "engine/common/runtime/runtime.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/iface/iface.h"
#include "engine/component/sockopt/sockopt.h"
#include "engine/dns/client.h"

namespace veyra::component::dhcp {

namespace asio = boost::asio;
using constant::Task;

namespace {

// Offset of the cookie: 12 bytes from op to flags, four 4-byte addresses, 16 bytes of hardware
// address, 64 of server name and 128 of boot file make 236. Options start at 240.
constexpr std::size_t kFixed = 236;  // op .. file
constexpr std::uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr std::size_t kMinSize = 300;  // BOOTP's minimum, which some servers insist on
constexpr std::size_t kReadSize = 576;

// The id tells our offer from replies meant for other clients, which can reach the same port as
// broadcasts.
std::uint32_t RandomXid() {
  std::random_device rd;
  return (static_cast<std::uint32_t>(rd()) << 16) ^ static_cast<std::uint32_t>(rd());
}

}  // namespace

// Decode joins repeated options, so a message with option 53 twice holds two bytes here and counts
// as having no type.
std::optional<std::uint8_t> Message::Type() const {
  auto it = Options.find(53);
  if (it == Options.end() || it->second.size() != 1) return std::nullopt;
  return it->second[0];
}

std::vector<netip::Addr> Message::DNSServers() const {
  std::vector<netip::Addr> out;
  auto it = Options.find(6);
  // Eight bytes give two addresses; seven give none, not one address and a dropped rest.
  if (it == Options.end() || it->second.empty() || it->second.size() % 4 != 0) return out;
  for (std::size_t i = 0; i < it->second.size(); i += 4)
    out.push_back(netip::Addr::From4(
        {it->second[i], it->second[i + 1], it->second[i + 2], it->second[i + 3]}));
  return out;
}

std::vector<std::uint8_t> Message::Encode() const {
  std::vector<std::uint8_t> b(kFixed, 0);
  b[0] = Op;
  b[1] = 1;  // Ethernet
  b[2] = HardwareLength;
  // Network byte order: 0x01020304 goes out as 1, 2, 3, 4, and Decode puts it together the same
  // way.
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(Xid >> (24 - 8 * i));
  b[10] = static_cast<std::uint8_t>(Flags >> 8);
  b[11] = static_cast<std::uint8_t>(Flags);
  std::memcpy(b.data() + 28, ClientHardware.data(), 16);
  b.insert(b.end(), kCookie, kCookie + 4);
  for (const auto& [code, value] : Options) {
    // A value over 255 bytes is split into several options of the same code (RFC 3396).
    std::size_t at = 0;
    // The body runs once even for an empty value, which is written as its code and length 0. A
    // value of 300 bytes becomes options of 255 and 45 bytes; one of exactly 255 stays whole.
    do {
      std::size_t n = std::min<std::size_t>(255, value.size() - at);
      b.push_back(code);
      b.push_back(static_cast<std::uint8_t>(n));
      b.insert(b.end(), value.begin() + at, value.begin() + at + n);
      at += n;
    } while (at < value.size());
  }
  // The end option has to come before the padding, since Decode returns at it and never reads the
  // zeros behind it.
  b.push_back(255);
  if (b.size() < kMinSize) b.resize(kMinSize, 0);
  return b;
}

std::optional<Message> Message::Decode(std::span<const std::uint8_t> w) {
  // The size is tested first because the comparison reads bytes 236 to 239.
  if (w.size() < kFixed + 4 || std::memcmp(w.data() + kFixed, kCookie, 4) != 0) return std::nullopt;
  if (w[0] != 1 && w[0] != 2) return std::nullopt;
  if (w[2] > 16) return std::nullopt;
  Message m;
  m.Op = w[0];
  m.HardwareLength = w[2];
  m.Xid =
      (std::uint32_t(w[4]) << 24) | (std::uint32_t(w[5]) << 16) | (std::uint32_t(w[6]) << 8) | w[7];
  m.Flags = static_cast<std::uint16_t>((w[10] << 8) | w[11]);
  std::memcpy(m.ClientHardware.data(), w.data() + 28, 16);
  std::size_t i = kFixed + 4;
  while (i < w.size()) {
    std::uint8_t code = w[i++];
    // A pad is a single byte with no length after it.
    if (code == 0) continue;
    if (code == 255) return m;
    if (i >= w.size()) return std::nullopt;
    std::size_t n = w[i++];
    // `i` is at most w.size() here, so the subtraction cannot wrap, and the copy below stays
    // inside the datagram.
    if (n > w.size() - i) return std::nullopt;
    auto& v = m.Options[code];  // repeated codes concatenate (RFC 3396)
    v.insert(v.end(), w.begin() + i, w.begin() + i + n);
    i += n;
  }
  return std::nullopt;  // no end option
}

Message NewDiscover(std::span<const std::uint8_t> hardwareAddr, std::uint32_t xid) {
  Message m;
  m.Op = 1;
  m.Xid = xid;
  m.Flags = 0x8000;  // broadcast: we have no address to be answered at
  // A longer hardware address is cut to 16 bytes so that the copy fits ClientHardware.
  m.HardwareLength = static_cast<std::uint8_t>(std::min<std::size_t>(16, hardwareAddr.size()));
  std::memcpy(m.ClientHardware.data(), hardwareAddr.data(), m.HardwareLength);
  m.Options[53] = {kDiscover};
  m.Options[55] = {1, 3, 15, 6};
  return m;
}

Task<Result<constant::PacketConnPtr>> ListenDHCPClient(context::Context ctx,
                                                       std::string ifaceName) {
  std::vector<dialer::Option> opts;
  opts.push_back(dialer::WithInterface(ifaceName));
  // Another DHCP client on the host may already hold port 68.
  opts.push_back(dialer::WithAddrReuse(true));
  auto broadcast = *netip::AddrPort::Parse("255.255.255.255:67");
  auto pc = co_await dialer::ListenPacket(ctx, "udp4", "0.0.0.0:68", broadcast, std::move(opts));
  if (!pc) co_return Unexpected(pc.error());
  // The dialer leaves a socket on 0.0.0.0 unbound from the interface, so the broadcast would
  // follow the routing table; bind it here, and allow the broadcast.
  auto* raw = dynamic_cast<sockopt::RawConn*>(pc->get());
  if (!raw) co_return Unexpected("dhcp: socket without a descriptor");
  auto fd = raw->RawFd();
  if (!fd) co_return Unexpected(fd.error());
  int on = 1;
  if (::setsockopt(*fd, SOL_SOCKET, SO_BINDTODEVICE, ifaceName.c_str(),
                   static_cast<socklen_t>(ifaceName.size())) != 0 ||
      ::setsockopt(*fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    // errno is saved before Close, whose own system calls could overwrite it.
    auto e = Error::FromCode(std::error_code(errno, std::generic_category()));
    (*pc)->Close();
    co_return Unexpected(e);
  }
  co_return std::move(*pc);
}

// Undecodable datagrams, requests, other message types and foreign ids are skipped without limit,
// so only a matching offer or a failed read ends the loop. A caller that wants a time limit has to
// make the read fail, as ResolveDNSFromDHCP does by closing the socket.
Task<Result<std::vector<netip::Addr>>> ReceiveOffer(constant::PacketConn& pc, std::uint32_t xid) {
  std::array<std::byte, kReadSize> buf;
  while (true) {
    auto r = co_await pc.ReadFrom(buf);
    if (!r) co_return Unexpected("DNS option not found");
    auto m =
        Message::Decode(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), r->first));
    if (!m || m->Op != 2 || m->Type() != kOffer || m->Xid != xid) continue;
    auto servers = m->DNSServers();
    if (servers.empty()) co_return Unexpected("DNS option not found");
    co_return servers;
  }
}

namespace {

using Handoff = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                            Result<std::vector<netip::Addr>>)>;

// ReceiveOffer holds only a reference, so this frame's share keeps the connection alive until the
// read returns.
asio::awaitable<void> Receive(std::shared_ptr<constant::PacketConn> pc, std::uint32_t xid,
                              std::shared_ptr<Handoff> out) {
  auto r = co_await ReceiveOffer(*pc, xid);
  out->try_send(boost::system::error_code(), std::move(r));  // one slot: never blocks
}

}  // namespace

Task<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(context::Context ctx,
                                                          std::string ifaceName) {
  using namespace asio::experimental::awaitable_operators;
  auto opened = co_await ListenDHCPClient(ctx, ifaceName);
  if (!opened) co_return Unexpected(opened.error());
  std::shared_ptr<constant::PacketConn> pc(std::move(*opened));
  // Closes the socket on every return below, including a failed send and a timeout. Without it the
  // spawned Receive would keep reading, and its own share would keep the socket on port 68 open.
  struct Closer {
    std::shared_ptr<constant::PacketConn> pc;
    ~Closer() { pc->Close(); }
  } closer{pc};
  auto in = iface::ResolveInterface(ifaceName);
  if (!in) co_return Unexpected(in.error());
  auto xid = RandomXid();
  auto wire = NewDiscover(in->HardwareAddr, xid).Encode();
  auto ex = co_await asio::this_coro::executor;
  // The free slot keeps a result that arrives before async_receive starts, for instance while
  // WriteTo is still suspended. The channel is the concurrent kind because Receive may run on
  // another executor than this coroutine.
  auto handoff = std::make_shared<Handoff>(ex, 1);
  runtime::Spawn(pc->GetExecutor(), Receive(pc, xid, handoff), "dhcp receive offer");
  auto sent =
      co_await pc->WriteTo(std::as_bytes(std::span(wire)),
                           constant::MakeUDPAddr(*netip::AddrPort::Parse("255.255.255.255:67")));
  if (!sent) co_return Unexpected(sent.error());
  // Index 1 means the context ended first. An offer without DNS servers still arrives as index 0,
  // carrying its error. The discover is not repeated, so a lost datagram also ends in the timeout.
  auto first = co_await (handoff->async_receive(asio::use_awaitable) || ctx.Wait());
  if (first.index() == 1) co_return Unexpected("DHCP not responding");
  co_return std::move(std::get<0>(first));
}

void Install() { dns::SetResolveDNSFromDHCP(&ResolveDNSFromDHCP); }

}  // namespace veyra::component::dhcp
