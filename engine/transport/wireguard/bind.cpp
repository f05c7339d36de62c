/*
 * Moves datagrams between a Device and the network, either through a UDP socket or through a
 * packet connection. A read loop feeds received datagrams to the device and a tick loop drives its
 * timers; both, like the WritePacket calls, collect the results in an Output that Flush sends and
 * hands to the `deliver` callback. The device does no I/O itself, so what it produces goes nowhere
 * until Flush runs. The loops share one Impl, which they keep alive by their own references, and
 * they stop once `closed` is set and their pending wait or read ends.
 */
#include "engine/transport/wireguard/bind.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veyra::transport::wireguard {
namespace asio = boost::asio;
namespace {

// The read loop allocates one slot of kDatagramMax per message, so 32 slots of 65536 bytes take 2
// MiB for each open socket.
constexpr int kBatch = 32;
constexpr std::size_t kDatagramMax = 65536;
constexpr auto kTickEvery = std::chrono::milliseconds(100);

// Addresses go out in 16-byte form because the socket is IPv6 with v6-only switched off; IPv4
// peers are reached through it too. FromSockaddr undoes the mapping on the way in.
sockaddr_in6 ToSockaddr(const netip::AddrPort& ap) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(ap.port());
  std::memcpy(&sa.sin6_addr, ap.addr().As16().data(), 16);
  return sa;
}

netip::AddrPort FromSockaddr(const sockaddr_in6& sa) {
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), &sa.sin6_addr, 16);
  return netip::AddrPort(netip::Addr::From16(b).Unmap(), ntohs(sa.sin6_port));
}

}  // namespace

struct UdpBind::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, std::shared_ptr<Device> d,
       std::function<void(std::vector<std::vector<std::uint8_t>>&)> f)
      : socket(ex), timer(ex), devicePtr(std::move(d)), device(*devicePtr), deliver(std::move(f)) {}

  asio::ip::udp::socket socket;
  asio::steady_timer timer;
  std::shared_ptr<Device> devicePtr;
  Device& device;
  // Called from Flush on the thread that runs it. The vector is cleared right after the call, so
  // the callback has to move or copy the packets it wants to keep.
  std::function<void(std::vector<std::vector<std::uint8_t>>&)> deliver;
  std::atomic<bool> closed{false};
  std::atomic<bool> reservedOn{false};
  std::mutex reservedMu;  // guards `reserved` only; the map is swapped atomically
  Reserved reserved{};
  std::atomic<std::shared_ptr<const ReservedMap>> reservedMap{std::make_shared<ReservedMap>()};

  std::function<void(const Error&)> onError;
  // Errors that arrive after Close are a result of the shutdown and are not reported.
  void Report(const Error& e) {
    if (onError && !closed.load()) onError(Error::Wrap("read packet: " + e.Message(), {e}));
  }

  // Set in packet-connection mode instead of the socket.
  std::shared_ptr<constant::PacketConn> pc;

  // Overwrites bytes 1 to 3 and leaves the type in byte 0. The lookup uses the device's endpoint,
  // which is stored with IPv4 unmapped, so map keys must have that form to match.
  void WriteReserved(Output::Datagram& d, const ReservedMap& map, const Reserved& own) {
    if (d.data.size() < 4) return;
    auto it = map.find(d.to);
    const Reserved& r = it != map.end() ? it->second : own;
    std::memcpy(d.data.data() + 1, r.data(), 3);
  }

  // Each datagram is written by a task of its own on the connection's executor.
  void FlushPacketConn(Output& out) {
    // One copy under the lock serves the whole batch, so a concurrent SetReserved cannot give its
    // datagrams different own bytes.
    Reserved own;
    {
      std::lock_guard lk(reservedMu);
      own = reserved;
    }
    auto map = reservedMap.load();
    const bool on = reservedOn.load();
    for (auto& d : out.send) {
      if (on) WriteReserved(d, *map, own);
      // The lambda captures nothing: connection and datagram are arguments, which the coroutine
      // frame owns, so they outlive this call and the cleared Output. The write result is ignored,
      // as a lost datagram is normal for UDP.
      asio::co_spawn(
          pc->GetExecutor(),
          [](std::shared_ptr<constant::PacketConn> c, Output::Datagram dg) -> constant::Task<void> {
            const auto to = constant::MakeUDPAddr(dg.to);
            (void)co_await c->WriteTo(std::as_bytes(std::span(dg.data)), to);
          }(pc, std::move(d)),
          asio::detached);
    }
    out.send.clear();
  }

  // Sends the batch with sendmmsg; a datagram the kernel refuses is dropped, as UDP may.
  void Flush(Output& out) {
    // In packet-connection mode this empties `out.send`, so the socket branch below is passed
    // over. After Close neither branch sends, but decrypted packets are still delivered and the
    // Output is still cleared.
    if (pc && !closed.load()) FlushPacketConn(out);
    if (!out.send.empty() && !closed.load()) {
      Reserved own;
      {
        std::lock_guard lk(reservedMu);
        own = reserved;
      }
      auto map = reservedMap.load();
      const bool on = reservedOn.load();
      // The arrays get their full size first because each message header keeps pointers into
      // `addrs` and `iov`; growing them in the loop would leave those pointers dangling.
      std::vector<sockaddr_in6> addrs(out.send.size());
      std::vector<iovec> iov(out.send.size());
      std::vector<mmsghdr> msgs(out.send.size());
      for (std::size_t i = 0; i < out.send.size(); ++i) {
        auto& d = out.send[i];
        if (on) WriteReserved(d, *map, own);
        addrs[i] = ToSockaddr(d.to);
        iov[i] = {d.data.data(), d.data.size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int fd = socket.native_handle();
      std::size_t done = 0;
      while (done < msgs.size()) {
        // The call returns how many messages went out before the first refusal. If the third of
        // five is refused, it returns 2, the next call fails and skips that one, and a last call
        // sends the remaining two.
        const int n = ::sendmmsg(fd, msgs.data() + done, msgs.size() - done, MSG_DONTWAIT);
        if (n <= 0) {
          ++done;  // skip the refused one
          continue;
        }
        done += static_cast<std::size_t>(n);
      }
    }
    if (!out.deliver.empty()) deliver(out.deliver);
    out.Clear();
  }

  asio::awaitable<void> ReadLoop() {
    // Holds the Impl, and with it the socket and the device, until the loop returns, even if the
    // UdpBind is destroyed earlier.
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(kBatch * kDatagramMax);
    std::array<sockaddr_in6, kBatch> addrs;
    std::array<iovec, kBatch> iov;
    std::array<mmsghdr, kBatch> msgs;
    std::vector<Device::Incoming> batch;
    batch.reserve(kBatch);
    Output out;
    while (!closed.load()) {
      boost::system::error_code ec;
      co_await socket.async_wait(asio::ip::udp::socket::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec && ec != asio::error::operation_aborted) Report(Error::FromCode(ec));
      if (ec || closed.load()) co_return;
      // The headers are rebuilt for each call because recvmmsg overwrites fields such as the name
      // length.
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {buf.data() + i * kDatagramMax, kDatagramMax};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(socket.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        Report(Error::FromCode(boost::system::error_code(errno, boost::system::system_category())));
      // Nothing was read, so go back to waiting for readability; a call that would block or was
      // interrupted is not reported.
      if (n <= 0) continue;
      const auto now = std::chrono::steady_clock::now();
      const bool on = reservedOn.load();
      batch.clear();
      for (int i = 0; i < n; ++i) {
        std::uint8_t* d = buf.data() + i * kDatagramMax;
        const std::size_t len = msgs[i].msg_len;
        // The device compares the first four bytes as one little-endian type value, so non-zero
        // reserved bytes would keep the message from being recognised.
        if (on && len >= 4) std::memset(d + 1, 0, 3);
        batch.push_back({Bytes(d, len), FromSockaddr(addrs[i])});
      }
      device.ReceiveBatch(batch, now, out);
      Flush(out);
    }
  }

  constant::Task<void> PacketConnReadLoop() {
    auto self = shared_from_this();
    std::vector<std::byte> buf(kDatagramMax);
    Output out;
    while (!closed.load()) {
      auto r = co_await pc->ReadFrom(buf);
      // A read error ends the loop only when the bind is closed or the connection reports closed
      // or end of stream; after other errors it reads again.
      if (!r) {
        Report(r.error());
        if (closed.load() || IsClosedOrEOF(r.error())) co_return;
        continue;
      }
      auto from = constant::EndpointOf(r->second);
      if (!from) continue;
      auto* d = reinterpret_cast<std::uint8_t*>(buf.data());
      const std::size_t len = r->first;
      if (reservedOn.load() && len >= 4) std::memset(d + 1, 0, 3);
      device.Receive(Bytes(d, len), netip::AddrPort(from->addr().Unmap(), from->port()),
                     std::chrono::steady_clock::now(), out);
      Flush(out);
    }
  }

  asio::awaitable<void> TickLoop() {
    auto self = shared_from_this();
    Output out;
    while (!closed.load()) {
      // The timer is armed again after the previous tick and its flush are done, so ticks do not
      // pile up when one takes longer than the interval.
      timer.expires_after(kTickEvery);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closed.load()) co_return;
      device.Tick(std::chrono::steady_clock::now(), out);
      Flush(out);
    }
  }
};

UdpBind::UdpBind(asio::any_io_executor ex, std::shared_ptr<Device> device,
                 std::function<void(std::vector<std::vector<std::uint8_t>>&)> deliver)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(device), std::move(deliver))) {}

UdpBind::~UdpBind() { Close(); }

void UdpBind::OpenPacketConn(constant::PacketConnPtr pc) {
  // Shared ownership lets write tasks that are still running keep the connection alive. The read
  // loop runs on the connection's executor and the tick loop on the bind's.
  impl_->pc = std::shared_ptr<constant::PacketConn>(std::move(pc));
  asio::co_spawn(impl_->pc->GetExecutor(), impl_->PacketConnReadLoop(), asio::detached);
  asio::co_spawn(impl_->timer.get_executor(), impl_->TickLoop(), asio::detached);
}

Result<void> UdpBind::Open(const netip::AddrPort& local, const std::string& iface, int mark) {
  boost::system::error_code ec;
  auto& s = impl_->socket;
  // Each step runs only while `ec` is clear, so the first failure is the one returned and no loop
  // is started. Dual-stack mode, interface and mark are set before the bind.
  s.open(asio::ip::udp::v6(), ec);
  if (!ec) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec && !iface.empty() &&
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(),
                   static_cast<socklen_t>(iface.size())) != 0)
    ec = boost::system::error_code(errno, boost::system::system_category());
  if (!ec && mark != 0 &&
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
    ec = boost::system::error_code(errno, boost::system::system_category());
  if (!ec) {
    const auto& b = local.addr().As16();
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), b.data(), 16);
    s.bind(asio::ip::udp::endpoint(asio::ip::address_v6(bytes), local.port()), ec);
  }
  if (!ec) s.non_blocking(true, ec);
  if (ec) return Unexpected(Error::FromCode(ec));
  asio::co_spawn(s.get_executor(), impl_->ReadLoop(), asio::detached);
  asio::co_spawn(s.get_executor(), impl_->TickLoop(), asio::detached);
  return {};
}

std::uint16_t UdpBind::LocalPort() const {
  boost::system::error_code ec;
  auto ep = impl_->socket.local_endpoint(ec);
  // Port 0 means that the socket has no local address, for example before Open.
  return ec ? 0 : ep.port();
}

void UdpBind::WritePacket(Bytes ip) {
  Output out;
  impl_->device.SendPacket(ip, std::chrono::steady_clock::now(), out);
  impl_->Flush(out);
}

void UdpBind::WritePackets(std::span<const std::vector<std::uint8_t>> ips) {
  // One Output gathers the datagrams of all packets, so a single Flush can pass them to the kernel
  // together.
  Output out;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& ip : ips) impl_->device.SendPacket(ip, now, out);
  impl_->Flush(out);
}

void UdpBind::SetErrorHandler(std::function<void(const Error&)> handler) {
  // Stored without a lock while the loops read it, so it has to be set before Open or
  // OpenPacketConn.
  impl_->onError = std::move(handler);
}

void UdpBind::SetReserved(const Reserved& own, bool on) {
  {
    std::lock_guard lk(impl_->reservedMu);
    impl_->reserved = own;
  }
  impl_->reservedOn.store(on);
}

void UdpBind::SetReservedMap(std::shared_ptr<const ReservedMap> map) {
  // The map must not be null, as a flush with the switch on dereferences it. With an empty map the
  // bind's own bytes are used.
  impl_->reservedMap.store(std::move(map));
}

void UdpBind::Close() {
  // The exchange lets one caller do the shutdown, so an explicit Close followed by the destructor
  // is harmless.
  if (impl_->closed.exchange(true)) return;
  // Socket and timer belong to the executor; close them there.
  if (impl_->pc) impl_->pc->Close();
  // The handler holds its own reference to the Impl, because the UdpBind may be gone when it runs.
  // Cancelling the timer and closing the socket wakes the loops, which then return.
  asio::post(impl_->socket.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->timer.cancel();
    impl->socket.close(ec);
  });
}

}  // namespace veyra::transport::wireguard
