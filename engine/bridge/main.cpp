// veyraCore: connects back to the app and serves its actions until the connection ends.
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <future>

#include "engine/bridge/app_socket.h"
#include "engine/bridge/bridge.h"
#include "engine/common/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
using veyra::bridge::AppSocket;
constexpr std::size_t kReadBuffer = 4096;

// Takes `bytes` by value so the buffer lives in the coroutine frame until the write ends.
// async_write goes on until the entire text is out or an error occurs, which gives false.
veyra::constant::Task<bool> writeAll(std::shared_ptr<AppSocket> s, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(*s, asio::buffer(bytes),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

// Returns what one read delivered, at most 4096 bytes and not necessarily a full line. An empty
// text stands for the end of the stream or an error.
veyra::constant::Task<std::string> readSome(std::shared_ptr<AppSocket> s) {
  std::string buf(kReadBuffer, '\0');
  auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::string();
  buf.resize(n);
  co_return buf;
}

// The order matters: the writer is closed once the server has returned, and `done` comes last
// because it lets main end the process.
veyra::constant::Task<void> serve(std::shared_ptr<AppSocket> s,
                                  std::shared_ptr<veyra::bridge::LineWriter> writer,
                                  std::shared_ptr<std::promise<void>> done) {
  veyra::bridge::ReadFn read = [s] { return readSome(s); };
  co_await veyra::bridge::startServer(std::move(read));
  writer->Close();
  done->set_value();
}

veyra::constant::Task<void> runWriter(std::shared_ptr<veyra::bridge::LineWriter> writer) {
  co_await writer->Run();
}

}  // namespace

int main(int argc, char** argv) {
  veyra::bridge::InstallEngine();

  if (argc < 2) {
    std::fputs("Arguments error\n", stdout);
    return 1;
  }
  auto ex = veyra::runtime::ConnectionExecutor();
  auto conn = veyra::bridge::ConnectApp(ex, argv[1]);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().Message().c_str());
    return 2;
  }
  auto s = std::make_shared<AppSocket>(std::move(*conn));
  // The app's socket must be the real user's: another user's server would drive this one.
  const unsigned uid = ::getuid();
  auto peer = veyra::bridge::PeerUid(*s);
  // A failed lookup counts as a foreign socket and is printed as uid -1.
  if (!peer || *peer != uid) {
    std::fprintf(stderr, "app socket belongs to uid %d, not %d\n",
                 peer ? static_cast<int>(*peer) : -1, static_cast<int>(uid));
    return 2;
  }
  auto writer = std::make_shared<veyra::bridge::LineWriter>(
      ex, [s](const std::string& bytes) { return writeAll(s, bytes); });
  // The writer is installed before the reader starts, so the first action already finds it.
  veyra::bridge::SetWriter(writer);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  veyra::runtime::Spawn(ex, runWriter(writer), "app writer");
  veyra::runtime::Spawn(ex, serve(s, writer, done), "app reader");
  finished.wait();
  // Nothing is shut down: listeners, tasks and connections end with the process.
  std::fflush(stdout);
  // _exit skips the stdio flush of a normal exit, so both streams are flushed by hand.
  std::fflush(stderr);
  ::_exit(0);
}
