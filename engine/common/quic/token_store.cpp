/*
 * Keeps the tokens in a list of origins ordered by use, searched from the front. Storing and
 * taking both go through one lookup that moves the origin to the front, so the back is what gets
 * evicted. An origin is listed only while it holds a token.
 */
#include "engine/common/quic/token_store.h"

namespace veyra::quic {

LruTokenStore::LruTokenStore(std::size_t origins, std::size_t tokensPerOrigin)
    : origins_(origins), perOrigin_(tokensPerOrigin) {}

// The caller holds `mu_`. Splicing relinks the node without copying its tokens.
std::list<LruTokenStore::Entry>::iterator LruTokenStore::Find(const std::string& origin) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->origin == origin) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.begin();
    }
  return entries_.end();
}

void LruTokenStore::Put(const std::string& origin, Bytes token) {
  if (origins_ == 0 || perOrigin_ == 0 || token.empty()) return;
  std::lock_guard lk(mu_);
  auto it = Find(origin);
  if (it == entries_.end()) {
    // Evicting first keeps the list within `origins_`.
    if (entries_.size() >= origins_) entries_.pop_back();
    entries_.push_front(Entry{origin, {}});
    it = entries_.begin();
  }
  it->tokens.push_front(std::move(token));
  if (it->tokens.size() > perOrigin_) it->tokens.pop_back();
}

std::optional<Bytes> LruTokenStore::Pop(const std::string& origin) {
  std::lock_guard lk(mu_);
  auto it = Find(origin);
  if (it == entries_.end()) return std::nullopt;
  // Never empty here, since the erase below drops drained entries.
  Bytes t = std::move(it->tokens.front());
  it->tokens.pop_front();
  if (it->tokens.empty()) entries_.erase(it);
  return t;
}

TokenStorePtr NewLruTokenStore(std::size_t origins, std::size_t tokensPerOrigin) {
  return std::make_shared<LruTokenStore>(origins, tokensPerOrigin);
}

}  // namespace veyra::quic
