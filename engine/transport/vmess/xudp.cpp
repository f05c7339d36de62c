/*
 * Frames UDP packets onto a byte stream and takes them off again. PacketConn::WriteTo builds a
 * frame with AppendFrame in a reused buffer and sends it in one stream write, and ReadFrom calls
 * ReadFrame until a frame carries a packet. The write side remembers whether the opening frame has
 * been built, so the first packet alone is marked New. Since that flag and the buffer are used
 * across a suspension, one WriteTo has to finish before the next begins.
 */
#include "engine/transport/vmess/xudp.h"

#include <algorithm>

#include "engine/common/net/packet_conn.h"
#include "engine/transport/mux/frame.h"
#include "engine/transport/uot/uot.h"

namespace veyra::transport::xudp {

Result<void> AppendFrame(std::vector<std::byte>& out, bool first, socks5::AddrView dest,
                         const GlobalID& gid, std::span<const std::byte> payload) {
  // Both checks come before the first append, so a refused packet leaves `out` as it was.
  if (payload.size() > mux::kMaxFrameData) return Unexpected(Error::New("xudp: packet too large"));
  if (dest.empty()) return Unexpected(Error::New("xudp: no destination"));
  mux::Metadata m;
  m.Status = first ? mux::SessionStatus::New : mux::SessionStatus::Keep;
  m.Option = mux::kOptionData;
  m.Network = mux::kNetworkUDP;
  m.Target = socks5::Addr(dest);
  if (first && std::any_of(gid.begin(), gid.end(), [](std::byte b) { return b != std::byte{0}; }))
    m.GlobalID = gid;
  mux::AppendMetadata(out, m);
  // The length goes high byte first: 300 bytes (0x012C) are written as 0x01, 0x2C.
  out.push_back(std::byte(payload.size() >> 8));
  out.push_back(std::byte(payload.size() & 0xff));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

Task<Result<Frame>> ReadFrame(constant::Stream& s, std::span<std::byte> buf) {
  std::array<std::byte, 2> len;
  if (auto r = co_await socks5::ReadFull(s, len); !r) co_return Unexpected(r.error());
  const std::size_t n =
      (std::to_integer<std::size_t>(len[0]) << 8) | std::to_integer<std::size_t>(len[1]);
  // The upper bound keeps the read below inside the fixed `meta` array.
  if (n < mux::kMinMetadata || n > mux::kMaxMetadata)
    co_return Unexpected(Error::New("invalid metalen"));
  std::array<std::byte, mux::kMaxMetadata> meta;
  if (auto r = co_await socks5::ReadFull(s, std::span(meta).first(n)); !r)
    co_return Unexpected(r.error());
  auto m = mux::ParseMetadata(std::span(meta).first(n));
  if (!m) co_return Unexpected(m.error());
  Frame f;
  f.Status = std::uint8_t(m->Status);
  f.Source = m->Target;
  if ((m->Option & mux::kOptionData) != 0) {
    if (auto r = co_await socks5::ReadFull(s, len); !r) co_return Unexpected(r.error());
    std::size_t dn =
        (std::to_integer<std::size_t>(len[0]) << 8) | std::to_integer<std::size_t>(len[1]);
    // With 2700 bytes of data and a 1500-byte buffer, 1500 are kept and 1200 drained as 512, 512
    // and 176. The drain is needed because the next ReadFrame would otherwise take payload bytes
    // for a metadata length.
    const std::size_t keep = std::min(dn, buf.size());
    if (keep > 0) {
      if (auto r = co_await socks5::ReadFull(s, buf.first(keep)); !r)
        co_return Unexpected(r.error());
    }
    // The span points into the caller's buffer and holds only until that buffer is reused.
    f.Data = buf.first(keep);
    // The cut part of a datagram longer than the buffer is dropped.
    std::array<std::byte, 512> sink;
    for (dn -= keep; dn > 0;) {
      const std::size_t k = std::min(dn, sink.size());
      if (auto r = co_await socks5::ReadFull(s, std::span(sink).first(k)); !r)
        co_return Unexpected(r.error());
      dn -= k;
    }
  }
  co_return f;
}

PacketConn::PacketConn(constant::StreamPtr s, socks5::Addr dest, GlobalID gid)
    : StreamPacketConn(std::move(s)), dest_(dest), gid_(gid) {}

Task<Result<std::pair<std::size_t, constant::Addr>>> PacketConn::ReadFrom(
    std::span<std::byte> buf) {
  for (;;) {
    auto f = co_await ReadFrame(*s_, buf);
    if (!f) co_return Unexpected(f.error());
    const auto st = mux::SessionStatus(f->Status);
    if (st == mux::SessionStatus::End) co_return Unexpected(ErrEOF());
    // An empty `buf` also ends up here, since ReadFrame then keeps no data, so the loop would go
    // on reading.
    if (st == mux::SessionStatus::KeepAlive || f->Data.empty()) continue;
    const socks5::Addr& from = f->Source.empty() ? dest_ : f->Source;
    co_return std::pair<std::size_t, constant::Addr>{f->Data.size(), uot::ToNetAddr(from)};
  }
}

Task<Result<constant::WaitReadResult>> PacketConn::WaitReadFrom() {
  co_return co_await net::WaitReadFromByReadFrom(*this);
}

Task<Result<std::size_t>> PacketConn::WriteTo(std::span<const std::byte> data,
                                              const constant::Addr& to) {
  socks5::Addr dest = to ? socks5::ParseAddrToSocksAddr(to) : dest_;
  if (dest.empty()) co_return Unexpected(Error::New("xudp: invalid destination"));
  out_.clear();
  if (auto r = AppendFrame(out_, !sent_, dest, gid_, data); !r) co_return Unexpected(r.error());
  // Set only after the frame was built: a packet refused by AppendFrame leaves the next one to
  // open the session.
  sent_ = true;
  auto w = co_await s_->Write(out_);
  if (!w) co_return Unexpected(w.error());
  // Reports the payload size, not the longer frame that was written.
  co_return data.size();
}

}  // namespace veyra::transport::xudp
