/*
 * Makes the start of a byte stream look like a plain HTTP/1.1 exchange. The first Write builds a
 * request head with BuildHTTPRequestHead and sends it together with the caller's bytes; the first
 * Read consumes the peer's head and hands on what follows it. Each direction has its own flag, and
 * once that flag is set, calls go straight to the inner stream. The same flags report when the
 * wrapper no longer adds anything to reads or writes.
 */
#include "engine/transport/vmess/http.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "engine/common/net/buffered_conn.h"
#include "engine/common/utils/uuid.h"
#include "engine/component/http/http.h"

namespace veyra::transport::vmess {

namespace http = boost::beast::http;
using constant::Addr;
using constant::Stream;
using constant::StreamPtr;
using constant::Task;

namespace {

constexpr std::string_view kUserAgent = "veyra/1.1";

// Takes a random 64-bit value modulo n, giving an index in 0..n-1; n must not be zero.
// BuildHTTPRequestHead therefore checks that a list has entries before it picks from it.
std::size_t FastPick(std::size_t n) {
  std::uint64_t v = 0;
  utils::FastRandom(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return static_cast<std::size_t>(v % n);
}

class HTTPConn final : public Stream {
 public:
  HTTPConn(StreamPtr up, HTTPConfig cfg) : up_(std::move(up)), cfg_(std::move(cfg)) {}

  constant::Executor GetExecutor() override { return up_->GetExecutor(); }

  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (!headRead_) {
      // Only the end of the head matters here: the status is not looked at, so a 404 opens the
      // stream as well as a 200 does.
      auto head = co_await ReadHead(*up_);
      if (!head) co_return Unexpected(head.error());
      headRead_ = true;
      // The bytes behind the empty line are stream data.
      up_ = std::make_unique<net::BufferedConn>(std::move(up_), std::move(head->second));
    }
    co_return co_await up_->Read(buf);
  }

  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    if (headWritten_) co_return co_await up_->Write(data);
    // Content-Length covers this first chunk alone; later writes follow without any framing.
    auto head = BuildHTTPRequestHead(cfg_, data.size(), &FastPick);
    if (!head) co_return Unexpected(head.error());
    std::vector<std::byte> out(head->size() + data.size());
    std::memcpy(out.data(), head->data(), head->size());
    if (!data.empty()) std::memcpy(out.data() + head->size(), data.data(), data.size());
    // Head and data leave in one write. The flag is set only once that write succeeds, and the
    // returned count leaves out the head, so the caller sees just its own bytes.
    if (auto w = co_await up_->Write(out); !w) co_return Unexpected(w.error());
    headWritten_ = true;
    co_return data.size();
  }

  Result<void> CloseWrite() override { return up_->CloseWrite(); }
  void Close() override { up_->Close(); }
  Addr LocalAddr() const override { return up_->LocalAddr(); }
  Addr RemoteAddr() const override { return up_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { up_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { up_->SetWriteDeadline(t); }
  Stream* Upstream() override { return up_.get(); }
  bool ReaderReplaceable() const override { return headRead_; }
  bool WriterReplaceable() const override { return headWritten_; }

 private:
  StreamPtr up_;
  HTTPConfig cfg_;
  bool headRead_ = false;
  bool headWritten_ = false;
};

}  // namespace

Result<std::string> BuildHTTPRequestHead(const HTTPConfig& cfg, std::size_t bodyLen,
                                         std::size_t (*pick)(std::size_t)) {
  if (cfg.Path.empty()) return Unexpected(Error::New("path is empty"));
  std::string path = cfg.Path[pick(cfg.Path.size())];
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::string host = cfg.Host;
  if (auto h = cfg.Headers.find("Host"); h != cfg.Headers.end() && !h->second.empty())
    host = h->second[pick(h->second.size())];
  // A host with a colon gets the brackets an IPv6 literal needs: 2001:db8::1 becomes
  // [2001:db8::1]:80, while h.test becomes h.test:80.
  std::string hostPort = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":80";

  // Other headers go out by ascending canonical name; an empty value list sends nothing.
  std::map<std::string, std::string> others;
  for (const auto& [k, vs] : cfg.Headers) {
    if (k == "Host" || vs.empty()) continue;
    // Keys are stored in canonical form, so names that differ only in case share one entry and the
    // last one visited wins.
    others[component::http::CanonicalHeaderKey(k)] = vs[pick(vs.size())];
  }
  std::string userAgent(kUserAgent);
  if (auto ua = others.find("User-Agent"); ua != others.end()) {
    userAgent = ua->second;
    others.erase(ua);
  }
  // A configured "host" in lower case passes the check in the loop and becomes "Host" here.
  // Dropping it and Content-Length keeps the values computed below from being sent twice.
  others.erase("Host");
  others.erase("Content-Length");

  http::request<http::empty_body> req;
  req.method_string(cfg.Method.empty() ? "GET" : cfg.Method);
  req.target(path);
  req.version(11);
  req.set(http::field::host, hostPort);
  req.set(http::field::user_agent, userAgent);
  req.set(http::field::content_length, std::to_string(bodyLen));
  for (const auto& [k, v] : others) req.insert(k, v);
  std::ostringstream os;
  os << req.base();
  return os.str();
}

StreamPtr StreamHTTPConn(StreamPtr conn, HTTPConfig cfg) {
  return std::make_unique<HTTPConn>(std::move(conn), std::move(cfg));
}

}  // namespace veyra::transport::vmess
