/*
 * Carries one byte stream as frames inside another stream. The constructor only prepares the
 * opening frame; the first Write sends it and then cuts its data into data frames. Read unwraps
 * incoming frames and keeps the unread byte count of the current one between calls. Close, which
 * the destructor also runs, normally leaves the End frame to a spawned task that shares ownership
 * of the stream and so can outlive the Mux.
 */
#include "engine/transport/v2ray-plugin/mux.h"

#include <chrono>
#include <cstring>

#include "engine/common/pool/allocator.h"
#include "engine/common/runtime/runtime.h"
#include "engine/transport/mux/frame.h"

namespace veyra::transport::v2rayplugin {

namespace {

// Marks a write as on the wire for its lifetime.
class WriteMark {
 public:
  // The destructor clears the flag on every way out of Write, error returns included, so a failed
  // write does not look to Close like one still running.
  explicit WriteMark(std::atomic<bool>& f) : f_(f) { f_.store(true); }
  ~WriteMark() { f_.store(false); }

 private:
  std::atomic<bool>& f_;
};

// Both arguments are held by value, so they live in the coroutine while it is suspended. The
// deadline bounds the write to five seconds, and the stream is closed whatever its result.
constant::Task<void> SendEnd(std::shared_ptr<constant::Stream> up, std::array<std::byte, 6> end) {
  up->SetWriteDeadline(constant::DeadlineClock::now() + std::chrono::seconds(5));
  (void)co_await up->Write(end);
  up->Close();
}

}  // namespace

Mux::Mux(constant::StreamPtr conn, std::uint16_t id, std::string_view host, std::uint16_t port,
         std::string_view network)
    : up_(std::move(conn)),
      id_(id),
      otb_(mux::NewFrame(id, host, port,
                         network == "udp" ? mux::kNetworkUDP : mux::kNetworkTCP)) {}

Mux::~Mux() { Close(); }

constant::Task<Result<std::size_t>> Mux::Read(std::span<std::byte> b) {
  if (ended_) co_return Unexpected(ErrEOF());
  while (remain_ == 0) {
    auto h = co_await mux::ReadFrameHead(*up_);
    if (!h) co_return Unexpected(h.error());
    if (h->Status == mux::SessionStatus::End) {
      ended_ = true;
      co_return Unexpected(ErrEOF());
    }
    if (!h->HasData()) continue;
    auto n = co_await mux::ReadDataLength(*up_);
    if (!n) co_return Unexpected(n.error());
    remain_ = *n;
    if (h->Status == mux::SessionStatus::KeepAlive) {
      // A keep-alive's data means nothing: drop it.
      std::array<std::byte, 512> skip;
      while (remain_ > 0) {
        auto r = co_await up_->Read(std::span(skip).first(std::min(remain_, skip.size())));
        if (!r) co_return Unexpected(r.error());
        remain_ -= *r;
      }
    }
  }
  // Never asks for more than the current frame holds, or the next frame's head would be handed out
  // as data.
  auto r = co_await up_->Read(b.first(std::min(remain_, b.size())));
  if (!r) co_return Unexpected(r.error());
  remain_ -= *r;
  co_return *r;
}

constant::Task<Result<std::size_t>> Mux::Write(std::span<const std::byte> b) {
  WriteMark mark(writing_);
  if (closed_.load()) co_return Unexpected(ErrNetClosing());
  if (!otb_.empty()) {
    auto w = co_await up_->Write(otb_);
    if (!w) co_return Unexpected(w.error());
    // Emptied only once the opening frame is written; from then on Close knows that an End frame
    // is due.
    otb_ = {};
  }
  pool::Bytes buf;
  for (std::size_t at = 0; at < b.size(); at += mux::kMaxFrameData) {
    const std::size_t n = std::min(mux::kMaxFrameData, b.size() - at);
    // The first frame is the largest, so its buffer serves the later ones too: 70,000 bytes go out
    // as 65,535 and 4,465.
    if (buf.empty()) buf = pool::Get(std::int64_t(mux::kDataFrameHead + n));
    buf.Resize(mux::kDataFrameHead + n);
    mux::PutDataFrameHead(std::span<std::byte, mux::kDataFrameHead>(buf.data(), mux::kDataFrameHead),
                          id_, n);
    std::memcpy(buf.data() + mux::kDataFrameHead, b.data() + at, n);
    auto w = co_await up_->Write(buf.Span());
    if (!w) co_return Unexpected(w.error());
  }
  co_return b.size();
}

void Mux::Close() {
  // The exchange lets one call through, so the destructor does nothing after an explicit Close.
  if (closed_.exchange(true)) return;
  // A write on the wire cannot be interleaved with the End frame; then just close.
  // A sub-connection never opened needs no End either.
  if (writing_.load() || !otb_.empty()) {
    up_->Close();
    return;
  }
  runtime::Spawn(up_->GetExecutor(), SendEnd(up_, mux::EndFrame(id_)), "mux end frame");
}

}  // namespace veyra::transport::v2rayplugin
