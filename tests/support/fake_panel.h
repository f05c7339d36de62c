// The fake panel (fake_panel.py) run through ScriptServer, with its control calls: scripting a
// route's answer, releasing a held route and reading the requests it recorded, raw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/script_server.h"

namespace veyra::testing {

// Drives a ScriptServer over HTTP on 127.0.0.1. Script, Release, Reset and Requests go through
// Call, which opens a new connection to a /__control/ route and returns the response body.
// Recorded requests come back as a JSON array with Base64 text, which Requests decodes and Raw
// filters by route. No answers are kept here, so each read asks the server again.
class FakePanel {
 public:
  struct Request {
    std::string route;
    std::string raw;
  };
  FakePanel(const std::string& script, std::vector<std::string> args)
      : server_(script, std::move(args)) {}

  std::uint16_t Port() { return server_.Port(); }
  std::string Origin() { return "http://127.0.0.1:" + std::to_string(Port()); }
  ScriptServer& Server() { return server_; }

  void Script(const nlohmann::json& script) { Call("POST", "script", script.dump()); }
  void Release(const std::string& route) {
    Call("POST", "release", nlohmann::json{{"route", route}}.dump());
  }
  void Reset() { Call("POST", "reset", "{}"); }
  std::vector<Request> Requests() {
    std::vector<Request> out;
    // With exceptions off, text that does not parse gives a discarded value, which is no array. A
    // failed Call returns "" and so ends as an empty list.
    auto list = nlohmann::json::parse(Call("GET", "requests", ""), nullptr, false);
    if (!list.is_array()) return out;
    for (const auto& r : list) out.push_back({r["route"], Base64(r["raw"].get<std::string>())});
    return out;
  }
  // The requests of one route.
  std::vector<std::string> Raw(const std::string& route) {
    std::vector<std::string> out;
    for (auto& r : Requests())
      if (r.route == route) out.push_back(r.raw);
    return out;
  }

 private:
  static std::string Base64(const std::string& in) {
    std::string out;
    // val gathers six bits per character; bits starts at -8, so the first byte is due after two
    // characters. For "TWFu", T (19) and W (22) give val = 19 * 64 + 22 = 1238 and bits = 4, and
    // 1238 >> 4 is 77, 'M'.
    int val = 0, bits = -8;
    for (unsigned char c : in) {
      int d = c >= 'A' && c <= 'Z'   ? c - 'A'
              : c >= 'a' && c <= 'z' ? c - 'a' + 26
              : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '+'             ? 62
              : c == '/'             ? 63
                                     : -1;
      // Padding '=' or another character outside the alphabet ends decoding; the bytes so far are
      // returned.
      if (d < 0) break;
      val = (val << 6) + d;
      bits += 6;
      if (bits >= 0) {
        // Bits of bytes already written remain higher up in val; the mask drops them.
        out.push_back(char((val >> bits) & 0xFF));
        bits -= 8;
      }
    }
    return out;
  }
  // One blocking HTTP/1.0 exchange with the control routes; the answer's body.
  std::string Call(const std::string& method, const std::string& what, const std::string& body) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port());
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    std::string reply;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string req = method + " /__control/" + what + " HTTP/1.0\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      ::send(s, req.data(), req.size(), 0);
      char buf[4096];
      // HTTP/1.0 without keep-alive: the end of the reply is the server closing the connection, so
      // this reads until recv returns 0.
      for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, std::size_t(n));
    }
    ::close(s);
    auto at = reply.find("\r\n\r\n");
    // Without a complete header block, as after a failed connect, the result is "".
    return at == std::string::npos ? "" : reply.substr(at + 4);
  }

  ScriptServer server_;
};

}  // namespace veyra::testing
