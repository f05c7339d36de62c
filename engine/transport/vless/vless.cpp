/*
 * Builds the VLESS client side of a connection. Client holds the decoded user id and optional
 * addons, and StreamConn turns a raw stream into a Conn, wrapped once more when the vision flow is
 * set. Conn keeps two independent one-time states: the first Write sends the request header
 * together with its data, and the first Read consumes the response header. After that both
 * directions pass straight through to the inner stream.
 */
#include "engine/transport/vless/vless.h"

#include <algorithm>

#include "engine/common/utils/uuid.h"
#include "engine/transport/socks5/addr.h"
#include "engine/transport/vless/config.pb.h"
#include "engine/transport/vless/vision/vision.h"

namespace veyra::transport::vless {

std::vector<std::uint8_t> EncodeAddons(const Addons& a) {
  vorne::transport::vless::Addons pb;
  pb.set_flow(a.Flow);
  const std::string wire = pb.SerializeAsString();
  return {wire.begin(), wire.end()};
}

Result<std::shared_ptr<const Client>> Client::New(std::string_view uuid,
                                                  std::optional<Addons> addons) {
  auto id = utils::UUIDMap(uuid);
  if (!id) return Unexpected(id.error());
  auto c = std::make_shared<Client>();
  c->id_ = id->Bytes();
  c->addons_ = std::move(addons);
  return std::shared_ptr<const Client>(std::move(c));
}

Result<constant::StreamPtr> Client::StreamConn(constant::StreamPtr s, DstAddr dst) const {
  // The addons reach the wire only on this branch, so a server sees a flow exactly when the vision
  // wrapper is in place to speak it.
  if (addons_ && addons_->Flow == kXRV) {
    if (!vision::Outer::Find(s.get())) {
      s->Close();
      return Unexpected(
          Error::New(R"(failed to use vision, maybe "security" is not "tls" or "reality")"));
    }
    auto v = vision::Conn::New(std::make_unique<Conn>(std::move(s), id_, std::move(dst), addons_),
                               id_);
    if (!v) return Unexpected(v.error());
    return constant::StreamPtr(std::move(*v));
  }
  // Addons of any other flow are not sent.
  return constant::StreamPtr(std::make_unique<Conn>(std::move(s), id_, std::move(dst), std::nullopt));
}

// handshakeMutex_ takes its executor from s_, not from the moved-out parameter s; this works
// because s_ is declared, and so initialised, before the mutex.
Conn::Conn(constant::StreamPtr s, std::array<std::uint8_t, 16> id, DstAddr dst,
           std::optional<Addons> addons)
    : s_(std::move(s)),
      id_(id),
      dst_(std::move(dst)),
      addons_(std::move(addons)),
      handshakeMutex_(s_->GetExecutor()) {}

Task<Result<std::size_t>> Conn::Write(std::span<const std::byte> data) {
  if (!needHandshake_) co_return co_await s_->Write(data);
  if (!co_await handshakeMutex_.Lock()) co_return Unexpected(ErrCanceled());
  // Checked again under the lock: a second writer that waited here while the first one sent the
  // header must not send another header.
  if (!needHandshake_) {
    handshakeMutex_.Unlock();
    co_return co_await s_->Write(data);
  }
  needHandshake_ = false;
  std::vector<std::uint8_t> addons;
  if (addons_) addons = EncodeAddons(*addons_);
  std::vector<std::byte> buf;
  buf.reserve(1 + 16 + 1 + addons.size() + 1 + 2 + 1 + dst_.Addr.size() + data.size());
  buf.push_back(std::byte{0});
  for (auto b : id_) buf.push_back(std::byte(b));
  // The addons length is one byte; the vision message is 18 bytes, so it is written as 12 hex.
  buf.push_back(std::byte(addons.size()));
  for (auto b : addons) buf.push_back(std::byte(b));
  if (dst_.Mux) {
    buf.push_back(std::byte{kCommandMux});
  } else {
    buf.push_back(std::byte{dst_.UDP ? kCommandUDP : kCommandTCP});
    // The port is big-endian and comes before the address type: 443 goes out as 01 bb.
    buf.push_back(std::byte(dst_.Port >> 8));
    buf.push_back(std::byte(dst_.Port & 0xff));
    buf.push_back(std::byte{dst_.AddrType});
    for (auto b : dst_.Addr) buf.push_back(std::byte(b));
  }
  // The payload shares the buffer with the header so both leave in one Write; empty data sends the
  // header alone.
  buf.insert(buf.end(), data.begin(), data.end());
  auto w = co_await s_->Write(buf);
  if (!w) err_ = w.error();
  handshakeMutex_.Unlock();
  if (!err_.IsNil()) co_return Unexpected(err_);
  // Reports only the caller's bytes; the header is not counted.
  co_return data.size();
}

Task<Result<std::size_t>> Conn::Read(std::span<std::byte> buf) {
  if (!received_) {
    // 255 is the largest value of the one-byte addons length, so first(n) always fits.
    std::array<std::byte, 255> head;
    auto r = co_await socks5::ReadFull(*s_, std::span(head).first(2));
    if (!r) co_return Unexpected(r.error());
    if (head[0] != std::byte{0}) co_return Unexpected(Error::New("unexpected response version"));
    const std::size_t n = std::to_integer<std::size_t>(head[1]);
    // The addons are skipped, not decoded; a failure shows at the next read.
    if (n > 0) (void)co_await socks5::ReadFull(*s_, std::span(head).first(n));
    received_ = true;
  }
  co_return co_await s_->Read(buf);
}

}  // namespace veyra::transport::vless
