/*
 * Hides the first write of a connection inside an HTTP request and strips the HTTP head from the
 * first reply. StreamConn wraps the socket in a conn that asks the shared plug-in object for the
 * request text once, on its first write. The read side gathers bytes until the blank line that
 * ends the head and hands out what came after it. The two directions keep separate flags, so each
 * turns into a plain pass-through by itself.
 */
#include "engine/transport/ssr/obfs/http.h"

#include <algorithm>
#include <cstring>

#include "engine/common/net/wrapper.h"
#include "engine/common/pool/allocator.h"

namespace veyra::transport::ssr::obfs {

namespace {

using constant::Task;

// Resumes the search after the inserted text, so turning "\n" into "\r\n" does not find its own
// newline again and loop forever.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// The result has at least one piece, even for an empty input, so a caller may draw an index below
// its size. The pieces are views into `s`, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

constexpr std::string_view kHeadEnd = "\r\n\r\n";

class HttpConn final : public net::StreamWrapper {
 public:
  HttpConn(constant::StreamPtr up, std::shared_ptr<const HttpObfs> o)
      : net::StreamWrapper(std::move(up)), obfs_(std::move(o)) {}

  // Stream
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    if (hasSentHeader_) co_return co_await up_->Write(b);
    // The flag is set only after the request went out. The count returned is the caller's own
    // bytes, not the longer request, since a stream's caller measures progress in what it passed
    // in.
    std::string req = obfs_->Request(b);
    auto r = co_await up_->Write(std::as_bytes(std::span(req.data(), req.size())));
    if (!r) co_return Unexpected(r.error());
    hasSentHeader_ = true;
    co_return b.size();
  }

  Task<Result<std::size_t>> Read(std::span<std::byte> p) override {
    if (!err_.IsNil()) co_return Unexpected(err_);
    // Bytes that followed the head but did not fit the caller's span go out first, before the
    // socket is read again, which keeps the order.
    if (bufOff_ < buf_.size()) {
      std::size_t n = std::min(p.size(), buf_.size() - bufOff_);
      std::memcpy(p.data(), buf_.data() + bufOff_, n);
      bufOff_ += n;
      if (bufOff_ == buf_.size()) {
        buf_ = {};
        bufOff_ = 0;
      }
      co_return n;
    }
    if (hasRecvHeader_) co_return co_await up_->Read(p);
    // The response head may arrive over several reads; it is kept across them, so a read that
    // times out loses nothing.
    if (head_.capacity() == 0) head_ = pool::Get(kReadBufferSize);
    for (;;) {
      // A head that fills the buffer without ending is treated as end of stream, and err_ makes
      // later reads fail the same way without touching the socket.
      if (headLen_ == head_.size()) {
        err_ = ErrEOF();
        head_ = {};
        co_return Unexpected(err_);
      }
      auto r = co_await up_->Read(head_.Span().subspan(headLen_));
      if (!r) co_return Unexpected(r.error());
      // The four-byte end mark may straddle two reads, so the search backs up three bytes: with 10
      // bytes held it starts at 7.
      const std::size_t from = headLen_ >= 3 ? headLen_ - 3 : 0;
      headLen_ += *r;
      std::string_view seen(reinterpret_cast<const char*>(head_.data()), headLen_);
      auto end = seen.find(kHeadEnd, from);
      if (end == std::string_view::npos) continue;
      hasRecvHeader_ = true;
      auto rest = head_.Span().subspan(end + kHeadEnd.size(), headLen_ - end - kHeadEnd.size());
      if (rest.empty()) {
        head_ = {};
        co_return co_await up_->Read(p);  // a bare head: the data follows
      }
      std::size_t n = std::min(p.size(), rest.size());
      std::memcpy(p.data(), rest.data(), n);
      // Copied out because head_ goes back right after, while the tail must last until later reads
      // take it.
      buf_.assign(rest.begin() + static_cast<std::ptrdiff_t>(n), rest.end());
      head_ = {};
      co_return n;
    }
  }

 private:
  std::shared_ptr<const HttpObfs> obfs_;
  bool hasSentHeader_ = false;
  bool hasRecvHeader_ = false;
  pool::Bytes head_;
  std::size_t headLen_ = 0;
  std::vector<std::byte> buf_;
  std::size_t bufOff_ = 0;
  Error err_;
};

}  // namespace

std::string HttpObfs::Request(std::span<const std::byte> b) const {
  tools::Source& rnd = *base_.Rand;
  std::size_t h = b.size();
  // The subtraction is signed so that a short write gives a negative number instead of wrapping.
  // With an IV of 16, a write of 200 bytes puts 46 to 110 of them in the path, so h stays below
  // the size of `b`.
  if (std::int64_t(b.size()) - base_.IVSize - 30 > 64)
    h = std::size_t(base_.IVSize) + 30 + std::size_t(rnd.Intn(65));

  std::string hosts = base_.Host, custom;
  if (!base_.Param.empty()) {
    auto hash = base_.Param.find('#');
    hosts = base_.Param.substr(0, hash);
    if (hash != std::string::npos) {
      custom = base_.Param.substr(hash + 1);
      ReplaceAll(custom, "\n", "\r\n");
      ReplaceAll(custom, "\\n", "\r\n");
    }
  }
  auto list = Split(hosts, ',');
  std::string_view host = list[rnd.Intn(list.size())];

  std::string out;
  // Each path byte takes three characters, and the body is added as it is.
  out.reserve(512 + 3 * h + (b.size() - h));
  out += post_ ? "POST /" : "GET /";
  static const char* kHex = "0123456789abcdef";
  for (std::size_t i = 0; i < h; ++i) {
    unsigned v = std::to_integer<unsigned>(b[i]);
    out += '%';
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  if (base_.Port != 80) out += ":" + std::to_string(base_.Port);
  out += "\r\n";
  // Custom headers replace the whole default block, including the POST content type, and the blank
  // line after them ends the head.
  if (!custom.empty()) {
    out += custom;
    out += "\r\n\r\n";
  } else {
    out += "User-Agent: ";
    out += kUserAgents[rnd.Intn(kUserAgents.size())];
    out +=
        "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
        "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
    if (post_) {
      static constexpr std::string_view kChars =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      out += "Content-Type: multipart/form-data; boundary=";
      for (int i = 0; i < 32; ++i) out += kChars[rnd.Intn(kChars.size())];
      out += "\r\n";
    }
    out += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
  }
  out.append(reinterpret_cast<const char*>(b.data()) + h, b.size() - h);
  return out;
}

// shared_from_this needs the plug-in to be owned by a shared_ptr; the conn's share keeps it alive
// as long as the conn.
constant::StreamPtr HttpObfs::StreamConn(constant::StreamPtr c) const {
  return std::make_unique<HttpConn>(std::move(c), shared_from_this());
}

}  // namespace veyra::transport::ssr::obfs
