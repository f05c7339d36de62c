/*
 * Runs one VMess body in both directions over a lower stream, as client or as server. On the
 * client the reader codec does not exist until ReadResponse has taken and checked the answer; the
 * server constructor builds both codecs at once. Outgoing data passes through WriteLocked, which
 * puts a still pending header in front and seals or ciphers the payload under a lock. Incoming
 * bytes collect in in_, where Drain opens chunks in place and copies them out, and Read fetches
 * more only when Drain has nothing to give.
 */
#include "engine/transport/vmess/conn.h"

#include <algorithm>
#include <cstring>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/common/errors/gofmt.h"
#include "engine/common/runtime/runtime.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::vmess {

Error ErrPacketTooLarge(std::size_t n) { return Errorf("vmess: packet too large: %d", n); }

// Only the write codec can be built here. reader_ stays null until ReadResponse sets it, because a
// legacy body may have to continue the cipher stream that deciphered the response header.
Conn::Conn(constant::StreamPtr up, const RequestHeader& h, std::vector<std::byte> request,
           bool aead, bool datagram)
    : up_(std::move(up)), h_(h), aead_(aead), datagram_(datagram) {
  w_ = std::make_shared<WriteSide>(up_, up_->GetExecutor());
  w_->request = std::move(request);
  crypto::XorStreamPtr cfb;
  if (h_.Sec == Security::Legacy) cfb = std::move(*crypto::NewAESCFB(h_.BodyKey, h_.BodyIV, true));
  w_->writer = BodyCodec::New(h_.Sec, h_.Option, h_.BodyKey, h_.BodyIV, std::move(cfb));
}

// The directions are mirrored against the client: writes use the key and IV derived by
// ResponseKey, reads use the request's own.
Conn::Conn(ServerSide, constant::StreamPtr up, const RequestHeader& h, bool aead, bool datagram)
    : up_(std::move(up)), h_(h), aead_(aead), datagram_(datagram) {
  w_ = std::make_shared<WriteSide>(up_, up_->GetExecutor());
  const Bytes16 key = ResponseKey(h_.BodyKey, aead_);
  const Bytes16 iv = ResponseKey(h_.BodyIV, aead_);
  // The client compares the first byte with its own ResponseAuth. The last zero is the length of
  // the command data, so nothing follows these four bytes.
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
  // No response header arrives at this end. Without this flag Read would call ReadResponse and
  // take the client's first body bytes for one.
  responseRead_ = true;
}

Conn::~Conn() = default;

Task<Result<void>> Conn::WriteRequest() { co_return co_await WriteLocked(w_, {}, false); }

// Holds the WriteSide by shared pointer, so the end chunk can still go out after the Conn is gone.
// The lock is kept from sealing through the write below, so chunks reach the stream in the order
// they were sealed. The bytes behind `data` must live until the task completes.
Task<Result<void>> Conn::WriteLocked(std::shared_ptr<WriteSide> w, std::span<const std::byte> data,
                                     bool end) {
  if (!co_await w->lock.Lock()) co_return Unexpected(ErrCanceled());
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{w->lock};
  w->out.clear();
  // The swap empties the pending slot, so the header is sent at most once, and it shares one write
  // below with the first payload.
  if (!w->request.empty()) w->out.swap(w->request);
  if (w->writer->Chunked()) {
    while (!data.empty()) {
      // If MaxPayload were 1000, 2500 bytes would become chunks of 1000, 1000 and 500.
      const std::size_t n = std::min(data.size(), w->writer->MaxPayload());
      w->writer->Seal(data.first(n), w->out);
      data = data.subspan(n);
    }
    // A chunk with an empty payload marks the end, which Drain turns into eof_. Checking endSent
    // under the lock keeps a second one from going out.
    if (end && !w->endSent) {
      w->writer->Seal({}, w->out);
      w->endSent = true;
    }
  } else {
    // Only the bytes from here on are body. A header placed before them is already sealed, and
    // ciphering it again would ruin it.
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
  // An empty write does not flush a pending header either; WriteRequest is the call for that.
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
  // The state is a coroutine parameter and not a lambda capture: the parameter lives in the
  // coroutine's frame, while a capture would die with the temporary lambda.
  boost::asio::co_spawn(
      up_->GetExecutor(),
      [](std::shared_ptr<WriteSide> w) -> Task<void> {
        (void)co_await WriteLocked(std::move(w), {}, true);
      }(w_),
      boost::asio::detached);
  return {};
}

// The response header is taken from the buffer only once it is there whole, so a read that
// fails part-way leaves it for the next.
Task<Result<void>> Conn::ReadResponse() {
  // The header must be out before an answer can come (early form, nothing written yet).
  if (!w_->request.empty()) {
    // If a concurrent Write has taken the header meanwhile, WriteLocked finds nothing to send and
    // succeeds.
    auto w = co_await WriteLocked(w_, {}, false);
    if (!w) co_return Unexpected(w.error());
  }
  const Bytes16 key = ResponseKey(h_.BodyKey, aead_);
  const Bytes16 iv = ResponseKey(h_.BodyIV, aead_);
  std::array<std::byte, 4> head{};
  crypto::XorStreamPtr responseCFB;  // legacy header: the response stream, header and body
  if (aead_) {
    // The sealed length is 2 bytes plus a 16-byte tag.
    if (auto r = co_await in_.Need(*up_, 18, false); !r) co_return Unexpected(r.error());
    auto n = OpenAEADResponseLength(key, iv, in_.Unread().first<18>());
    if (!n) co_return Unexpected(n.error());
    // Four bytes are copied out of the plaintext below, so a shorter header must stop here.
    if (*n < 4) co_return Unexpected(Error::New("vmess: unexpected response header"));
    const std::size_t sealed = std::size_t(*n) + 16;
    if (auto r = co_await in_.Need(*up_, 18 + sealed, true); !r) co_return Unexpected(r.error());
    // This deciphers in place, so it must wait until the whole section is buffered; no suspension
    // lies between it and Take. For a 4-byte header, sealed is 20 and 38 bytes are taken.
    auto plain = OpenAEADResponse(key, iv, in_.Unread().subspan(18, sealed));
    if (!plain) co_return Unexpected(plain.error());
    std::copy_n(plain->begin(), 4, head.begin());
    in_.Take(18 + sealed);
  } else {
    if (auto r = co_await in_.Need(*up_, 4, false); !r) co_return Unexpected(r.error());
    std::copy_n(in_.Unread().begin(), 4, head.begin());
    std::size_t cmd = 0;
    {
      // Deciphered from a copy, with a new stream each attempt: bytes stay as they came.
      auto peek = std::move(*crypto::NewAESCFB(key, iv, false));
      auto h = head;
      peek->XorKeyStream(h);
      cmd = std::to_integer<std::size_t>(h[3]);
    }
    if (auto r = co_await in_.Need(*up_, 4 + cmd, true); !r) co_return Unexpected(r.error());
    responseCFB = std::move(*crypto::NewAESCFB(key, iv, false));
    responseCFB->XorKeyStream(head);
    // The command data is not used, but it must pass through the stream so that the keystream
    // stands at the first body byte.
    if (cmd > 0) responseCFB->XorKeyStream(in_.Unread().subspan(4, cmd));
    in_.Take(4 + cmd);
  }
  if (std::to_integer<std::uint8_t>(head[0]) != h_.ResponseAuth)
    co_return Unexpected(Error::New("vmess: unexpected response header"));
  // The legacy body stream continues the header's; an AEAD header's legacy body is only
  // checksummed, as deployed servers send it.
  crypto::XorStreamPtr cfb;
  if (h_.Sec == Security::Legacy && !aead_) cfb = std::move(responseCFB);
  reader_ = BodyCodec::New(h_.Sec, h_.Option, key, iv, std::move(cfb));
  responseRead_ = true;
  co_return Result<void>{};
}

// Returns the bytes copied; zero sends Read to look at readErr_ and eof_ before it fetches more.
// With chunks of 300 and 200 bytes buffered and room for 400, it copies 300, opens the second
// chunk, copies 100 and keeps payLen_ at 100 for the next call.
std::size_t Conn::Drain(std::span<std::byte> buf) {
  std::size_t out = 0;
  for (;;) {
    if (payLen_ > 0) {
      const std::size_t n = std::min(buf.size() - out, payLen_);
      std::memcpy(buf.data() + out, pay_, n);
      out += n;
      // A datagram longer than the buffer is cut to it.
      if (datagram_) {
        payLen_ = 0;
        return out;
      }
      pay_ += n;
      payLen_ -= n;
      if (payLen_ > 0) return out;
    }
    if (out == buf.size() || eof_ || readErr_) return out;
    if (!sized_) {
      const std::size_t field = reader_->SizeBytes();
      if (in_.Size() < field) return out;
      auto total = reader_->OpenSize(in_.Unread().first(field));
      if (!total) {
        readErr_ = total.error();
        return out;
      }
      in_.Take(field);
      chunkSize_ = *total;
      // Remembers that the size field is consumed. If the chunk is still incomplete, the next call
      // would otherwise read its first bytes as another size.
      sized_ = true;
    }
    if (in_.Size() < chunkSize_) return out;
    auto payload = reader_->OpenChunk(in_.Unread().first(chunkSize_));
    in_.Take(chunkSize_);
    sized_ = false;
    if (!payload) {
      readErr_ = payload.error();
      return out;
    }
    if (payload->empty()) {
      eof_ = true;
      return out;
    }
    // This points into in_'s storage, so in_ must not be refilled or released while payLen_ is
    // above zero. Read refills only after Drain returned zero, and ReleaseIfDrained tests payLen_.
    pay_ = payload->data();
    payLen_ = payload->size();
  }
}

Task<Result<std::size_t>> Conn::Read(std::span<std::byte> buf) {
  if (!responseRead_) {
    auto r = co_await ReadResponse();
    if (!r) co_return Unexpected(r.error());
  }
  if (!reader_->Chunked()) {
    // ReadResponse may have buffered body bytes behind the header. They come first, in order, or
    // the cipher stream would fall out of step.
    if (in_.Size() > 0) {
      const std::size_t n = std::min(buf.size(), in_.Size());
      std::memcpy(buf.data(), in_.Unread().data(), n);
      in_.Take(n);
      in_.ReleaseIfEmpty();
      reader_->Transform(buf.first(n));
      co_return n;
    }
    auto n = co_await up_->Read(buf);
    if (!n) co_return Unexpected(n.error());
    reader_->Transform(buf.first(*n));
    co_return *n;
  }
  // With no room Drain returns zero, and the loop would then wait for bytes it could not hand out.
  if (buf.empty()) co_return 0;
  for (;;) {
    const std::size_t n = Drain(buf);
    if (n > 0) {
      ReleaseIfDrained();
      co_return n;
    }
    if (readErr_) co_return Unexpected(*readErr_);
    if (eof_) co_return Unexpected(ErrEOF());
    auto r = co_await in_.ReadMore(*up_, sized_ ? chunkSize_ : reader_->SizeBytes(), sized_);
    if (!r) co_return Unexpected(r.error());
  }
}

}  // namespace veyra::transport::vmess
