// An SSH client over any engine stream, on libssh2. One actor per connection: every libssh2 call
// runs on the connection's strand, its socket callbacks read and write in-memory buffers that a
// reader and a writer task move to and from the stream, and a call that would block waits for
// the next movement of bytes (never spins). Channels are streams that post to the actor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/constant/conn.h"
#include "engine/context/context.h"

namespace veyra::transport::ssh {

using constant::Task;

struct ClientConfig {
  std::string User;
  std::string Password;             // empty: no password authentication
  std::string PrivateKey;           // key text (PEM or OpenSSH); empty: no public-key authentication
  std::string Passphrase;           // of an encrypted key
  std::vector<std::string> HostKeys;  // wire encodings of the accepted server keys; empty: any
  std::string HostKeyAlgorithms;    // comma-joined; empty: the library's defaults
  std::string Banner;               // the client version text
};

// The wire encoding of the key on one authorized-keys line ("type base64 [comment]").
Result<std::string> ParseAuthorizedKey(std::string_view line);
// The type name at the head of a key's wire encoding.
std::string KeyTypeOf(std::string_view wire);
// Fails when the key does not parse, or is encrypted and `passphrase` is missing or wrong.
Result<void> CheckPrivateKey(std::string_view key, std::string_view passphrase);

class Client {
 public:
  virtual ~Client() = default;
  // A "direct-tcpip" channel to host:port.
  virtual Task<Result<constant::StreamPtr>> OpenChannel(std::string host, int port,
                                                        constant::Deadline dl) = 0;
  // Returns once the connection has ended.
  virtual Task<void> Wait() = 0;
  // Whether the connection has ended (any thread).
  virtual bool Ended() const = 0;
  virtual void Close() = 0;
};

// Runs the SSH handshake and authentication over `s`; the end of ctx closes the stream.
Task<Result<std::shared_ptr<Client>>> Handshake(context::Context ctx, constant::StreamPtr s,
                                                ClientConfig cfg);

}  // namespace veyra::transport::ssh
