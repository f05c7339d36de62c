/*
 * Answers wire-format DNS queries through the local server, either as single packets or over a
 * length-prefixed stream. RelayDnsConn owns the stream and runs ServeDnsStream on it, which reads
 * one query, awaits its answer callback and writes the reply before reading again. That callback
 * is RelayOne, which puts a time limit around RelayDnsPacket.
 */
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "engine/common/errors/gofmt.h"
#include "engine/common/pool/allocator.h"
#include "engine/component/resolver/resolver.h"

namespace veyra::component::resolver {

namespace {

constexpr std::size_t kMaxRelayMsg = 16384;

// Read may return fewer bytes than asked for, so this loops until buf is full. The end of the
// stream has to arrive as an error from Read to stop it.
Task<Result<void>> ReadFull(constant::Stream& s, std::span<std::byte> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.Read(buf.subspan(got));
    if (!n) co_return Unexpected(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

dnsmsg::Msg ReplyFor(const dnsmsg::Msg& query, dnsmsg::Msg answer) {
  answer.SetReplyTo(query);
  return answer;
}

}  // namespace

Task<Result<std::vector<std::uint8_t>>> RelayDnsPacket(context::Context ctx,
                                                       std::vector<std::uint8_t> payload,
                                                       std::size_t maxSize) {
  auto query = dnsmsg::Msg::Unpack(payload);
  if (!query) co_return Unexpected(query.error());
  auto answer = co_await ServeMsg(ctx, *query);
  // A query that parsed still gets a reply when the server fails, so the client need not wait for
  // its timeout. Only an unparseable query returns an error, as there is nothing to reply to.
  if (!answer) {
    dnsmsg::Msg fail = ReplyFor(*query, dnsmsg::Msg());
    fail.SetRcode(dnsmsg::kRcodeServerFailure);
    co_return fail.Pack(false);
  }
  dnsmsg::Msg reply = ReplyFor(*query, std::move(*answer));
  if (maxSize > 0) reply.Truncate(maxSize);
  co_return reply.Pack(true);
}

Task<Result<void>> ServeDnsStream(constant::Stream& conn, std::chrono::nanoseconds readTimeout,
                                  std::size_t maxSize, DnsStreamAnswer answer) {
  // Declared before the loop so that each co_return, and destruction of a suspended coroutine,
  // closes the stream.
  struct Closer {
    constant::Stream& s;
    ~Closer() { s.Close(); }
  } closer{conn};
  pool::Bytes buf =
      pool::Get(static_cast<std::int64_t>(maxSize));  // back to the pool on every way out
  std::vector<std::byte> out;
  while (true) {
    // Set once per query, before the length is read, so idle waiting, prefix and body share one
    // limit.
    if (readTimeout.count() > 0)
      conn.SetReadDeadline(
          constant::DeadlineClock::now() +
          std::chrono::duration_cast<constant::DeadlineClock::duration>(readTimeout));
    std::byte lenBytes[2];
    // A hang-up, a timeout and a broken read all count as a normal end; only a failed answer or
    // write is reported as an error.
    if (!co_await ReadFull(conn, lenBytes)) co_return Result<void>{};
    std::size_t length =
        (static_cast<std::size_t>(lenBytes[0]) << 8) | static_cast<std::size_t>(lenBytes[1]);
    if (length == 0 || length > maxSize) co_return Result<void>{};
    if (!co_await ReadFull(conn, std::span(buf.data(), length))) co_return Result<void>{};
    auto reply =
        co_await answer(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), length));
    if (!reply) co_return Unexpected(reply.error());
    // out is reused between replies and resized to each one, so a short reply carries no bytes of
    // a longer one before it.
    out.resize(2 + reply->size());
    out[0] = static_cast<std::byte>(reply->size() >> 8);
    out[1] = static_cast<std::byte>(reply->size() & 0xFF);
    std::memcpy(out.data() + 2, reply->data(), reply->size());
    auto w = co_await conn.Write(out);
    if (!w) co_return Unexpected(w.error());
  }
}

namespace {

Task<Result<std::vector<std::uint8_t>>> RelayOne(context::Context ctx,
                                                 std::span<const std::uint8_t> query) {
  auto [qctx, cancel] = context::WithTimeout(ctx, std::chrono::seconds(5));
  // The query span points into the stream's read buffer, so it is copied into a vector the packet
  // relay can own.
  auto reply =
      co_await RelayDnsPacket(qctx, std::vector<std::uint8_t>(query.begin(), query.end()), 0);
  cancel();
  co_return reply;
}

}  // namespace

Task<Result<void>> RelayDnsConn(context::Context ctx, constant::StreamPtr conn,
                                std::chrono::nanoseconds readTimeout) {
  // A named function, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
  DnsStreamAnswer answer = [ctx](std::span<const std::uint8_t> q) { return RelayOne(ctx, q); };
  // conn stays in this coroutine's frame until the await finishes, which keeps the reference
  // passed on valid.
  co_return co_await ServeDnsStream(*conn, readTimeout, kMaxRelayMsg, std::move(answer));
}

}  // namespace veyra::component::resolver
