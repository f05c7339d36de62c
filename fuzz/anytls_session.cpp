// The AnyTLS receive loop as client and as server over frames from a hostile peer. The first
// byte picks the side and the read chunking; the rest is what the peer sends. Every stream the
// peer opens is read to its end and answered, so nothing waits for ever.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/log/log.h"
#include "engine/transport/anytls/padding/padding.h"
#include "engine/transport/anytls/session/session.h"
#include "engine/transport/anytls/session/stream.h"

using namespace veyra;
using namespace veyra::transport::anytls;
using constant::Task;

namespace {

boost::asio::io_context& Io() {
  static boost::asio::io_context io;
  return io;
}

// Reads come from the input, writes are dropped.
class InputStream final : public constant::Stream {
 public:
  InputStream(std::vector<std::byte> in, std::size_t chunk) : in_(std::move(in)), chunk_(chunk) {}
  constant::Executor GetExecutor() override { return Io().get_executor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (closed_) co_return Unexpected(ErrNetClosing());
    if (pos_ == in_.size()) co_return Unexpected(ErrEOF());
    std::size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    if (closed_) co_return Unexpected(ErrNetClosing());
    if (data.size() > 65535 + 7) std::abort();  // one frame or record at most
    co_return data.size();
  }
  void Close() override { closed_ = true; }
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  std::vector<std::byte> in_;
  std::size_t chunk_, pos_ = 0;
  bool closed_ = false;
};

Task<void> Drain(std::shared_ptr<session::Stream> s) {
  std::byte buf[512];
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(std::span(buf, *n))) break;
  }
  s->Close();
}

Task<void> RunClient(std::shared_ptr<session::Session> sess) {
  co_await sess->Run();
  auto st = co_await sess->OpenStream();
  if (!st) co_return;
  std::byte first[10] = {};
  (void)co_await (*st)->Write(first);
  co_await Drain(*st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static bool quiet = (log::SetLevel(log::LogLevel::Silent), true);
  (void)quiet;
  const std::uint8_t mode = data[0];
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data) + 1,
                            reinterpret_cast<const std::byte*>(data) + size);
  auto conn = std::make_unique<InputStream>(std::move(in), 1 + (mode >> 4) * 97);
  auto holder = std::make_shared<padding::Holder>(padding::DefaultPaddingFactory());
  std::shared_ptr<session::Session> sess;
  if (mode & 1) {
    sess = session::Session::NewClientSession(std::move(conn), holder);
    sess->SetRandomSource([](std::uint64_t n) { return n / 2; });
    boost::asio::co_spawn(Io(), RunClient(sess), boost::asio::detached);
  } else {
    sess = session::Session::NewServerSession(
        std::move(conn), [](std::shared_ptr<session::Stream> s) { return Drain(std::move(s)); },
        holder);
    boost::asio::co_spawn(Io(), sess->Run(), boost::asio::detached);
  }
  Io().restart();
  Io().run();
  if (!sess->IsClosed()) std::abort();  // the input ended, so the session must have
  if (!holder->Load()) std::abort();
  return 0;
}
