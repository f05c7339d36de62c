#include "engine/transport/tuic/v4/packet_conn.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "engine/common/pool/buffer.h"
#include "engine/common/quic/errors.h"

namespace veyra::transport::tuic::v4 {

namespace {

constexpr std::size_t kMaxPayload = 65535;

struct BufferGuard {
  std::unique_ptr<pool::Buffer> b = pool::GetBuffer();
  ~BufferGuard() { pool::PutBuffer(std::move(b)); }
};

// The tail of a close: Dissociate on a stream of its own, then the hooks. Holds no reference to
// the packet connection, which may be gone by then.
Task<Result<void>> FinishClose(std::shared_ptr<Transport> t, std::uint32_t id, bool dissociate,
                               std::function<void(const Error&)> deferFn,
                               std::function<void()> closeDeferFn) {
  Result<void> r;
  if (dissociate) {
    BufferGuard g;
    NewDissociate(id).WriteTo(*g.b);
    r = co_await t->SendUniStream(g.b->Bytes());
    if (deferFn) deferFn(r ? Error() : r.error());
  }
  if (closeDeferFn) closeDeferFn();
  co_return r;
}

}  // namespace

// A client association dropped without Close still dissociates and gives its slot back.
PacketConn::~PacketConn() { Close(); }

Task<Result<std::size_t>> PacketConn::WriteTo(std::span<const std::byte> data,
                                              const constant::Addr& to) {
  if (o_.mode == common::UdpRelayMode::kNative &&
      std::int64_t(data.size()) > o_.maxUdpRelayPacketSize)
    co_return Unexpected(quic::DatagramTooLargeError(std::uint64_t(std::max<std::int64_t>(0, o_.maxUdpRelayPacketSize))));
  // LEN is 16 bits in either mode.
  if (data.size() > kMaxPayload) co_return Unexpected(quic::DatagramTooLargeError(kMaxPayload));
  if (closed_) co_return Unexpected(ErrNetClosing());
  if (o_.writeClosed && o_.writeClosed->load()) {
    co_await CloseAsync();
    co_return Unexpected(ErrNetClosing());
  }
  auto r = co_await Write(data, to);
  if (o_.deferFn) o_.deferFn(r ? Error() : r.error());
  co_return r;
}

Task<Result<std::size_t>> PacketConn::Write(std::span<const std::byte> data,
                                            const constant::Addr& to) {
  auto addr = NewAddressNetAddr(to);
  if (!addr) co_return Unexpected(addr.error());
  BufferGuard g;
  NewPacket(o_.connId, std::uint16_t(data.size()), std::move(*addr),
            std::vector<std::byte>(data.begin(), data.end()))
      .WriteTo(*g.b);
  if (o_.mode == common::UdpRelayMode::kNative) {
    if (auto r = o_.transport->SendDatagram(g.b->Bytes()); !r) co_return Unexpected(r.error());
    co_return data.size();
  }
  if (auto r = co_await o_.transport->SendUniStream(g.b->Bytes()); !r)
    co_return Unexpected(r.error());
  co_return data.size();
}

Task<Result<Packet>> PacketConn::ReadPacket() {
  if (!o_.input) co_return Unexpected(ErrNetClosing());
  co_return co_await o_.input->Pop(readDeadline_);
}

Task<Result<std::pair<std::size_t, constant::Addr>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto p = co_await ReadPacket();
  if (!p) co_return Unexpected(p.error());
  const std::size_t n = std::min(buf.size(), p->data.size());
  std::memcpy(buf.data(), p->data.data(), n);
  co_return std::pair{n, constant::MakeUDPAddr(p->addr.UDPAddr())};
}

Task<Result<constant::WaitReadResult>> PacketConn::WaitReadFrom() {
  auto p = co_await ReadPacket();
  if (!p) co_return Unexpected(p.error());
  held_ = std::move(*p);
  co_return constant::WaitReadResult{held_->data, {}, constant::MakeUDPAddr(held_->addr.UDPAddr())};
}

bool PacketConn::BeginClose() {
  closed_ = true;
  if (closeStarted_.exchange(true)) return false;
  if (o_.input) o_.input->Close();
  return true;
}

void PacketConn::Close() {
  if (!BeginClose()) return;
  const bool dissociate = o_.input != nullptr;
  o_.input.reset();
  if (!dissociate && !o_.closeDeferFn) return;
  boost::asio::co_spawn(GetExecutor(),
                        FinishClose(o_.transport, o_.connId, dissociate, std::move(o_.deferFn),
                                    std::move(o_.closeDeferFn)),
                        boost::asio::detached);
}

Task<Result<void>> PacketConn::CloseAsync() {
  if (!BeginClose()) co_return closeErr_;
  const bool dissociate = o_.input != nullptr;
  o_.input.reset();
  closeErr_ = co_await FinishClose(o_.transport, o_.connId, dissociate, std::move(o_.deferFn),
                                   std::move(o_.closeDeferFn));
  co_return closeErr_;
}

}  // namespace veyra::transport::tuic::v4
