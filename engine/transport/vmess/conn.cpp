#include "engine/transport/vmess/conn.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/common/errors/gofmt.h"
#include "engine/common/runtime/runtime.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::vmess {

Error ErrPacketTooLarge(std::size_t n) { return Errorf("vmess: packet too large: %d", n); }

Conn::Conn(constant::StreamPtr up, const RequestHeader& h, std::vector<std::byte> request,
           bool aead, bool datagram)
    : up_(std::move(up)), h_(h), aead_(aead), datagram_(datagram) {
  w_ = std::make_shared<WriteSide>(up_, up_->GetExecutor());
  w_->request = std::move(request);
  crypto::XorStreamPtr cfb;
  if (h_.Sec == Security::Legacy) cfb = std::move(*crypto::NewAESCFB(h_.BodyKey, h_.BodyIV, true));
  w_->writer = BodyCodec::New(h_.Sec, h_.Option, h_.BodyKey, h_.BodyIV, std::move(cfb));
}

Conn::Conn(ServerSide, constant::StreamPtr up, const RequestHeader& h, bool aead, bool datagram)
    : up_(std::move(up)), h_(h), aead_(aead), datagram_(datagram) {
  w_ = std::make_shared<WriteSide>(up_, up_->GetExecutor());
  const Bytes16 key = ResponseKey(h_.BodyKey, aead_);
  const Bytes16 iv = ResponseKey(h_.BodyIV, aead_);
  std::vector<std::byte> head{std::byte{h_.ResponseAuth}, std::byte{0}, std::byte{0}, std::byte{0}};
  crypto::XorStreamPtr out;
  if (aead_) {
    head = SealAEADResponse(key, iv, head);
  } else {
    out = std::move(*crypto::NewAESCFB(key, iv, true));
    out->XorKeyStream(head);
    // The legacy stream goes on into a legacy body and ends after the header otherwise.
    if (h_.Sec != Security::Legacy) out.reset();
  }
  w_->request = std::move(head);
  w_->writer = BodyCodec::New(h_.Sec, h_.Option, key, iv, std::move(out));
  crypto::XorStreamPtr in;
  if (h_.Sec == Security::Legacy) in = std::move(*crypto::NewAESCFB(h_.BodyKey, h_.BodyIV, false));
  reader_ = BodyCodec::New(h_.Sec, h_.Option, h_.BodyKey, h_.BodyIV, std::move(in));
  responseRead_ = true;
}

Conn::~Conn() = default;

Task<Result<void>> Conn::WriteRequest() { co_return co_await WriteLocked(w_, {}, false); }

Task<Result<void>> Conn::WriteLocked(std::shared_ptr<WriteSide> w, std::span<const std::byte> data,
                                     bool end) {
  if (!co_await w->lock.Lock()) co_return Unexpected(ErrCanceled());
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{w->lock};
  w->out.clear();
  if (!w->request.empty()) w->out.swap(w->request);
  if (w->writer->Chunked()) {
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), w->writer->MaxPayload());
      w->writer->Seal(data.first(n), w->out);
      data = data.subspan(n);
    }
    if (end && !w->endSent) {
      w->writer->Seal({}, w->out);
      w->endSent = true;
    }
  } else {
    const std::size_t at = w->out.size();
    w->out.insert(w->out.end(), data.begin(), data.end());
    w->writer->Transform(std::span(w->out).subspan(at));
  }
  if (w->out.empty()) co_return Result<void>{};
  auto r = co_await w->up->Write(w->out);
  if (!r) co_return Unexpected(r.error());
  co_return Result<void>{};
}

Task<Result<std::size_t>> Conn::Write(std::span<const std::byte> data) {
  if (data.empty()) co_return 0;
  if (w_->endSent) co_return Unexpected(ErrClosedPipe());
  if (datagram_ && data.size() > w_->writer->MaxPayload())
    co_return Unexpected(ErrPacketTooLarge(data.size()));
  auto r = co_await WriteLocked(w_, data, false);
  if (!r) co_return Unexpected(r.error());
  co_return data.size();
}

Result<void> Conn::CloseWrite() {
  if (!w_->writer->Chunked()) return up_->CloseWrite();
  // The end chunk goes out on a task of its own; the stream below stays open for the answer.
  if (w_->endSent) return {};
  boost::asio::co_spawn(
      up_->GetExecutor(),
      [](std::shared_ptr<WriteSide> w) -> Task<void> {
        (void)co_await WriteLocked(std::move(w), {}, true);
      }(w_),
      boost::asio::detached);
  return {};
}

Task<Result<void>> Conn::ReadResponse() {
  // The header must be out before an answer can come (early form, nothing written yet).
  if (!w_->request.empty()) {
    auto w = co_await WriteLocked(w_, {}, false);
    if (!w) co_return Unexpected(w.error());
  }
  const Bytes16 key = ResponseKey(h_.BodyKey, aead_);
  const Bytes16 iv = ResponseKey(h_.BodyIV, aead_);
  std::array<std::byte, 4> head{};
  if (aead_) {
    std::array<std::byte, 18> sealedLen;
    if (auto r = co_await socks5::ReadFull(*up_, sealedLen); !r) co_return Unexpected(r.error());
    auto n = OpenAEADResponseLength(key, iv, sealedLen);
    if (!n) co_return Unexpected(n.error());
    if (*n < 4) co_return Unexpected(Error::New("vmess: unexpected response header"));
    std::vector<std::byte> sealed(std::size_t(*n) + 16);
    if (auto r = co_await socks5::ReadFull(*up_, sealed); !r) co_return Unexpected(r.error());
    auto plain = OpenAEADResponse(key, iv, sealed);
    if (!plain) co_return Unexpected(plain.error());
    std::copy_n(plain->begin(), 4, head.begin());
  } else {
    responseCFB_ = std::move(*crypto::NewAESCFB(key, iv, false));
    if (auto r = co_await socks5::ReadFull(*up_, head); !r) co_return Unexpected(r.error());
    responseCFB_->XorKeyStream(head);
    std::vector<std::byte> cmd(std::to_integer<std::size_t>(head[3]));
    if (!cmd.empty()) {
      if (auto r = co_await socks5::ReadFull(*up_, cmd); !r) co_return Unexpected(r.error());
      responseCFB_->XorKeyStream(cmd);
    }
  }
  if (std::to_integer<std::uint8_t>(head[0]) != h_.ResponseAuth)
    co_return Unexpected(Error::New("vmess: unexpected response header"));
  // The legacy body stream continues the header's; an AEAD header's legacy body is only
  // checksummed, as deployed servers send it.
  crypto::XorStreamPtr cfb;
  if (h_.Sec == Security::Legacy && !aead_) cfb = std::move(responseCFB_);
  reader_ = BodyCodec::New(h_.Sec, h_.Option, key, iv, std::move(cfb));
  responseRead_ = true;
  co_return Result<void>{};
}

Task<Result<void>> Conn::ReadPart(std::span<std::byte> part, std::size_t& got) {
  while (got < part.size()) {
    auto n = co_await up_->Read(part.subspan(got));
    if (!n) {
      // Inside a chunk the stream may not end.
      if (n.error().Is(ErrEOF()) && (sized_ || sizeGot_ > 0))
        co_return Unexpected(ErrUnexpectedEOF());
      co_return Unexpected(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

Task<Result<std::size_t>> Conn::ReadChunk(std::span<std::byte> buf) {
  if (!reader_->Chunked()) {
    auto n = co_await up_->Read(buf);
    if (!n) co_return Unexpected(n.error());
    reader_->Transform(buf.first(*n));
    co_return *n;
  }
  // A failed read (a deadline) keeps what it got of the length field and the chunk: the next
  // read goes on from there, so nothing is lost and the chunk boundaries stay in step.
  auto sizeField = std::span(sizeField_).first(reader_->SizeBytes());
  if (!sized_) {
    if (auto r = co_await ReadPart(sizeField, sizeGot_); !r) co_return Unexpected(r.error());
    sizeGot_ = 0;
    auto total = reader_->OpenSize(sizeField);
    if (!total) co_return Unexpected(total.error());
    chunk_.resize(*total);
    chunkGot_ = 0;
    sized_ = true;
  }
  if (auto r = co_await ReadPart(chunk_, chunkGot_); !r) co_return Unexpected(r.error());
  sized_ = false;
  auto payload = reader_->OpenChunk(chunk_);
  if (!payload) co_return Unexpected(payload.error());
  if (payload->empty()) {
    eof_ = true;
    co_return Unexpected(ErrEOF());
  }
  chunkOff_ = std::size_t(payload->data() - chunk_.data());
  chunkLen_ = payload->size();
  const std::size_t n = std::min(buf.size(), chunkLen_);
  std::copy_n(chunk_.begin() + chunkOff_, n, buf.begin());
  // A datagram longer than the buffer is cut to it.
  if (datagram_)
    chunkLen_ = 0;
  else {
    chunkOff_ += n;
    chunkLen_ -= n;
  }
  co_return n;
}

Task<Result<std::size_t>> Conn::Read(std::span<std::byte> buf) {
  if (eof_) co_return Unexpected(ErrEOF());
  if (chunkLen_ > 0) {
    const std::size_t n = std::min(buf.size(), chunkLen_);
    std::copy_n(chunk_.begin() + chunkOff_, n, buf.begin());
    chunkOff_ += n;
    chunkLen_ -= n;
    co_return n;
  }
  if (!responseRead_) {
    auto r = co_await ReadResponse();
    if (!r) co_return Unexpected(r.error());
  }
  co_return co_await ReadChunk(buf);
}

}  // namespace veyra::transport::vmess
