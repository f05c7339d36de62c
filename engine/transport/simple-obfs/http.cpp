/*
 * Disguises the start of a stream as a WebSocket upgrade: the first write travels as the body of
 * an HTTP GET, and the head of the first response is dropped unparsed. After that, bytes pass
 * unchanged both ways. Write and Read each keep their own first-time flag, so neither waits for
 * the other. Data that arrives behind the response head is held in buf_ from offset_ on, and Read
 * serves it before touching the stream again.
 */
#include "engine/transport/simple-obfs/http.h"

#include <openssl/rand.h>

#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <random>
#include <sstream>

#include "engine/common/utils/base64.h"

namespace veyra::transport::simpleobfs {

namespace bhttp = boost::beast::http;

namespace {

std::string SecWebSocketKey() {
  std::array<unsigned char, 16> raw{};
  RAND_bytes(raw.data(), raw.size());
  return utils::EncodeBase64(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                             utils::Base64::URL);
}

// Yields curl/7.0.0 to curl/7.53.1; the generator is per thread and so needs no lock.
std::string UserAgent() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  unsigned minor = rng() % 54, patch = rng() & 1;
  return "curl/7." + std::to_string(minor) + "." + std::to_string(patch);
}

constexpr std::string_view kCRLF2 = "\r\n\r\n";

}  // namespace

HTTPObfs::HTTPObfs(constant::StreamPtr conn, std::string host, std::string port)
    : net::StreamWrapper(std::move(conn)), host_(std::move(host)), port_(std::move(port)) {}

std::string HTTPObfs::RequestHead(std::size_t n) const {
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/", 11};
  // Port 80 is left out as the HTTP default: example.com, but example.com:8080.
  req.set(bhttp::field::host, port_ == "80" ? host_ : host_ + ":" + port_);
  req.set(bhttp::field::user_agent, UserAgent());
  req.set(bhttp::field::upgrade, "websocket");
  req.set(bhttp::field::connection, "Upgrade");
  req.set(bhttp::field::sec_websocket_key, SecWebSocketKey());
  req.content_length(n);
  std::ostringstream os;
  // Printing the base writes only the header, with its closing blank line; the body is appended by
  // Write.
  os << req.base();
  return std::move(os).str();
}

constant::Task<Result<std::size_t>> HTTPObfs::Write(std::span<const std::byte> b) {
  if (!firstRequest_) co_return co_await up_->Write(b);
  // Cleared before the write, so a failure does not lead to a second head.
  firstRequest_ = false;
  const std::string head = RequestHead(b.size());
  // Head and data share one buffer and leave in a single write. An empty b still sends the head,
  // with length 0.
  pool::Bytes out = pool::Get(std::int64_t(head.size() + b.size()));
  std::memcpy(out.data(), head.data(), head.size());
  if (!b.empty()) std::memcpy(out.data() + head.size(), b.data(), b.size());
  auto w = co_await up_->Write(out.Span());
  if (!w) co_return Unexpected(w.error());
  // Counts the caller's bytes only, not the head's.
  co_return b.size();
}

constant::Task<Result<std::size_t>> HTTPObfs::Read(std::span<std::byte> b) {
  if (!buf_.empty()) {
    std::size_t n = std::min(b.size(), buf_.size() - offset_);
    std::memcpy(b.data(), buf_.data() + offset_, n);
    offset_ += n;
    // An empty buf_ is the sign that nothing is left over, so it is released once drained.
    if (offset_ == buf_.size()) buf_ = pool::Bytes();
    co_return n;
  }
  if (!firstResponse_) co_return co_await up_->Read(b);

  // The head may arrive over several reads; the first CRLFCRLF within the limit ends it.
  pool::Bytes head = pool::Get(std::int64_t(kHTTPHeadLimit));
  std::size_t have = 0;
  std::size_t body = 0;
  for (;;) {
    // A full buffer without the blank line is reported as the end of the stream.
    if (have == kHTTPHeadLimit) co_return Unexpected(ErrEOF());
    auto r = co_await up_->Read(std::span(head.data() + have, kHTTPHeadLimit - have));
    if (!r) co_return Unexpected(r.error());
    // Look again from where a split CRLFCRLF could start.
    std::size_t from = have >= 3 ? have - 3 : 0;
    have += *r;
    std::string_view text(reinterpret_cast<const char*>(head.data()), have);
    // With 10 bytes held and CRLF CR at 7 to 9, the search resumes at 7, finds the match there
    // once LF arrives, and body becomes 11.
    auto at = text.find(kCRLF2, from);
    if (at != std::string_view::npos) {
      body = at + kCRLF2.size();
      break;
    }
  }
  firstResponse_ = false;
  if (body == have) co_return co_await up_->Read(b);  // a head with nothing behind it
  std::size_t n = std::min(b.size(), have - body);
  std::memcpy(b.data(), head.data() + body, n);
  // The rest stays in the same buffer. With have 300, body 120 and room for 100, offset_ becomes
  // 220 and 80 bytes wait for the next Read.
  if (body + n < have) {
    head.Resize(have);
    buf_ = std::move(head);
    offset_ = body + n;
  }
  co_return n;
}

constant::StreamPtr NewHTTPObfs(constant::StreamPtr conn, std::string host, std::string port) {
  return std::make_unique<HTTPObfs>(std::move(conn), std::move(host), std::move(port));
}

}  // namespace veyra::transport::simpleobfs
