/*
 * Authenticates incoming VMess requests and turns each accepted stream into a ServerRequest.
 * UpdateUsers derives the keys of each user and fills the legacy table; Start then keeps that
 * table current if some user has alter IDs, so it has to come after UpdateUsers. Handshake reads
 * 16 bytes, tries them as an AuthID for each user, and falls back to a lookup in the legacy table.
 * Both ways yield a plaintext command section, which is decoded once at the end. The legacy table
 * and the replay filter each have their own mutex.
 */
#include "engine/transport/vmess/service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "engine/common/crypto/stream.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::vmess {

namespace {

constexpr std::int64_t kWindow = 120;
constexpr std::size_t kMaxSeen = 1 << 16;
constexpr std::size_t kMaxSection = 1024;
constexpr auto kHeaderTimeout = std::chrono::seconds(30);

}  // namespace

// Keys are derived once in UpdateUsers, so a handshake only has to try them. An empty alterIDs
// means the user is reachable through the AEAD header only.
struct Service::User {
  std::string name;
  utils::UUID id;
  Bytes16 cmdKey;
  Bytes16 authKey;
  std::vector<utils::UUID> alterIDs;
};

// Shared by the service and its refresh coroutine, so the timer outlives whichever of them ends
// first.
struct Service::Refresh {
  explicit Refresh(constant::Executor ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

Service::Service(clock::NowFunc now) : now_(now ? now : &clock::Now) {}

Service::~Service() { Close(); }

std::int64_t Service::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

Result<void> Service::UpdateUsers(const std::vector<ServiceUser>& users) {
  // The new list is built aside: a bad entry returns early and leaves the current users and table
  // as they were.
  std::vector<std::unique_ptr<User>> out;
  for (const auto& u : users) {
    auto id = utils::UUIDMap(u.UUID);
    if (!id) return Unexpected(id.error());
    auto user = std::make_unique<User>();
    user->name = u.Name;
    user->id = *id;
    user->cmdKey = CmdKey(*id);
    user->authKey = AuthIDKey(user->cmdKey);
    if (u.AlterID > 0) user->alterIDs = NewAlterIDs(*id, u.AlterID);
    out.push_back(std::move(user));
  }
  users_ = std::move(out);
  // Table entries point into users_, so the table has to be rebuilt whenever the list is replaced.
  RefreshLegacy(Now());
  return {};
}

void Service::RefreshLegacy(std::int64_t now) {
  std::map<std::array<std::byte, 16>, LegacyEntry> table;
  for (const auto& u : users_) {
    if (u->alterIDs.empty()) continue;
    // Both ends are included, giving 241 timestamps; a user with one alter ID gets 482 entries. A
    // table built at 1000 covers 880 to 1120.
    for (std::int64_t ts = now - kWindow; ts <= now + kWindow; ++ts) {
      table[LegacyAuth(u->id, ts)] = {u.get(), ts};
      for (const auto& a : u->alterIDs) table[LegacyAuth(a, ts)] = {u.get(), ts};
    }
  }
  // The hashing above runs without the lock, so handshakes wait only for the swap.
  std::lock_guard lock(legacyMu_);
  legacy_ = std::move(table);
}

void Service::Start(constant::Executor ex) {
  bool legacy = false;
  for (const auto& u : users_) legacy = legacy || !u->alterIDs.empty();
  if (!legacy || refresh_) return;
  refresh_ = std::make_shared<Refresh>(ex);
  // The coroutine holds a weak reference and so does not keep the service alive. weak_from_this
  // needs the service to be owned by a shared_ptr; otherwise the first lock() fails and the loop
  // ends.
  std::weak_ptr<Service> self = weak_from_this();
  boost::asio::co_spawn(
      ex,
      [](std::shared_ptr<Refresh> r, std::weak_ptr<Service> self) -> Task<void> {
        while (!r->stopped) {
          r->timer.expires_after(std::chrono::seconds(10));
          auto waited =
              co_await r->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          (void)waited;
          // Cancelling the timer also ends the wait, so the flag is checked again before any work
          // is done.
          if (r->stopped) break;
          auto s = self.lock();
          if (!s) break;
          s->RefreshLegacy(s->Now());
        }
      }(refresh_, self),
      boost::asio::detached);
}

void Service::Close() {
  if (!refresh_) return;
  auto r = std::exchange(refresh_, nullptr);
  r->stopped = true;
  // The timer is not thread-safe, so the cancel runs on its own executor. The flag is set first,
  // which lets the woken loop see it, and the captured pointer keeps the timer alive until then.
  boost::asio::post(r->timer.get_executor(), [r] { r->timer.cancel(); });
}

bool Service::SeenAuthID(const std::array<std::byte, 16>& id, std::int64_t now) {
  std::string key(reinterpret_cast<const char*>(id.data()), id.size());
  std::lock_guard lock(replayMu_);
  // Entries leave from the front when they are more than 120 s past their arrival, or when the
  // filter is full, whichever comes first. Ages are measured from arrival, so the deque stays in
  // order as long as the clock does not step back.
  while (!seenOrder_.empty() &&
         (seenOrder_.front().first < now - kWindow || seenOrder_.size() >= kMaxSeen)) {
    seen_.erase(seenOrder_.front().second);
    seenOrder_.pop_front();
  }
  if (!seen_.insert(key).second) return true;
  seenOrder_.emplace_back(now, std::move(key));
  return false;
}

Task<Result<ServerRequest>> Service::Handshake(constant::StreamPtr c) {
  static const Error kAuth = Error::New("vmess: invalid user");
  // This is one fixed point in time shared by all the header reads, so a slow peer cannot extend
  // it by sending a byte now and then.
  c->SetReadDeadline(constant::DeadlineClock::now() + kHeaderTimeout);
  // Closes the stream on every early return; it is disarmed just before the stream is moved into
  // the result.
  struct Fail {
    constant::StreamPtr& c;
    bool armed = true;
    ~Fail() {
      if (armed && c) c->Close();
    }
  } fail{c};
  std::array<std::byte, 16> auth;
  if (auto r = co_await socks5::ReadFull(*c, auth); !r) co_return Unexpected(r.error());
  const std::int64_t now = Now();
  const User* user = nullptr;
  bool aead = false;
  std::vector<std::byte> section;
  for (const auto& u : users_) {
    auto ts = OpenAuthID(u->authKey, auth);
    if (!ts) continue;
    // At 1000, times from 880 to 1120 pass. A match outside the window ends the handshake without
    // trying the legacy table.
    if (*ts < now - kWindow || *ts > now + kWindow) co_return Unexpected(kAuth);
    user = u.get();
    aead = true;
    break;
  }
  if (aead) {
    if (SeenAuthID(auth, now)) co_return Unexpected(Error::New("vmess: replayed request"));
    std::array<std::byte, 18> sealedLen;
    std::array<std::byte, 8> nonce;
    if (auto r = co_await socks5::ReadFull(*c, sealedLen); !r) co_return Unexpected(r.error());
    if (auto r = co_await socks5::ReadFull(*c, nonce); !r) co_return Unexpected(r.error());
    auto n = OpenAEADLength(user->cmdKey, auth, nonce, sealedLen);
    if (!n) co_return Unexpected(n.error());
    // The length is checked before the buffer is sized from it.
    if (*n < kCommandHead || *n > kMaxSection) co_return Unexpected(kAuth);
    // The 16 extra bytes are the AEAD tag: a 50-byte section arrives as 66 bytes and is cut back
    // to 50 after opening.
    section.resize(std::size_t(*n) + 16);
    if (auto r = co_await socks5::ReadFull(*c, section); !r) co_return Unexpected(r.error());
    auto plain = OpenAEADSection(user->cmdKey, auth, nonce, section);
    if (!plain) co_return Unexpected(plain.error());
    section.resize(plain->size());
  } else {
    LegacyEntry e{nullptr, 0};
    {
      std::lock_guard lock(legacyMu_);
      // The entry is copied out, because a refresh may replace the table while the reads below are
      // suspended.
      if (auto it = legacy_.find(auth); it != legacy_.end()) e = it->second;
    }
    if (e.user == nullptr) co_return Unexpected(kAuth);
    user = e.user;
    // The same cipher object must decrypt the first 42 bytes and then the rest, since CFB carries
    // its state from one call to the next.
    auto cfb = std::move(*crypto::NewAESCFB(user->cmdKey, LegacyCommandIV(e.ts), false));
    section.resize(kCommandHead);
    if (auto r = co_await socks5::ReadFull(*c, section); !r) co_return Unexpected(r.error());
    cfb->XorKeyStream(section);
    const std::size_t total =
        LegacyCommandSize(std::span<const std::byte, kCommandHead>(section.data(), kCommandHead));
    if (total < kCommandHead) co_return Unexpected(kAuth);
    section.resize(total);
    auto rest = std::span(section).subspan(kCommandHead);
    if (auto r = co_await socks5::ReadFull(*c, rest); !r) co_return Unexpected(r.error());
    cfb->XorKeyStream(rest);
  }
  auto h = DecodeCommand(section);
  if (!h) co_return Unexpected(h.error());
  if (h->Command == kCommandUDP && (h->Option & kOptChunkStream) == 0)
    co_return Unexpected(Error::New("vmess: UDP needs the chunked body"));
  c->SetReadDeadline({});
  fail.armed = false;
  ServerRequest req;
  req.User = user->name;
  req.Command = h->Command;
  req.Destination = h->Destination;
  req.Conn =
      std::make_unique<Conn>(Conn::ServerSide{}, std::move(c), *h, aead, h->Command == kCommandUDP);
  co_return req;
}

}  // namespace veyra::transport::vmess
