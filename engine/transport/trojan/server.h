// Trojan server side: the key table, the command and target a request carries after its key,
// and UDP over an associate request, where every frame names its own address: the client's
// frames go to that address, answers come back framed with their source.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/transport/trojan/trojan.h"

namespace veyra::transport::trojan {

inline constexpr std::size_t kKeySize = 56;

// From a user's key (lower-case hex of SHA-224 of the password) to its name. Keys are compared
// byte for byte; of users with the same password the later one wins.
class KeyTable {
 public:
  struct User {
    std::string Name, Password;
  };
  explicit KeyTable(const std::vector<User>& users);
  // The user's name, none for a key not in the table.
  std::optional<std::string> Find(std::span<const std::byte, kKeySize> key) const;

 private:
  std::map<std::string, std::string, std::less<>> keys_;
};

struct Request {
  std::uint8_t Command = kCommandTCP;
  socks5::Addr Target;
};
// Reads the command (1, 3 or 127, else "unknown command"), the target and, with `lineEnd`,
// the two bytes after it (any two).
Task<Result<Request>> ReadRequest(constant::Stream& s, bool lineEnd);

// The UDP frames of an associate request on the server: a frame's address is where its payload
// goes (a domain stays a name), and WriteTo frames an answer with the address it came from.
class ServerPacketConn final : public constant::PacketConn {
 public:
  explicit ServerPacketConn(constant::StreamPtr s) : s_(std::move(s)) {}

  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override;
  // The payload in a pooled buffer, given back by the result's release.
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  // "address is invalid" without `to`; payloads over kMaxPayloadSize are refused.
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override;
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }

 private:
  constant::StreamPtr s_;
  constant::Chain chain_;
};

}  // namespace veyra::transport::trojan
