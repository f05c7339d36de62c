/*
 * Turns inotify events of a folder into one callback per burst of changes to a single file name.
 * Start opens the descriptor, fills a State and spawns Run, which waits for events and for the
 * settling timer in turn. Run and the work posted by Close share that State on one strand, so its
 * fields need no lock. The State is reference counted and outlives the FileWatcher until Run has
 * returned.
 */
#include "engine/component/resource/watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/common/errors/gofmt.h"
#include "engine/common/runtime/runtime.h"

namespace veyra::component::resource {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
// Errors come back as values, so a cancelled wait ends Run normally instead of throwing.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO;
}  // namespace

struct FileWatcher::State {
  asio::any_io_executor strand;
  // Owns the inotify descriptor and closes it with the State at the latest.
  asio::posix::stream_descriptor fd;
  asio::steady_timer timer;
  std::string name;
  std::function<void()> onChange;
  std::chrono::milliseconds settle;
  bool closed = false;  // touched on the strand only

  State(asio::any_io_executor s, int d) : strand(s), fd(s, d), timer(s) {}
};

namespace {

// Whether the events in `buf` touch the watched name.
bool Touches(const char* buf, std::size_t n, const std::string& name) {
  bool hit = false;
  // Coroutine frames are not aligned for the event records: copy each head out.
  for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* evName = buf + off + sizeof ev;
    // A record whose name would run past the bytes read ends the scan.
    if (off + sizeof ev + ev.len > n) break;
    // Events about the folder itself carry no name. The name field may be padded with NUL bytes,
    // hence strnlen rather than ev.len as its length.
    if (ev.len > 0 && (ev.mask & kMask) &&
        name == std::string_view(evName, strnlen(evName, ev.len)))
      hit = true;
    off += sizeof ev + ev.len;
  }
  return hit;
}

asio::awaitable<void> Run(std::shared_ptr<FileWatcher::State> s) {
  char buf[8192];
  bool pending = false;
  while (!s->closed) {
    boost::system::error_code ec;
    if (pending) {
      // Whichever wait finishes first cancels the other; index 1 is the timer. An event for
      // another file also wakes this wait, but leaves pending and the expiry as they are, so it
      // does not delay the report.
      auto r = co_await (s->fd.async_wait(asio::posix::descriptor_base::wait_read, kToken) ||
                         s->timer.async_wait(kToken));
      if (r.index() == 1) {
        pending = false;
        if (!s->closed && !std::get<0>(std::get<1>(r))) s->onChange();
        continue;
      }
      ec = std::get<0>(std::get<0>(r));
    } else {
      std::tie(ec) = co_await s->fd.async_wait(asio::posix::descriptor_base::wait_read, kToken);
    }
    if (ec || s->closed) co_return;
    bool hit = false;
    // Reads until the non-blocking descriptor is empty, so one wake-up handles all queued events.
    for (;;) {
      ssize_t n = ::read(s->fd.native_handle(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      hit = Touches(buf, static_cast<std::size_t>(n), s->name) || hit;
    }
    // Each hit moves the expiry: with a 100 ms wait, writes at 0, 60 and 120 ms give one callback
    // at about 220 ms.
    if (hit) {
      pending = true;
      s->timer.expires_after(s->settle);
    }
  }
}

}  // namespace

Result<std::shared_ptr<FileWatcher>> FileWatcher::Start(const std::string& path,
                                                        std::function<void()> onChange,
                                                        std::chrono::milliseconds settle) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0)
    return Unexpected(
        Errorf("inotify: %w", Error::FromCode(std::error_code(errno, std::system_category()))));
  if (::inotify_add_watch(fd, dir.c_str(), kMask) < 0) {
    auto err = Error::FromCode(std::error_code(errno, std::system_category()));
    ::close(fd);
    return Unexpected(Errorf("watch %s: %w", dir, err));
  }
  // From here the State owns fd, so no later path closes it by hand.
  auto s = std::make_shared<State>(asio::make_strand(runtime::DefaultExecutor()), fd);
  s->name = p.filename().string();
  s->onChange = std::move(onChange);
  s->settle = settle;
  runtime::Spawn(s->strand, Run(s), "file watcher");
  return std::make_shared<FileWatcher>(s);
}

FileWatcher::~FileWatcher() { Close(); }

void FileWatcher::Close() {
  if (!s_) return;
  // Posted because the timer and descriptor may be in use by Run on the strand. The captured
  // pointer keeps the State alive after s_ is reset, and cancelling wakes Run so that it can
  // return.
  asio::post(s_->strand, [s = s_] {
    if (s->closed) return;
    s->closed = true;
    boost::system::error_code ec;
    s->timer.cancel();
    s->fd.cancel(ec);
    s->fd.close(ec);
  });
  s_.reset();
}

}  // namespace veyra::component::resource
