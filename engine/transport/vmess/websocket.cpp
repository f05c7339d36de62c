/*
 * Upgrades a byte stream to WebSocket on the client or server side, then carries bytes in binary
 * frames, or unframed in the V2ray HTTP upgrade variant. A client enters through
 * StreamWebsocketConn, which shakes hands at once or waits for the first write so that its bytes
 * can travel inside the request. On the server, StreamUpgradedWebsocketConn answers 101, takes the
 * connection over and replays early data found in the request. Framed connections on both sides
 * are WebsocketConn objects over a shared WsState, where one reading task owns the read fields and
 * an async mutex keeps frames from mixing on the wire.
 */
#include "engine/transport/vmess/websocket.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/async_mutex.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/deadline_conn.h"
#include "engine/common/net/signal.h"
#include "engine/common/pool/allocator.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/base64.h"
#include "engine/common/utils/uuid.h"
#include "engine/component/http/http.h"
#include "engine/log/log.h"

namespace veyra::transport::vmess {

using component::http::CanonicalHeaderKey;
using constant::Addr;
using constant::Deadline;
using constant::Executor;
using constant::Stream;
using constant::StreamPtr;
using constant::Task;

namespace {

// Upper bound on what ReadHead buffers while it looks for the empty line, so a peer that never
// ends its head cannot grow memory without limit.
constexpr std::size_t kMaxHead = 64 * 1024;
// Payload bytes copied or written per step in WriteFrameLocked. It is a multiple of 4, so each
// later chunk starts at mask byte 0.
constexpr std::size_t kWriteChunk = 32 * 1024;
// These 36 characters follow the 24-character key in GetSecAccept and fill its 60-byte buffer
// exactly.
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kDefaultUserAgent = "veyra/1.1";

std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Returns the first value, or an empty string when the name is absent or has no values, so callers
// cannot tell a missing header from an empty one.
std::string First(const Header& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() || it->second.empty() ? std::string() : it->second.front();
}

// Returns the digit's value from 0 to 15, or -1 for a character that is not a hex digit; callers
// test for a negative result.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component unescaping; false on a broken escape.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%') {
      // Both digits must lie inside the input: "%41" has size 3 and passes with i = 0, while "%4"
      // has size 2 and fails. The accepted case gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= in.size()) return false;
      int a = Hex(in[i + 1]), b = Hex(in[i + 2]);
      if (a < 0 || b < 0) return false;
      out.push_back(static_cast<char>(a * 16 + b));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

// Inverse of Unescape for one key or value: a space becomes '+', so a literal '+' has to be
// written as %2B to survive the round trip.
std::string Escape(std::string_view in) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

// A path reference split into path and raw query; fails on control bytes and broken escapes in
// the path, as a URL parser does.
Result<std::pair<std::string, std::string>> ParsePath(const std::string& ref) {
  for (unsigned char c : ref)
    if (c < 0x20 || c == 0x7f)
      return Unexpected(Error::New("net/url: invalid control character in URL"));
  std::string_view s = ref;
  // The fragment is cut before the query is looked for, so a '?' behind the '#' does not start a
  // query.
  if (auto h = s.find('#'); h != std::string_view::npos) s = s.substr(0, h);
  std::string_view path = s, query;
  if (auto q = s.find('?'); q != std::string_view::npos) {
    path = s.substr(0, q);
    query = s.substr(q + 1);
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    // Escapes are only checked here and the path is returned still encoded, because it goes into
    // the request line as it stands. The query is not checked.
    if (i + 2 >= path.size() || Hex(path[i + 1]) < 0 || Hex(path[i + 2]) < 0)
      return Unexpected(Errorf("invalid URL escape %q", std::string(path.substr(i, 3))));
  }
  return std::pair{std::string(path), std::string(query)};
}

std::uint64_t FastRand64() {
  std::uint64_t v;
  utils::FastRandom(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

// The key rotated so that MaskWebSocket over bytes starting at `offset` of a frame continues
// the frame's mask.
std::uint32_t RotateMask(std::uint32_t key, std::uint64_t offset) {
  unsigned s = static_cast<unsigned>(offset % 4) * 8;
  // The key holds the first mask byte in its low bits, so skipping bytes means rotating right.
  // With key 0x44332211 and offset 5, s is 8 and the result is 0x11443322, which starts at the
  // second mask byte. Zero is handled apart because a 32-bit shift of a 32-bit value is undefined.
  return s == 0 ? key : (key >> s) | (key << (32 - s));
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or an
    // impossible lead byte.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps only the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2, 3
    // and 4. For C3 A9 that is 3, then (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char d = s[i + k];
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range. C0 80, for instance,
    // decodes to 0, which is below 0x80 and so must not take two bytes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

// ---- frame connection ----

struct WsState {
  // The mutex is built from the executor of up, so up has to stay declared before wmu: members are
  // initialised in declaration order.
  WsState(StreamPtr c, Side s)
      : up(net::NewBufferedConn(std::move(c))), side(s), wmu(up->GetExecutor()) {}

  std::unique_ptr<net::BufferedConn> up;
  Side side;
  net::AsyncMutex wmu;     // one frame on the wire at a time (data, pongs, close)
  bool closeSent = false;  // under wmu
  // Set once by WebsocketConn::Close. WriteFrame tests it after getting the lock, so writers that
  // were queued at that moment fail instead of sending data behind the close frame.
  std::atomic<bool> closed{false};

  // Read side, touched by the one reading task.
  bool inFrame = false;
  // Payload bytes of the current data frame not yet handed to the caller. A frame may be spread
  // over many Read calls, so this and the next three fields persist between them.
  std::uint64_t remaining = 0;
  // Payload bytes of the current frame already delivered; Read needs it to resume the mask at the
  // right key byte.
  std::uint64_t offset = 0;
  bool masked = false;
  std::uint32_t mask = 0;
  // The error that ended reading for good. Once set, each later Read returns it without touching
  // the stream, whose position may then be in the middle of a frame.
  Error readErr;

  // Fills in a header for the whole payload length and returns its encoded size. Only the client
  // side masks, with a fresh random key for each frame; the key is handed back so that the caller
  // can mask the payload with it.
  std::size_t Header(std::span<std::byte, kMaxFrameHeader> out, OpCode op, std::uint64_t len,
                     std::uint32_t& key) {
    FrameHeader h;
    h.OpCode = static_cast<std::uint8_t>(op);
    h.Length = len;
    h.Masked = side == Side::Client;
    key = h.Masked ? static_cast<std::uint32_t>(FastRand64() >> 32) : 0;
    h.Mask = key;
    return PutFrameHeader(h, out);
  }

  // One frame; the caller holds wmu.
  Task<Result<void>> WriteFrameLocked(OpCode op, std::span<const std::byte> payload) {
    // Room for the largest header plus the first chunk, so that header and first payload bytes
    // leave in one write. A 70000-byte payload goes out as the header with 32768 bytes, then
    // 32768, then 4464.
    pool::Bytes buf = pool::Get(
        static_cast<std::int64_t>(kMaxFrameHeader + std::min(payload.size(), kWriteChunk)));
    std::uint32_t key = 0;
    std::size_t hn = Header(std::span<std::byte, kMaxFrameHeader>(buf.data(), kMaxFrameHeader), op,
                            payload.size(), key);
    std::size_t first = std::min(payload.size(), kWriteChunk);
    std::memmove(buf.data() + hn, payload.data(), first);
    if (side == Side::Client) net::MaskWebSocket(key, std::span(buf.data() + hn, first));
    auto w = co_await up->Write(std::span<const std::byte>(buf.data(), hn + first));
    if (!w) co_return Unexpected(w.error());
    std::size_t off = first;
    while (off < payload.size()) {
      std::size_t n = std::min(payload.size() - off, kWriteChunk);
      // A server sends later chunks straight from the caller's memory. A client has to copy them
      // first, since masking works in place and the caller's payload is const.
      if (side == Side::Server) {
        w = co_await up->Write(payload.subspan(off, n));
      } else {
        std::memcpy(buf.data(), payload.data() + off, n);
        // The key continues from the payload offset, not from the chunk start. With the present
        // chunk size the rotation is zero, but a size that is not a multiple of 4 would depend on
        // it.
        net::MaskWebSocket(RotateMask(key, off), std::span(buf.data(), n));
        w = co_await up->Write(std::span<const std::byte>(buf.data(), n));
      }
      if (!w) co_return Unexpected(w.error());
      off += n;
    }
    co_return Result<void>{};
  }

  Task<Result<void>> WriteFrame(OpCode op, std::span<const std::byte> payload) {
    // Locks for the whole frame, including all its chunks. Data writes and the pong and close
    // replies sent by the reading task both come through here, so a reply waits until a long data
    // frame is finished.
    if (!co_await wmu.Lock()) co_return Unexpected(ErrCanceled());
    struct Unlock {
      net::AsyncMutex& m;
      ~Unlock() { m.Unlock(); }
    } unlock{wmu};
    // Checked under the lock, because another task may have sent the close frame while this one
    // waited. No frame may follow a close frame.
    if (closeSent || closed.load()) co_return Unexpected(ErrNetClosing());
    // Set before the write, so even a close frame that fails halfway is not followed by another
    // frame.
    if (op == OpCode::Close) closeSent = true;
    co_return co_await WriteFrameLocked(op, payload);
  }

  // The next frame header, EOF only at a frame boundary.
  Task<Result<FrameHeader>> NextHeader() {
    // Two bytes are the least a header can have, and the second one tells how many more are
    // needed.
    std::size_t want = 2;
    for (;;) {
      auto p = co_await up->Peek(want);
      if (!p) {
        // With nothing buffered the peer stopped between frames, which is a plain EOF; leftover
        // bytes mean the header was cut short.
        if (p.error().Is(ErrEOF()) && up->Buffered() == 0) co_return Unexpected(ErrEOF());
        co_return Unexpected(p.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : p.error());
      }
      auto h = ParseFrameHeader(*p);
      if (!h) co_return Unexpected(Errorf("websocket error: %s", h.error().Message()));
      if (*h) {
        auto [hdr, size] = **h;
        // Peek leaves the bytes in the buffer, so they are dropped only once the header is
        // complete. A read that times out before that can start over without losing its place.
        co_await up->Discard(size);
        co_return hdr;
      }
      // Only the 7-bit length tells how long the header is.
      const auto b1 = static_cast<std::uint8_t>((*p)[1]);
      std::size_t len7 = b1 & 0x7f;
      // Extended length and mask key are added to the two fixed bytes. A second byte of 0xFE means
      // length code 126 and masked, so 2 + 2 + 4 = 8 bytes are wanted. The next pass then parses
      // the whole header.
      want = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
    }
  }

  // Fills out completely or fails; an EOF here is unexpected, since the header promised these
  // bytes.
  Task<Result<void>> ReadExact(std::span<std::byte> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      auto n = co_await up->Read(out.subspan(got));
      if (!n) co_return Unexpected(n.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : n.error());
      got += *n;
    }
    co_return Result<void>{};
  }

  // Ping, pong and close; an error ends the read.
  Task<Result<void>> Control(const FrameHeader& h) {
    // This check also keeps the payload within the fixed 125-byte buffer below.
    if (h.Length > 125 || !h.Fin)
      co_return Unexpected(Error::New("websocket error: control frame too long or fragmented"));
    std::array<std::byte, 125> buf;
    auto payload = std::span(buf.data(), static_cast<std::size_t>(h.Length));
    if (auto r = co_await ReadExact(payload); !r) co_return Unexpected(r.error());
    if (h.Masked) net::MaskWebSocket(h.Mask, payload);
    switch (static_cast<OpCode>(h.OpCode)) {
      case OpCode::Ping: {
        auto w = co_await WriteFrame(OpCode::Pong, payload);
        if (!w) co_return Unexpected(w.error());
        co_return Result<void>{};
      }
      case OpCode::Close: {
        if (payload.empty()) {
          (void)co_await WriteFrame(OpCode::Close, {});
          // A close without a status code is reported as 1005. The error wraps EOF, so code that
          // tests for EOF treats an orderly close as the end of the stream.
          co_return Unexpected(Error::Wrap("websocket closed: 1005", {ErrEOF()}));
        }
        // The code is sent high byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000. A one-byte
        // payload has no full code and yields 0, which is rejected below.
        int code = payload.size() >= 2
                       ? (static_cast<int>(payload[0]) << 8) | static_cast<int>(payload[1])
                       : 0;
        std::string_view reason(reinterpret_cast<const char*>(payload.data()) +
                                    std::min<std::size_t>(2, payload.size()),
                                payload.size() - std::min<std::size_t>(2, payload.size()));
        // This leaves 1000 to 1003, 1007 to 1014 and 3000 to 4999. The excluded low codes, such as
        // 1005 and 1006, are reserved and must not appear in a frame.
        const bool validCode = code >= 1000 && code < 5000 && code != 1004 && code != 1005 &&
                               code != 1006 && code != 1015 && (code < 1016 || code >= 3000);
        if (payload.size() < 2 || !validCode || !ValidUTF8(reason)) {
          const std::byte proto[] = {std::byte{0x03}, std::byte{0xEA}};  // 1002
          (void)co_await WriteFrame(OpCode::Close, proto);
          co_return Unexpected(Error::New("websocket error: invalid close frame"));
        }
        (void)co_await WriteFrame(OpCode::Close, payload.first(2));
        // The reply above echoed only the two code bytes; the reason is kept for the local error
        // text, which also wraps EOF.
        co_return Unexpected(
            Error::Wrap(Sprintf("websocket closed: %d %s", code, std::string(reason)), {ErrEOF()}));
      }
      // Opcodes 11 to 15 also end up here, and their payload is dropped like that of a pong.
      default:  // pong
        co_return Result<void>{};
    }
  }

  // Turns data frames into a plain byte stream: message boundaries are not shown to the caller. It
  // loops until a data frame yields bytes, handling control frames on the way, so a pong or close
  // reply can be written from within a read.
  Task<Result<std::size_t>> Read(std::span<std::byte> b) {
    if (!readErr.IsNil()) co_return Unexpected(readErr);
    for (;;) {
      if (inFrame && remaining > 0) {
        // Never reads past the current frame, because the bytes after it belong to the next
        // header.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), remaining));
        auto r = co_await up->Read(b.first(n));
        if (!r) {
          if (r.error().Is(ErrEOF())) co_return Unexpected(ErrUnexpectedEOF());
          co_return Unexpected(r.error());
        }
        // Unmasks just the bytes received, starting from the key byte that matches the offset. If
        // 5 bytes of the frame were delivered before, the rotation is by one byte.
        if (masked) net::MaskWebSocket(RotateMask(mask, offset), b.first(*r));
        remaining -= *r;
        offset += *r;
        if (remaining == 0) inFrame = false;
        co_return *r;
      }
      // Reached between frames and also after a data frame of length 0, which is passed over
      // instead of being returned as a read of zero bytes.
      inFrame = false;
      auto h = co_await NextHeader();
      if (!h) {
        // A timeout is not kept, since NextHeader has consumed nothing and the caller may read
        // again with a new deadline. A plain EOF is not kept either.
        if (!h.error().Is(ErrEOF()) && !h.error().Is(ErrTimeout())) readErr = h.error();
        co_return Unexpected(h.error());
      }
      // Bit 3 separates control opcodes (8 to 15) from data opcodes. Control frames may arrive
      // between the fragments of a message.
      if (h->OpCode & 8) {
        auto c = co_await Control(*h);
        if (!c) {
          // Any failure here is kept, even a timeout: the control header is already consumed, so a
          // new read would take payload bytes for a header.
          readErr = c.error();
          co_return Unexpected(c.error());
        }
        continue;
      }
      // Continuation, text and binary frames are treated alike, and the next pass of the loop
      // delivers the payload.
      if (h->OpCode <= 2) {
        inFrame = true;
        remaining = h->Length;
        offset = 0;
        masked = h->Masked;
        mask = h->Mask;
        continue;
      }
      // Reserved data opcodes: skipped whole, without holding their payload.
      auto d = co_await up->Discard(static_cast<std::size_t>(h->Length));
      if (!d) co_return Unexpected(d.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : d.error());
    }
  }
};

class WebsocketConn final : public Stream {
 public:
  WebsocketConn(StreamPtr c, Side side) : st_(std::make_shared<WsState>(std::move(c), side)) {}
  ~WebsocketConn() override { Close(); }

  // Stream
  Executor GetExecutor() override { return st_->up->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override {
    // The local copy keeps the state alive while the coroutine is suspended, even if the
    // connection object is destroyed meanwhile.
    auto st = st_;
    co_return co_await st->Read(b);
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    auto st = st_;
    auto r = co_await st->WriteFrame(OpCode::Binary, b);
    if (!r) co_return Unexpected(r.error());
    co_return b.size();
  }
  // May be called more than once, and the destructor calls it too; only the first call acts. It
  // cannot suspend, so the close frame is left to a spawned task. The lock taken here stays held
  // and is released by SendClose.
  void Close() override {
    if (st_->closed.exchange(true)) return;
    // A write on the wire cannot be interrupted by a close frame; then just close.
    if (!st_->wmu.TryLock()) {
      st_->up->Close();
      return;
    }
    if (st_->closeSent) {
      st_->wmu.Unlock();
      st_->up->Close();
      return;
    }
    st_->closeSent = true;
    // The task gets its own reference to the state, because the connection object may be gone
    // before the frame is sent.
    runtime::Spawn(st_->up->GetExecutor(), SendClose(st_), "websocket close");
  }
  Addr LocalAddr() const override { return st_->up->LocalAddr(); }
  Addr RemoteAddr() const override { return st_->up->RemoteAddr(); }
  void SetReadDeadline(Deadline t) override { st_->up->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) override { st_->up->SetWriteDeadline(t); }
  Stream* Upstream() override { return st_->up.get(); }

 private:
  // Entered with wmu held and closeSent set. It uses WriteFrameLocked because WriteFrame would
  // lock again and would refuse the frame, closed being already true.
  static Task<void> SendClose(std::shared_ptr<WsState> st) {
    // Bounds the wait for a peer that no longer reads; otherwise the stream would stay open behind
    // a blocked close frame.
    st->up->SetWriteDeadline(constant::DeadlineClock::now() + std::chrono::seconds(5));
    const std::byte normal[] = {std::byte{0x03}, std::byte{0xE8}};  // 1000
    (void)co_await st->WriteFrameLocked(OpCode::Close, normal);
    st->wmu.Unlock();
    st->up->Close();
  }

  std::shared_ptr<WsState> st_;
};

// ---- client handshake ----

// Reads and checks the upgrade answer; bytes behind its head stay in `b`.
Task<Result<void>> CheckResponse(net::BufferedConn& b, std::string key, bool upgrade) {
  auto head = co_await ReadHead(b);
  if (!head) co_return Unexpected(head.error());
  // ReadHead reads in blocks and may pick up the first bytes that follow the head. They go back
  // into the buffer, so that later reads see them first.
  if (!head->second.empty() && !b.AppendData(head->second))
    co_return Unexpected(Error::New("websocket: response overran the buffer"));
  auto res = ParseResponseHead(head->first);
  if (!res) co_return Unexpected(res.error());
  if (res->StatusCode != 101 || !EqualFold(res->Get("Connection"), "upgrade") ||
      !EqualFold(res->Get("Upgrade"), "websocket"))
    co_return Unexpected(Errorf("unexpected status: %s", res->Status));
  if (!upgrade && log::Level() == log::LogLevel::Debug) {
    auto accept = res->Get("Sec-Websocket-Accept");
    if (accept.size() != 28)
      co_return Unexpected(Errorf("unexpected Sec-Websocket-Accept length: %d", accept.size()));
    if (accept != GetSecAccept(key))
      co_return Unexpected(Error::New("unexpected Sec-Websocket-Accept"));
  }
  co_return Result<void>{};
}

Task<Result<StreamPtr>> ClientHandshake(const context::Context& ctx, StreamPtr conn,
                                        const WebsocketConfig& c, const std::string& earlyData) {
  auto parsed = ParsePath(c.Path);
  if (!parsed) co_return Unexpected(Errorf("parse url %s error: %w", c.Path, parsed.error()));
  auto [path, rawQuery] = *parsed;
  if (path.empty() || path.front() != '/') path = "/" + path;

  // TLS comes first, so the upgrade request already travels inside it. The settings are copied
  // into t, which leaves the shared configuration unchanged by the edits below.
  if (c.TLS) {
    TLSConfig t;
    if (c.TLSConfig) {
      t = *c.TLSConfig;
    } else {
      t.NextProtos = {"http/1.1"};
    }
    if (t.Host.empty() && !t.SkipCertVerify) t.Host = c.Host;
    // The WebSocket step offers no REALITY; a profile name asks for a browser hello.
    t.Reality.reset();
    t.ClientFingerprint = c.ClientFingerprint;
    t.WebsocketHello = true;
    auto tc = co_await StreamTLSConn(ctx, std::move(conn), t);
    if (!tc) co_return Unexpected(tc.error());
    conn = std::move(*tc);
  }

  Header headers = c.Headers;
  std::string host = c.Host;
  headers["Connection"] = {"Upgrade"};
  headers["Upgrade"] = {"websocket"};
  // A Host entry among the headers overrides the configured host. It is then erased, because the
  // request text writes the Host line itself and would otherwise carry two.
  if (auto h = First(headers, "Host"); !h.empty()) host = h;
  headers.erase("Host");
  std::string key;
  // The plain HTTP upgrade sends neither key nor version; the missing key is how IsV2rayHttpUpdate
  // recognises it on the server.
  if (!c.V2rayHttpUpgrade) {
    // 16 random bytes encode to 24 base64 characters, the key length GetSecAccept works with.
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1)
      co_return Unexpected(Errorf("rand read error: %w", Error::New("random source failed")));
    key = utils::EncodeBase64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    headers["Sec-Websocket-Version"] = {"13"};
    headers["Sec-Websocket-Key"] = {key};
  }
  std::string target = path;
  if (!earlyData.empty()) {
    if (!c.EarlyDataHeaderName.empty()) {
      headers[CanonicalHeaderKey(c.EarlyDataHeaderName)] = {earlyData};
    } else {
      // Without a header name the data is appended to the path, ahead of the query: path "/ws",
      // data "abc" and query "a=1" give "/wsabc?a=1".
      target += earlyData;
    }
  }
  if (!rawQuery.empty()) target += "?" + rawQuery;

  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: ";
  auto ua = headers.find("User-Agent");
  req += ua != headers.end() && !ua->second.empty() ? ua->second.front()
                                                    : std::string(kDefaultUserAgent);
  req += "\r\n";
  for (const auto& [k, vs] : headers) {
    // Already written above, either from the headers or as the default.
    if (k == "User-Agent") continue;
    for (const auto& v : vs) req += k + ": " + v + "\r\n";
  }
  req += "\r\n";

  auto done = net::SetupContextForConn(ctx, *conn);
  // Ends the context's hold on the connection and picks the error to report. A context error wins,
  // because the I/O error is then only its consequence. Every path after the setup has to call
  // this once.
  auto finish = [&](Error e) {
    Error ctxErr;
    done(&ctxErr);
    return ctxErr.IsNil() ? e : ctxErr;
  };
  if (auto w = co_await conn->Write(AsBytes(req)); !w) co_return Unexpected(finish(w.error()));
  auto buffered = net::NewBufferedConn(std::move(conn));

  // Fast open returns before the answer is read, and the check is handed to the early connection
  // as a callback. The raw pointer stays valid through the move, since moving the owning pointer
  // does not move the object.
  if (c.V2rayHttpUpgrade && c.V2rayHttpUpgradeFastOpen) {
    finish(Error());
    net::BufferedConn* raw = buffered.get();
    co_return net::NewEarlyConn(std::move(buffered),
                                [raw, key] { return CheckResponse(*raw, key, true); });
  }
  auto ok = co_await CheckResponse(*buffered, key, c.V2rayHttpUpgrade);
  Error err = finish(ok ? Error() : ok.error());
  if (!err.IsNil()) co_return Unexpected(err);
  // After a plain upgrade the stream is used without frames. The buffered wrapper itself is
  // returned, because it may hold bytes that came right behind the response head.
  if (c.V2rayHttpUpgrade) co_return StreamPtr(std::move(buffered));
  co_return net::NewDeadlineConn(
      std::make_unique<WebsocketConn>(std::move(buffered), Side::Client));
}

// ---- early data ----

class EarlyDataConn final : public Stream, public net::HandshakeWaiter {
 public:
  // Holds the raw stream until the first Write. Executor and addresses are taken from conn before
  // raw_ receives it, which relies on those members being declared ahead of raw_.
  EarlyDataConn(StreamPtr conn, WebsocketConfig cfg)
      : ex_(conn->GetExecutor()),
        local_(conn->LocalAddr()),
        remote_(conn->RemoteAddr()),
        raw_(std::move(conn)),
        cfg_(std::move(cfg)),
        dialed_(ex_) {
    // The handshake runs later than the dial call, so it uses a context of its own, which Close
    // cancels.
    std::tie(ctx_, cancel_) = context::WithCancel(context::Context::Background());
  }
  ~EarlyDataConn() override { Close(); }

  bool NeedHandshake() const override {
    std::lock_guard lock(mu_);
    return ws_ == nullptr;
  }

  // Stream
  Executor GetExecutor() override { return ex_; }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    Stream* ws = nullptr;
    StreamPtr raw;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Unexpected(ErrClosedPipe());
      ws = ws_.get();
      // Taking raw_ under the lock lets exactly one writer do the handshake. The lock is not held
      // across the awaits that follow.
      if (!ws) raw = std::move(raw_);
    }
    if (ws) co_return co_await ws->Write(b);
    if (!raw) co_return Unexpected(ErrClosedPipe());  // a second first write
    // Only this prefix goes into the request. With a limit of 2048 and a 3000-byte write, 2048
    // bytes travel in the handshake and the remaining 952 are written to the new connection
    // afterwards.
    std::size_t n = std::min<std::size_t>(b.size(), static_cast<std::size_t>(cfg_.MaxEarlyData));
    std::string early = utils::EncodeBase64(
        std::string_view(reinterpret_cast<const char*>(b.data()), n), utils::Base64::RawURL);
    auto r = co_await ClientHandshake(ctx_, std::move(raw), cfg_, early);
    if (!r) {
      // The raw stream is spent, so no second attempt is possible. Closing also wakes a reader
      // that waits for the handshake.
      Close();
      co_return Unexpected(Errorf("failed to dial WebSocket: %w", r.error()));
    }
    {
      std::lock_guard lock(mu_);
      // Close may have run during the handshake, when ws_ was still empty and it had nothing to
      // close. The new connection therefore has to be closed here.
      if (closed_) {
        (*r)->Close();
        co_return Unexpected(ErrClosedPipe());
      }
      ws_ = std::move(*r);
      ws = ws_.get();
    }
    // Wakes a Read that started before the first write; ws_ is set first, so the woken reader
    // finds it.
    dialed_.Notify();
    if (n < b.size()) {
      auto w = co_await ws->Write(b.subspan(n));
      if (!w) co_return Unexpected(w.error());
    }
    co_return b.size();
  }
  // A read before the first write waits for the handshake and does not start it. After each
  // wake-up the state is looked at again under the lock.
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override {
    for (;;) {
      Stream* ws = nullptr;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Unexpected(ErrClosedPipe());
        ws = ws_.get();
      }
      if (ws) co_return co_await ws->Read(b);
      if (ctx_.Done()) co_return Unexpected(ErrUnexpectedEOF());
      co_await dialed_.Wait(Deadline());
      std::lock_guard lock(mu_);
      if (closed_ && !ws_) co_return Unexpected(ErrUnexpectedEOF());
    }
  }
  void Close() override {
    StreamPtr raw;
    Stream* ws = nullptr;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // The raw stream is still here only if no handshake has begun. If one is running it owns the
      // stream, and cancelling the context is what stops it.
      raw = std::move(raw_);
      ws = ws_.get();
    }
    // The cancel, the wake-up and the closes run after the lock is released, so nothing they
    // trigger can block on mu_.
    cancel_();
    dialed_.Notify();
    if (ws) ws->Close();
    if (raw) raw->Close();
  }
  Addr LocalAddr() const override {
    std::lock_guard lock(mu_);
    // The addresses stored at construction answer until the handshake is done.
    return ws_ ? ws_->LocalAddr() : local_;
  }
  Addr RemoteAddr() const override {
    std::lock_guard lock(mu_);
    return ws_ ? ws_->RemoteAddr() : remote_;
  }
  void SetReadDeadline(Deadline t) override {
    std::lock_guard lock(mu_);
    if (ws_) ws_->SetReadDeadline(t);
  }
  void SetWriteDeadline(Deadline t) override {
    std::lock_guard lock(mu_);
    if (ws_) ws_->SetWriteDeadline(t);
  }
  Stream* Upstream() override {
    std::lock_guard lock(mu_);
    return ws_ ? ws_.get() : raw_.get();
  }

 private:
  Executor ex_;
  Addr local_, remote_;
  mutable std::mutex mu_;
  bool closed_ = false;
  StreamPtr raw_;  // until the handshake takes it
  // Assigned once and never reset, which is why Read and Write may use the plain pointer after
  // releasing the lock.
  StreamPtr ws_;   // once the handshake is done
  WebsocketConfig cfg_;
  net::Signal dialed_;
  context::Context ctx_;
  context::CancelFunc cancel_;
};

}  // namespace

// ---- codec ----

Result<std::optional<std::pair<FrameHeader, std::size_t>>> ParseFrameHeader(
    std::span<const std::byte> in) {
  // An empty optional means that more bytes are needed, while an error means a header that can
  // never become valid. NextHeader relies on the difference.
  if (in.size() < 2) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(in[0]), b1 = static_cast<std::uint8_t>(in[1]);
  FrameHeader h;
  h.Fin = b0 & 0x80;
  h.OpCode = b0 & 0x0f;
  h.Masked = b1 & 0x80;
  std::size_t len7 = b1 & 0x7f;
  // Length codes up to 125 are the length itself; 126 and 127 announce 2 or 8 further length
  // bytes.
  std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  std::size_t size = 2 + extra + (h.Masked ? 4 : 0);
  if (in.size() < size) return std::nullopt;
  if (extra == 0) {
    h.Length = len7;
  } else {
    h.Length = 0;
    for (std::size_t i = 0; i < extra; ++i)
      h.Length = (h.Length << 8) | static_cast<std::uint8_t>(in[2 + i]);
    // The top bit of a 64-bit length must be zero by the protocol.
    if (h.Length >> 63) return Unexpected(Error::New("frame length too large"));
  }
  if (h.Masked) {
    // The first wire byte goes into the low bits. PutFrameHeader writes the key in the same order,
    // and RotateMask depends on it.
    h.Mask = 0;
    for (std::size_t i = 0; i < 4; ++i)
      h.Mask |= std::uint32_t(static_cast<std::uint8_t>(in[2 + extra + i])) << (8 * i);
  }
  return std::pair{h, size};
}

// Writes the shortest length form that fits and returns the header size, 2 to 14 bytes. A length
// of 300 becomes code 126 followed by 0x01 0x2C, since 1 * 256 + 44 = 300.
std::size_t PutFrameHeader(const FrameHeader& h, std::span<std::byte, kMaxFrameHeader> out) {
  out[0] = std::byte((h.Fin ? 0x80 : 0) | (h.OpCode & 0x0f));
  const std::uint8_t m = h.Masked ? 0x80 : 0;
  std::size_t n = 2;
  if (h.Length <= 125) {
    out[1] = std::byte(m | h.Length);
  } else if (h.Length <= 65535) {
    out[1] = std::byte(m | 126);
    out[2] = std::byte(h.Length >> 8);
    out[3] = std::byte(h.Length);
    n = 4;
  } else {
    out[1] = std::byte(m | 127);
    for (int i = 0; i < 8; ++i) out[2 + i] = std::byte(h.Length >> (56 - 8 * i));
    n = 10;
  }
  if (h.Masked) {
    for (int i = 0; i < 4; ++i) out[n + i] = std::byte(h.Mask >> (8 * i));
    n += 4;
  }
  return n;
}

StreamPtr NewWebsocketConn(StreamPtr conn, Side side) {
  return std::make_unique<WebsocketConn>(std::move(conn), side);
}

// ---- heads ----

Task<Result<std::pair<std::string, std::vector<std::byte>>>> ReadHead(Stream& conn) {
  std::string buf;
  std::size_t scanned = 0;
  for (;;) {
    // The empty line ends the head; a bare LF line counts too.
    for (std::size_t i = scanned; i < buf.size(); ++i) {
      if (buf[i] != '\n') continue;
      std::size_t next = i + 1;
      std::size_t end = std::string::npos;
      if (next < buf.size() && buf[next] == '\n') end = next + 1;
      if (next + 1 < buf.size() && buf[next] == '\r' && buf[next + 1] == '\n') end = next + 2;
      if (end == std::string::npos) continue;
      // The head keeps the line end of its last header line but not the empty line. Whatever
      // follows the empty line is returned separately.
      std::string head = buf.substr(0, i + 1);
      std::vector<std::byte> rest(reinterpret_cast<const std::byte*>(buf.data()) + end,
                                  reinterpret_cast<const std::byte*>(buf.data()) + buf.size());
      co_return std::pair{std::move(head), std::move(rest)};
    }
    // Steps back two bytes, as the end mark can be split between reads. If the buffer ends in LF
    // CR, the LF is scanned again once the final LF has arrived.
    scanned = buf.size() >= 2 ? buf.size() - 2 : 0;
    if (buf.size() >= kMaxHead) co_return Unexpected(Error::New("http: head too large"));
    std::size_t old = buf.size();
    // Grows by up to 4096 bytes for the next read without passing the limit; the size is then cut
    // back to what was really received.
    buf.resize(std::min(kMaxHead, old + 4096));
    auto n =
        co_await conn.Read(std::as_writable_bytes(std::span(buf.data() + old, buf.size() - old)));
    if (!n) {
      co_return Unexpected(n.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : n.error());
    }
    buf.resize(old + *n);
  }
}

namespace {

// Header lines after the first; names canonical.
Result<Header> ParseHeaderLines(std::string_view rest) {
  Header h;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto colon = line.find(':');
    // A line that starts with a blank would be an old-style folded continuation. It is refused,
    // not joined to the line before it.
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' ||
        line.front() == '\t')
      return Unexpected(Errorf("malformed MIME header line: %s", std::string(line)));
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos)
      return Unexpected(Errorf("malformed MIME header line: %s", std::string(line)));
    // Repeated headers collect their values in order of arrival under one canonical name.
    h[CanonicalHeaderKey(name)].emplace_back(TrimSpace(line.substr(colon + 1)));
  }
  return h;
}

}  // namespace

// The lookup is exact, and parsed names are stored in canonical form, so callers must pass that
// form, such as "Sec-Websocket-Key".
std::string ResponseHead::Get(const std::string& name) const { return First(Headers, name); }
std::string UpgradeRequest::Get(const std::string& name) const { return First(Headers, name); }

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  auto nl = head.find('\n');
  std::string_view line = head.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto sp = line.find(' ');
  if (!line.starts_with("HTTP/") || sp == std::string_view::npos)
    return Unexpected(Errorf("malformed HTTP response %q", std::string(line)));
  // From "HTTP/1.1 101 Switching Protocols" this takes "101 Switching Protocols" as the status and
  // then "101" as the code. A line without a reason phrase works too.
  std::string_view status = TrimSpace(line.substr(sp + 1));
  std::string_view code = status.substr(0, status.find(' '));
  ResponseHead r;
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), r.StatusCode);
  if (code.size() != 3 || ec != std::errc() || p != code.data() + code.size())
    return Unexpected(Errorf("malformed HTTP status code %q", std::string(code)));
  r.Status = std::string(status);
  auto h = ParseHeaderLines(nl == std::string_view::npos ? "" : head.substr(nl + 1));
  if (!h) return Unexpected(h.error());
  r.Headers = std::move(*h);
  return r;
}

Result<UpgradeRequest> ParseRequestHead(std::string_view head) {
  auto nl = head.find('\n');
  std::string_view line = head.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto s1 = line.find(' ');
  // Looks for the second space only if there was a first; otherwise the missing position is passed
  // on and caught by the next check.
  auto s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos || !line.substr(s2 + 1).starts_with("HTTP/"))
    return Unexpected(Errorf("malformed HTTP request %q", std::string(line)));
  UpgradeRequest r;
  r.Method = std::string(line.substr(0, s1));
  r.Target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  auto h = ParseHeaderLines(nl == std::string_view::npos ? "" : head.substr(nl + 1));
  if (!h) return Unexpected(h.error());
  r.Headers = std::move(*h);
  return r;
}

// Hashes the key followed by the fixed text and encodes the 20-byte digest as 28 characters. The
// key takes exactly 24 bytes: a longer one is cut and a shorter one is padded with zero bytes.
std::string GetSecAccept(std::string_view key) {
  unsigned char in[60] = {};
  std::memcpy(in, key.data(), std::min<std::size_t>(24, key.size()));
  std::memcpy(in + 24, kGUID.data(), kGUID.size());
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(in, sizeof in, d);
  return utils::EncodeBase64(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// ---- entries ----

void ApplyEarlyDataRule(std::string& path, int& maxEarlyData, std::string& headerName) {
  // Moves an "ed" query parameter into the early data settings. "/ws?ed=2048&b=2&a=1" becomes
  // "/ws?a=1&b=2" with a limit of 2048. The three outputs are changed only after everything has
  // parsed, so a broken escape or a value such as "20x" leaves them all as they were.
  auto q = path.find('?');
  if (q == std::string::npos) return;
  std::string_view query(path.data() + q + 1, path.size() - q - 1);
  auto hash = query.find('#');
  std::string fragment;
  if (hash != std::string_view::npos) {
    fragment = std::string(query.substr(hash));
    query = query.substr(0, hash);
  }
  std::multimap<std::string, std::string> values;  // ascending keys, values in order
  std::optional<std::string> ed;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string k, v;
    if (!Unescape(pair.substr(0, eq), k)) return;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), v)) return;
    // The first "ed" counts, while the erase further down removes every one of them.
    if (k == "ed" && !ed) ed = v;
    values.emplace(std::move(k), std::move(v));
  }
  if (!ed || ed->empty()) return;
  int n = 0;
  auto [p, ec] = std::from_chars(ed->data(), ed->data() + ed->size(), n);
  if (ec != std::errc() || p != ed->data() + ed->size()) return;
  maxEarlyData = n;
  // ClientHandshake turns this into canonical form before use, which matches the name
  // StreamUpgradedWebsocketConn looks up.
  headerName = "Sec-WebSocket-Protocol";
  values.erase("ed");
  std::string rest;
  for (const auto& [k, v] : values) {
    if (!rest.empty()) rest += '&';
    rest += Escape(k) + "=" + Escape(v);
  }
  path = path.substr(0, q) + (rest.empty() ? "" : "?" + rest) + fragment;
}

Task<Result<StreamPtr>> StreamWebsocketConn(const context::Context& ctx, StreamPtr conn,
                                            const WebsocketConfig& cfg) {
  // Works on a copy, because the early data rule rewrites the path and limit while the caller's
  // configuration is const.
  WebsocketConfig c = cfg;
  ApplyEarlyDataRule(c.Path, c.MaxEarlyData, c.EarlyDataHeaderName);
  if (c.MaxEarlyData <= 0) co_return co_await ClientHandshake(ctx, std::move(conn), c, "");
  // Nothing is sent yet: the handshake waits for the first Write, so its errors surface there and
  // not from this call.
  co_return net::NewDeadlineConn(std::make_unique<EarlyDataConn>(std::move(conn), std::move(c)));
}

StreamResponseWriter::StreamResponseWriter(StreamPtr conn, std::vector<std::byte> unread)
    : conn_(std::move(conn)), unread_(std::move(unread)) {}

Task<Result<void>> StreamResponseWriter::Flush() {
  if (flushed_) co_return Result<void>{};
  // Set before the write, so the head is sent at most once, even when the write fails. Flush has
  // to come before Hijack, which moves the connection away.
  flushed_ = true;
  std::string head =
      Sprintf("HTTP/1.1 %d %s\r\n", status_, status_ == 101 ? "Switching Protocols" : "Status");
  for (const auto& [k, vs] : headers_)
    for (const auto& v : vs) head += k + ": " + v + "\r\n";
  head += "\r\n";
  auto w = co_await conn_->Write(AsBytes(head));
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

Result<std::pair<StreamPtr, std::vector<std::byte>>> StreamResponseWriter::Hijack() {
  // Hijack empties conn_, so a second call ends here.
  if (!conn_) return Unexpected(Error::New("connection already taken"));
  return std::pair{std::move(conn_), std::move(unread_)};
}

bool IsV2rayHttpUpdate(const UpgradeRequest& r) {
  return r.Get("Upgrade") == "websocket" && r.Get("Sec-Websocket-Key").empty();
}

Task<Result<StreamPtr>> StreamUpgradedWebsocketConn(ResponseWriter& w, const UpgradeRequest& r) {
  const bool raw = IsV2rayHttpUpdate(r);
  w.Headers()["Connection"] = {"upgrade"};
  w.Headers()["Upgrade"] = {"websocket"};
  // The accept value is derived from the client's key, so it is left out for the plain upgrade,
  // which sent none.
  if (!raw) w.Headers()["Sec-Websocket-Accept"] = {GetSecAccept(r.Get("Sec-Websocket-Key"))};
  w.WriteHeader(101);
  // The answer must be on the wire before the connection is taken over, as the writer can no
  // longer send it afterwards.
  if (auto f = co_await w.Flush(); !f)
    co_return Unexpected(Errorf("flush response: %w", f.error()));
  if (!w.CanHijack()) co_return Unexpected(Error::New("invalid connection, maybe HTTP/2"));
  auto h = w.Hijack();
  if (!h) co_return Unexpected(Errorf("hijack failed: %w", h.error()));
  // Bytes that arrived together with the request head are placed in front of the stream, ahead of
  // the frame reader that may need them.
  StreamPtr conn = net::WarpConnWithBioReader(std::move(h->first), std::move(h->second));
  if (!raw) conn = net::NewDeadlineConn(NewWebsocketConn(std::move(conn), Side::Server));
  std::string proto = r.Get("Sec-Websocket-Protocol");
  if (!proto.empty()) {
    std::string norm;
    // Accepts either base64 alphabet by mapping it to the unpadded URL form: "ab+/cQ==" becomes
    // "ab-_cQ".
    for (char ch : proto) {
      if (ch == '=') continue;
      norm.push_back(ch == '+' ? '-' : ch == '/' ? '_' : ch);
    }
    auto ed = utils::DecodeBase64(norm, utils::Base64::RawURL);
    // A value that does not decode is taken as an ordinary protocol name and ignored; the
    // connection goes on without early data.
    if (ed && !ed->empty()) {
      std::vector<std::byte> data(reinterpret_cast<const std::byte*>(ed->data()),
                                  reinterpret_cast<const std::byte*>(ed->data()) + ed->size());
      // The decoded bytes were the start of the client's stream, so they are served before
      // anything read from the connection. They sit above the frame layer because they never were
      // in a frame.
      conn = net::NewCachedConn(std::move(conn), std::move(data));
    }
  }
  co_return conn;
}

}  // namespace veyra::transport::vmess
