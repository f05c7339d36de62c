// Address-validation tokens a client was given by servers (NEW_TOKEN frames), kept per origin
// so that its next connection there can skip the server's address check.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/common/quic/varint.h"

namespace veyra::quic {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Keeps a token the server of `origin` gave.
  virtual void Put(const std::string& origin, Bytes token) = 0;
  // The newest token for `origin`, taken out of the store (a token is used once).
  virtual std::optional<Bytes> Pop(const std::string& origin) = 0;
};
using TokenStorePtr = std::shared_ptr<TokenStore>;

// Remembers the `origins` origins used most recently (a Put or a Pop uses one), each with its
// newest `tokensPerOrigin` tokens. Safe to share between connections on any threads.
class LruTokenStore final : public TokenStore {
 public:
  LruTokenStore(std::size_t origins, std::size_t tokensPerOrigin);
  void Put(const std::string& origin, Bytes token) override;
  std::optional<Bytes> Pop(const std::string& origin) override;

 private:
  struct Entry {
    std::string origin;
    std::list<Bytes> tokens;  // newest first
  };
  std::list<Entry>::iterator Find(const std::string& origin);

  std::mutex mu_;
  std::size_t origins_, perOrigin_;
  std::list<Entry> entries_;  // most recently used first
};

TokenStorePtr NewLruTokenStore(std::size_t origins, std::size_t tokensPerOrigin);

}  // namespace veyra::quic
