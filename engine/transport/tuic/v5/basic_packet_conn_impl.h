// BasicPacketConn's definitions; included by the packet_conn.cpp of each version, which
// instantiates it for its codec.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "engine/common/pool/buffer.h"
#include "engine/common/quic/errors.h"
#include "engine/transport/tuic/v5/basic_packet_conn.h"

namespace veyra::transport::tuic::v5 {

namespace packet_detail {

// A buffer from the shared pool, given back on every way out.
struct BufferGuard {
  std::unique_ptr<pool::Buffer> b = pool::GetBuffer();
  ~BufferGuard() { pool::PutBuffer(std::move(b)); }
};

// The largest payload: LEN or SIZE is 16 bits in either relay mode.
inline constexpr std::size_t kMaxPayload = 65535;

// The tail of a close: Dissociate on a stream of its own, then the hooks. Holds no reference to
// the packet connection, which may be gone by then.
template <class Codec, class AssocId>
Task<Result<void>> FinishClose(std::shared_ptr<Transport> t, AssocId id, bool dissociate,
                               std::function<void(const Error&)> deferFn,
                               std::function<void()> closeDeferFn) {
  Result<void> r;
  if (dissociate) {
    BufferGuard g;
    Codec::EncodeDissociate(id, *g.b);
    r = co_await t->SendUniStream(g.b->Bytes());
    if (deferFn) deferFn(r ? Error() : r.error());
  }
  if (closeDeferFn) closeDeferFn();
  co_return r;
}

}  // namespace packet_detail

template <class Codec>
Task<Result<std::size_t>> BasicPacketConn<Codec>::WriteTo(std::span<const std::byte> data,
                                                          const constant::Addr& to) {
  if (auto c = Codec::CheckSize(o_, data.size()); !c) co_return Unexpected(c.error());
  if (data.size() > packet_detail::kMaxPayload)
    co_return Unexpected(quic::DatagramTooLargeError(packet_detail::kMaxPayload));
  if (closed_) co_return Unexpected(ErrNetClosing());
  if (o_.writeClosed && o_.writeClosed->load()) {
    co_await CloseAsync();
    co_return Unexpected(ErrNetClosing());
  }
  auto r = co_await Codec::Write(o_, data, to);
  if (o_.deferFn) o_.deferFn(r ? Error() : r.error());
  co_return r;
}

template <class Codec>
Task<Result<typename BasicPacketConn<Codec>::Packet>> BasicPacketConn<Codec>::ReadPacket() {
  if (!o_.input) co_return Unexpected(ErrNetClosing());
  for (;;) {
    auto p = co_await o_.input->Pop(readDeadline_);
    if (!p) co_return Unexpected(p.error());
    if (auto whole = defrag_.Feed(std::move(*p))) co_return std::move(*whole);
  }
}

template <class Codec>
Task<Result<std::pair<std::size_t, constant::Addr>>> BasicPacketConn<Codec>::ReadFrom(
    std::span<std::byte> buf) {
  auto p = co_await ReadPacket();
  if (!p) co_return Unexpected(p.error());
  const std::size_t n = std::min(buf.size(), p->data.size());
  std::memcpy(buf.data(), p->data.data(), n);
  co_return std::pair{n, constant::MakeUDPAddr(p->addr.UDPAddr())};
}

template <class Codec>
Task<Result<constant::WaitReadResult>> BasicPacketConn<Codec>::WaitReadFrom() {
  auto p = co_await ReadPacket();
  if (!p) co_return Unexpected(p.error());
  held_ = std::move(*p);
  co_return constant::WaitReadResult{held_->data, {}, constant::MakeUDPAddr(held_->addr.UDPAddr())};
}

template <class Codec>
bool BasicPacketConn<Codec>::BeginClose() {
  closed_ = true;
  if (closeStarted_.exchange(true)) return false;
  if (o_.input) o_.input->Close();
  return true;
}

template <class Codec>
void BasicPacketConn<Codec>::Close() {
  if (!BeginClose()) return;
  const bool dissociate = o_.input != nullptr;
  o_.input.reset();
  if (!dissociate && !o_.closeDeferFn) return;
  boost::asio::co_spawn(GetExecutor(),
                        packet_detail::FinishClose<Codec>(o_.transport, o_.connId, dissociate,
                                                          std::move(o_.deferFn),
                                                          std::move(o_.closeDeferFn)),
                        boost::asio::detached);
}

template <class Codec>
Task<Result<void>> BasicPacketConn<Codec>::CloseAsync() {
  if (!BeginClose()) co_return closeErr_;
  const bool dissociate = o_.input != nullptr;
  o_.input.reset();
  closeErr_ = co_await packet_detail::FinishClose<Codec>(o_.transport, o_.connId, dissociate,
                                                         std::move(o_.deferFn),
                                                         std::move(o_.closeDeferFn));
  co_return closeErr_;
}

}  // namespace veyra::transport::tuic::v5
