// A stand-in for veyraCore in the link's tests and benchmarks. It connects to argv[1] as the
// engine does, reports every line it reads, and follows a script: answers from a file (or the
// action's default value), and commands from the test over a control socket (write raw bytes,
// push, open another connection, drop the link, exit).
//
// Environment:
//   VEYRA_FAKE_ENGINE_CONTROL  unix socket of the test's control server (events out, commands in)
//   VEYRA_FAKE_ENGINE_ANSWERS  JSON file {method: data} answered at once
//   VEYRA_FAKE_ENGINE_AUTO=1   methods not in the file are answered with their default value
//   VEYRA_FAKE_ENGINE_STUBBORN=1  SIGTERM is ignored, and the engine stays when its link closes
//   VEYRA_FAKE_ENGINE_EXIT=<n> exit with status n at once, before connecting
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

int Connect(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

struct Link {
  int fd = -1;
  int number = 0;
  std::string buffer;
};

int control = -1;
std::string controlBuffer;
std::vector<Link> links;
int current = -1;  // index into links
int nextNumber = 1;
Json answers = Json::object();
bool autoAnswer = false;
bool stubborn = false;

void Report(Json event) {
  if (control < 0) return;
  WriteAll(control, event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void Answer(const std::string& line) {
  Json action = Json::parse(line, nullptr, false);
  if (action.is_discarded() || !action.is_object()) {
    std::exit(0);  // as the engine does on a line it cannot read
  }
  std::string method = action.value("method", "");
  Json data;
  if (auto it = answers.find(method); it != answers.end())
    data = *it;
  else if (autoAnswer)
    data = action.value("default-value", Json());
  else
    return;
  Json reply{{"id", action.value("id", "")}, {"method", method}, {"data", data}};
  if (current >= 0) WriteAll(links[current].fd, reply.dump() + "\n");
}

void OpenLink(const char* path) {
  int fd = Connect(path);
  if (fd < 0) {
    std::fprintf(stderr, "fake engine: connect %s: %s\n", path, std::strerror(errno));
    std::exit(3);
  }
  links.push_back(Link{fd, nextNumber++, {}});
  current = static_cast<int>(links.size()) - 1;
}

void Pushes(const Json& cmd) {
  long count = cmd.value("count", 0L);
  long perSecond = cmd.value("perSecond", 0L);
  std::string line = cmd.value("text", std::string()) + "\n";
  const bool stamp = cmd.value("stamp", false);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < count && current >= 0; ++i) {
    if (perSecond > 0) {
      long long due = static_cast<long long>(i) * 1000000000LL / perSecond;
      timespec at = start;
      at.tv_sec += due / 1000000000LL;
      at.tv_nsec += due % 1000000000LL;
      if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
      }
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
    }
    if (stamp) {
      // The push carries the moment it was written, on the machine's monotonic clock.
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
      line =
          R"({"id":"","method":"message","data":"{\"type\":\"log\",\"data\":{\"LogLevel\":\"info\",\"Payload\":\")" +
          std::to_string(ns) +
          R"(\"}}"})"
          "\n";
    }
    if (!WriteAll(links[current].fd, line)) return;
  }
  Report({{"event", "pushed"}, {"count", count}});
}

void Command(const std::string& text, const char* path) {
  Json cmd = Json::parse(text, nullptr, false);
  if (cmd.is_discarded() || !cmd.is_object()) return;
  std::string op = cmd.value("op", "");
  if (op == "write") {
    // Hex, so the test can send bytes that are not UTF-8.
    std::string hex = cmd.value("hex", std::string()), bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    if (current >= 0) WriteAll(links[current].fd, bytes);
  } else if (op == "reconnect") {
    OpenLink(path);
    Report({{"event", "conn"}, {"conn", links[current].number}});
  } else if (op == "close") {
    if (current >= 0) {
      ::shutdown(links[current].fd, SHUT_RDWR);
      current = -1;
    }
  } else if (op == "exit") {
    std::exit(cmd.value("code", 0));
  } else if (op == "pushes") {
    Pushes(cmd);
  } else if (op == "answer") {
    answers[cmd.value("method", "")] = cmd.value("data", Json());
  }
}

// Splits `buffer` at LF; false when the peer has gone.
template <class F>
bool ReadLines(int fd, std::string& buffer, F&& onLine) {
  char chunk[65536];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
    onLine(buffer.substr(start, nl - start));
  buffer.erase(0, start);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  if (const char* code = std::getenv("VEYRA_FAKE_ENGINE_EXIT")) return std::atoi(code);
  if (const char* s = std::getenv("VEYRA_FAKE_ENGINE_STUBBORN"); s && *s == '1') {
    ::signal(SIGTERM, SIG_IGN);
    stubborn = true;
  }
  autoAnswer = std::getenv("VEYRA_FAKE_ENGINE_AUTO") != nullptr;
  if (const char* file = std::getenv("VEYRA_FAKE_ENGINE_ANSWERS")) {
    std::ifstream in(file);
    answers = Json::parse(in, nullptr, false);
    if (!answers.is_object()) answers = Json::object();
  }
  if (const char* c = std::getenv("VEYRA_FAKE_ENGINE_CONTROL"); c && *c) {
    control = Connect(c);
    if (control < 0) {
      std::fprintf(stderr, "fake engine: control %s: %s\n", c, std::strerror(errno));
      return 4;
    }
  }
  const char* path = argv[1];
  OpenLink(path);
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  Report(
      {{"event", "hello"}, {"pid", ::getpid()}, {"argv", args}, {"conn", links[current].number}});

  for (;;) {
    std::vector<pollfd> fds;
    std::vector<int> owners;  // link index, or -1 for the control socket
    if (control >= 0) {
      fds.push_back({control, POLLIN, 0});
      owners.push_back(-1);
    }
    for (std::size_t i = 0; i < links.size(); ++i) {
      if (links[i].fd < 0) continue;
      fds.push_back({links[i].fd, POLLIN, 0});
      owners.push_back(static_cast<int>(i));
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 5;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int owner = owners[k];
      if (owner < 0) {
        if (!ReadLines(control, controlBuffer, [&](const std::string& l) { Command(l, path); }))
          return 0;
        continue;
      }
      Link& link = links[owner];
      const int number = link.number;
      bool open = ReadLines(link.fd, link.buffer, [&](const std::string& l) {
        Report({{"event", "read"}, {"conn", number}, {"line", l}});
        Answer(l);
      });
      if (!open) {
        Report({{"event", "eof"}, {"conn", number}});
        ::close(links[owner].fd);
        links[owner].fd = -1;
        if (owner == current && !stubborn) return 0;  // the engine ends with its connection
      }
    }
  }
}
