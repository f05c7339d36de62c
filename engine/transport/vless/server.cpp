/*
 * Takes VLESS requests on the server side and frames datagrams for native UDP. New builds the user
 * table; Handshake reads a request field by field, checks it against that table and returns it
 * with a wrapped connection. ServerConn adds the answer header to that connection, and for a
 * vision user a vision::Conn goes on top. PacketStream is not created here: the caller puts it
 * over the request's connection when the command is UDP.
 */
#include "engine/transport/vless/server.h"

#include <chrono>

#include "engine/common/utils/uuid.h"
#include "engine/transport/mux/frame.h"
#include "engine/transport/vless/config.pb.h"
#include "engine/transport/vless/vision/vision.h"

namespace veyra::transport::vless {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);

// The server end of a VLESS connection: reads pass through, the first write carries the
// answer header (version 0, no addons).
class ServerConn final : public constant::Stream {
 public:
  explicit ServerConn(constant::StreamPtr s) : s_(std::move(s)) {}

  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    co_return co_await s_->Read(buf);
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    if (answered_) co_return co_await s_->Write(data);
    std::vector<std::byte> out;
    out.reserve(2 + data.size());
    out.push_back(std::byte{0});
    out.push_back(std::byte{0});
    out.insert(out.end(), data.begin(), data.end());
    auto w = co_await s_->Write(out);
    if (!w) co_return Unexpected(w.error());
    // Set only after a successful write, so after a failure the header is still due. The count
    // returned leaves out its two bytes.
    answered_ = true;
    co_return data.size();
  }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }
  Stream* Upstream() override { return s_.get(); }
  bool ReaderReplaceable() const override { return true; }
  // Going past this layer before the header is sent would lose the header. Until then Outer::Find
  // stops here, and vision::Conn::New has to search again one layer lower.
  bool WriterReplaceable() const override { return answered_; }

 private:
  constant::StreamPtr s_;
  bool answered_ = false;
};

}  // namespace

// One id that cannot be mapped fails the whole table; no partial Server is returned.
Result<Server> Server::New(const std::vector<ServerUser>& users) {
  Server s;
  for (const auto& u : users) {
    auto id = utils::UUIDMap(u.UUID);
    if (!id) return Unexpected(id.error());
    s.users_[id->Bytes()] = User{u.Name, u.Flow};
  }
  return s;
}

Task<Result<ServerRequest>> Server::Handshake(constant::StreamPtr c) const {
  // Closes the stream on every early return. It refers to the parameter itself, so the null check
  // covers the time after `c` has been moved away.
  struct CloseOnFailure {
    constant::StreamPtr& c;
    bool ok = false;
    ~CloseOnFailure() {
      if (!ok && c) c->Close();
    }
  } guard{c};
  // One deadline spans all the reads below, so a slow client gains no time by sending in pieces.
  c->SetReadDeadline(constant::DeadlineClock::now() + kRequestTimeout);
  // Version, 16 id bytes and the addons length are present in every request. Reads here take exact
  // sizes, because a body byte read too early could not be given back to the returned connection.
  std::array<std::byte, 18> head;
  if (auto r = co_await socks5::ReadFull(*c, head); !r) co_return Unexpected(r.error());
  if (head[0] != std::byte{0}) co_return Unexpected(Error::New("invalid version"));
  std::array<std::uint8_t, 16> id;
  for (std::size_t i = 0; i < 16; ++i) id[i] = std::to_integer<std::uint8_t>(head[1 + i]);
  auto user = users_.find(id);
  if (user == users_.end()) co_return Unexpected(Error::New("invalid user"));

  std::string flow;
  const std::size_t m = std::to_integer<std::size_t>(head[17]);
  if (m > 0) {
    // The length comes from one byte, so it cannot exceed the 255 this array holds.
    std::array<std::byte, kMaxAddons> addons;
    if (auto r = co_await socks5::ReadFull(*c, std::span(addons).first(m)); !r)
      co_return Unexpected(r.error());
    vorne::transport::vless::Addons pb;
    if (!pb.ParseFromArray(addons.data(), static_cast<int>(m)))
      co_return Unexpected(Error::New("invalid addons"));
    flow = pb.flow();
  }
  // Works both ways: a user with a flow must name it, and a user without one must send none.
  if (flow != user->second.Flow) co_return Unexpected(Error::New("flow mismatch"));

  std::array<std::byte, 1> cmd;
  if (auto r = co_await socks5::ReadFull(*c, cmd); !r) co_return Unexpected(r.error());
  ServerRequest req;
  req.User = user->second.Name;
  req.Command = std::to_integer<std::uint8_t>(cmd[0]);
  if (req.Command != kCommandTCP && req.Command != kCommandUDP && req.Command != kCommandMux)
    co_return Unexpected(Error::New("unknown command"));
  if (req.Command != kCommandMux) {
    // Port, type, then the address: 4 or 16 bytes, or a length and a name.
    std::array<std::byte, 2 + 1 + 1 + 255> addr;
    // Each address type has at least one byte after the type, so four bytes can be read before the
    // type is known. The fourth is the first address byte, leaving 3 or 15, or the length of the
    // name, 11 for "example.com".
    if (auto r = co_await socks5::ReadFull(*c, std::span(addr).first(4)); !r)
      co_return Unexpected(r.error());
    const auto type = std::to_integer<std::uint8_t>(addr[2]);
    std::size_t rest = 0;
    if (type == kAtypIPv4)
      rest = 3;
    else if (type == kAtypIPv6)
      rest = 15;
    else if (type == kAtypDomainName)
      rest = std::to_integer<std::size_t>(addr[3]);
    else
      co_return Unexpected(Error::New("invalid address"));
    if (rest > 0) {
      if (auto r = co_await socks5::ReadFull(*c, std::span(addr).subspan(4, rest)); !r)
        co_return Unexpected(r.error());
    }
    std::size_t used = 0;
    auto dest = mux::ParsePortAddress(std::span(addr).first(4 + rest), used);
    if (!dest) co_return Unexpected(dest.error());
    req.Destination = *dest;
  }
  // Lifts the handshake limit, which would otherwise cut off the body later.
  c->SetReadDeadline({});
  // From here the guard no longer closes. If Vision finds no TLS below, vision::Conn::New closes
  // the stream itself.
  guard.ok = true;
  req.Conn = std::make_unique<ServerConn>(std::move(c));
  // The flow was matched against the user's above. ServerConn stays beneath Vision, so the answer
  // header goes out ahead of the first Vision frame.
  if (flow == kXRV) {
    // Every command of a vision user goes inside the Vision framing, as the client sends it.
    auto v = vision::Conn::New(std::move(req.Conn), id);
    if (!v) co_return Unexpected(v.error());
    req.Conn = std::move(*v);
  }
  co_return req;
}

Task<Result<std::size_t>> PacketStream::Read(std::span<std::byte> buf) {
  for (;;) {
    std::array<std::byte, 2> len;
    if (auto r = co_await socks5::ReadFull(*s_, len); !r) co_return Unexpected(r.error());
    const std::size_t n =
        (std::to_integer<std::size_t>(len[0]) << 8) | std::to_integer<std::size_t>(len[1]);
    if (n == 0) continue;
    const std::size_t k = std::min(n, buf.size());
    if (auto r = co_await socks5::ReadFull(*s_, buf.first(k)); !r) co_return Unexpected(r.error());
    // The part of a datagram longer than `buf` is dropped.
    std::array<std::byte, 2048> sink;
    // Whatever is left must be consumed, or its bytes would be read as the next length: 5 bytes
    // into a buffer of 3 leave 2 to drain.
    for (std::size_t left = n - k; left > 0;) {
      const std::size_t step = std::min(left, sink.size());
      if (auto r = co_await socks5::ReadFull(*s_, std::span(sink).first(step)); !r)
        co_return Unexpected(r.error());
      left -= step;
    }
    co_return k;
  }
}

Task<Result<std::size_t>> PacketStream::Write(std::span<const std::byte> data) {
  // The two-byte prefix cannot express more.
  if (data.size() > 65535) co_return Unexpected(Error::New("vless: packet too large"));
  // The member buffer keeps its capacity between calls and stays in use while the write is
  // suspended, so writes must not overlap.
  out_.clear();
  out_.push_back(std::byte(data.size() >> 8));
  out_.push_back(std::byte(data.size() & 0xff));
  out_.insert(out_.end(), data.begin(), data.end());
  auto w = co_await s_->Write(out_);
  if (!w) co_return Unexpected(w.error());
  co_return data.size();
}

}  // namespace veyra::transport::vless
