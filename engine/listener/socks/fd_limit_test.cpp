// At the descriptor limit the listener cannot accept. Clients that never finish their handshake
// must not keep it there: once the handshake bound passes they are closed, descriptors come
// free, and a client waiting in the backlog is served.
//
// A binary of its own: it lowers the process's descriptor limit.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/listener/http/test_support.h"
#include "engine/listener/socks/socks.h"

namespace {

// Guards the soft descriptor limit while the probe below lifts it for a moment.
std::mutex limitMu;

void SetSoftLimit(rlim_t n) {
  std::lock_guard lock(limitMu);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = n;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// g++ links the sanitizer runtime as shared libraries (lib*san.so); clang links it into the
// binary itself, whose other code (this test, GoogleTest, the engine) never calls pipe().
bool FromSanitizerRuntime(void* caller) {
  Dl_info info{};
  if (::dladdr(caller, &info) == 0) return false;
  if (info.dli_fname != nullptr && std::strstr(info.dli_fname, "san") != nullptr) return true;
  Dl_info self{};
  return ::dladdr(reinterpret_cast<void*>(&SetSoftLimit), &self) != 0 &&
         info.dli_fbase == self.dli_fbase;
}

}  // namespace

// UBSan's vptr check probes whether an object's memory is readable by writing it into a pipe it
// makes for the purpose (by libc's pipe(), so this definition is the one it gets). At the limit
// that pipe cannot be made and the check reports a valid object as invalid. This binary's pipe()
// therefore lifts the soft limit by two for that caller alone; the engine code under test never
// calls pipe().
extern "C" int pipe(int fds[2]) {
  int r = static_cast<int>(::syscall(SYS_pipe2, fds, 0));
  if (r == 0 || errno != EMFILE || !FromSanitizerRuntime(__builtin_return_address(0))) return r;
  std::lock_guard lock(limitMu);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rlimit more = rl;
  more.rlim_cur += 2;
  ::setrlimit(RLIMIT_NOFILE, &more);
  r = static_cast<int>(::syscall(SYS_pipe2, fds, 0));
  int saved = errno;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  errno = saved;
  return r;
}

namespace veyra::listener::socks {
namespace {

using testing::Client;
using testing::FakeTunnel;

std::string Bytes(std::initializer_list<int> l) {
  std::string s;
  for (int x : l) s.push_back(static_cast<char>(x));
  return s;
}

// Counts the open descriptors through a directory opened once, so it works at the limit.
class DescriptorCount {
 public:
  DescriptorCount() : dir_(::opendir("/proc/self/fd")) {}
  ~DescriptorCount() { ::closedir(dir_); }
  std::size_t operator()() {
    ::rewinddir(dir_);
    std::size_t n = 0;
    while (auto* e = ::readdir(dir_))
      if (e->d_name[0] != '.') ++n;
    return n;
  }

 private:
  DIR* dir_;
};

TEST(SocksAtDescriptorLimit, SilentClientsAreClosedAndAcceptResumes) {
  in::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0")});
  http::SetHandshakeTimeout(std::chrono::milliseconds(300));
  FakeTunnel tunnel;  // echoes, without a descriptor of its own
  auth::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = auth::NewAuthStore(nullptr);
  auto l = NewWithConfig(cfg, &tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  auto addr = (*l)->Address();
  const std::string request = Bytes({5, 1, 0, 5, 1, 0, 1, 1, 2, 3, 4, 0, 80});
  {
    // Every path once while descriptors are plentiful.
    Client warm(addr);
    warm.Send(request + "w");
    ASSERT_EQ(warm.Read(13).substr(12), "w");
  }

  // The waiting client's socket is made now: at the limit a freed descriptor may go to the
  // listener first.
  int waitingFd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(waitingFd, 0);
  DescriptorCount OpenDescriptors;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  SetSoftLimit(OpenDescriptors() + 40);
  // Silent clients until this process (both ends of each connection) has no descriptor left.
  // Each is let in before the next comes, so the backlog ahead of the waiting client stays
  // short: the listener frees descriptors one bound at a time. The accept happens on the
  // engine's threads and cannot be awaited here; the count of open descriptors shows it.
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 100; ++i) {
    std::size_t before = OpenDescriptors();
    auto c = std::make_unique<Client>(addr);
    if (!c->Connected()) break;
    silent.push_back(std::move(c));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (OpenDescriptors() < before + 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(silent.size(), 2u);
  ASSERT_LT(silent.size(), 100u);
  auto ap = *netip::AddrPort::Parse(addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(waitingFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  Client waiting(waitingFd);
  waiting.Send(request + "x");
  auto got = waiting.Read(13);
  SetSoftLimit(old.rlim_cur);
  ASSERT_EQ(got.size(), 13u) << "the waiting client was not served";
  EXPECT_EQ(got.substr(0, 4), Bytes({5, 0, 5, 0}));
  EXPECT_EQ(got.back(), 'x');
  for (auto& c : silent) {
    bool closed = false;
    c->ReadAll(&closed);
    EXPECT_TRUE(closed);
  }
  http::SetHandshakeTimeout(http::kHandshakeTimeout);
  in::SetAllowedIPs({});
}

}  // namespace
}  // namespace veyra::listener::socks
