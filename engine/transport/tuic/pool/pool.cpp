/*
 * Serves each dial from a pooled client and tries once more on a fresh one when the first reports
 * too many open streams. Home stamps the key, the caller's dial function is wrapped in a
 * connection dialer, and Choose or Make supplies the client that gets it. When the client invokes
 * that dialer, control returns to CachedDial, which reuses or stores endpoints in dials_. The two
 * client lists and dials_ have a mutex each, and none is taken while another is held. Home has to
 * come first, because client lookup and endpoint lookup both compare the key's home field.
 */
#include "engine/transport/tuic/pool/pool.h"

#include <fmt/format.h>

#include "engine/common/net/conns.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/log/log.h"

namespace veyra::transport::tuic {

namespace {

// Adapts a v4 or v5 client to the pool's interface by plain forwarding. The name is kept as a bare
// pointer, so it must outlive the object; the factories below pass string literals.
template <class C>
class ClientOf final : public PoolClient::Client {
 public:
  template <class O>
  ClientOf(std::shared_ptr<const O> o, bool udp, constant::Executor ex, const char* name)
      : c_(std::move(o), udp, std::move(ex)), name_(name) {
    log::Debugln("New %s Client at %p", name_, static_cast<const void*>(this));
  }
  ~ClientOf() override {
    log::Debugln("Close %s Client at %p", name_, static_cast<const void*>(this));
    // C::Close has to accept a second call: Choose closes a client it retires, and this destructor
    // closes it again when the last reference goes.
    c_.Close();
  }
  Task<Result<constant::StreamPtr>> DialContext(const constant::Metadata& m,
                                                const v5::ConnectionDialer& dial) override {
    return c_.DialContext(m, dial);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacket(const v5::ConnectionDialer& dial) override {
    return c_.ListenPacket(dial);
  }
  std::int64_t OpenStreams() const override { return c_.OpenStreams(); }
  void Close() override { c_.Close(); }

 private:
  C c_;
  const char* name_;
};

// The running hash is shifted into every step, so the order of calls matters and the same pointer
// held in two different fields does not simply cancel out.
void HashIn(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

}  // namespace

const Error& ErrTooManyOpenStreams() { return common::ErrTooManyOpenStreams(); }
std::size_t PacketOverheadV4() { return v4::PacketOverhead(); }
std::size_t PacketOverheadV5() { return v5::PacketOverhead(); }

// Resolver and net dialer count by address, so two options are equal only if they share those
// objects. The key does not own them. The custom and home fields stay null here; Home fills the
// latter.
DialerKey DialerKey::Of(const component::dialer::Options& o) {
  DialerKey k;
  k.interfaceName = o.interfaceName;
  k.fallbackBind = o.fallbackBind;
  k.addrReuse = o.addrReuse;
  k.routingMark = o.routingMark;
  k.network = o.network;
  k.prefer = o.prefer;
  k.tfo = o.tfo;
  k.mpTcp = o.mpTcp;
  k.resolver = o.resolver.get();
  k.netDialer = o.netDialer.get();
  return k;
}

DialerKey DialerKey::Custom(const void* dialer) {
  DialerKey k;
  k.custom = dialer;
  return k;
}

// Covers every field that operator== compares. A field added to DialerKey still works if left out
// here, at the price of more collisions.
std::size_t DialerKeyHash::operator()(const DialerKey& k) const {
  std::size_t h = std::hash<std::string>()(k.interfaceName);
  HashIn(h, std::hash<const void*>()(k.custom));
  HashIn(h, std::hash<const void*>()(k.resolver));
  HashIn(h, std::hash<const void*>()(k.netDialer));
  HashIn(h, std::hash<const void*>()(k.home));
  // Going through uint32 keeps a negative mark from being sign-extended: -1 is hashed as
  // 4294967295.
  HashIn(h, std::size_t(std::uint32_t(k.routingMark)));
  HashIn(h, std::size_t(k.network * 16 + k.prefer));
  // One bit per flag: fallbackBind with tfo gives 1 | 4 = 5.
  HashIn(h, std::size_t(k.fallbackBind) | std::size_t(k.addrReuse) << 1 | std::size_t(k.tfo) << 2 |
                std::size_t(k.mpTcp) << 3);
  return h;
}

PoolClient::PoolClient(ClientFactory make, constant::Executor ex, PoolClock clock, std::string version)
    : make_(std::move(make)), ex_(std::move(ex)), clock_(std::move(clock)) {
  log::Debugln("New Tuic%s PoolClient at %p", version, static_cast<const void*>(this));
}

std::shared_ptr<PoolClient> PoolClient::NewV4(v4::ClientOption o, constant::Executor ex, PoolClock clock) {
  // One immutable copy of the options is shared by the factory and the clients it builds.
  auto opt = std::make_shared<const v4::ClientOption>(std::move(o));
  ClientFactory make = [opt](bool udp, constant::Executor ex) -> std::shared_ptr<Client> {
    return std::make_shared<ClientOf<v4::Client>>(opt, udp, std::move(ex), "TuicV4");
  };
  return std::make_shared<PoolClient>(std::move(make), ex, std::move(clock), "V4");
}

std::shared_ptr<PoolClient> PoolClient::NewV5(v5::ClientOption o, constant::Executor ex, PoolClock clock) {
  auto opt = std::make_shared<const v5::ClientOption>(std::move(o));
  ClientFactory make = [opt](bool udp, constant::Executor ex) -> std::shared_ptr<Client> {
    return std::make_shared<ClientOf<v5::Client>>(opt, udp, std::move(ex), "TuicV5");
  };
  return std::make_shared<PoolClient>(std::move(make), ex, std::move(clock), "V5");
}

// Runs once, on whichever thread lets go of the last reference.
PoolClient::~PoolClient() {
  log::Debugln("Close Tuic PoolClient at %p", static_cast<const void*>(this));
  std::unordered_map<DialerKey, DialResult, DialerKeyHash> dials;
  {
    std::lock_guard lock(dialMu_);
    // Emptying the map under the lock lets the endpoints be closed without holding it.
    dials.swap(dials_);
  }
  for (auto& [k, r] : dials) r.endpoint->Close();
}

std::chrono::steady_clock::time_point PoolClient::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::size_t PoolClient::Clients(bool udp) const {
  const List& l = udp ? udp_ : tcp_;
  std::lock_guard lock(l.mu);
  return l.entries.size();
}

std::size_t PoolClient::Endpoints() const {
  std::lock_guard lock(dialMu_);
  return dials_.size();
}

// The default executor counts as no connection context and is replaced by the pool's own. The
// address of the execution context goes into the key, so equal options on two contexts make two
// different keys.
constant::Executor PoolClient::Home(DialerKey& key) const {
  constant::Executor ex = runtime::CurrentExecutor();
  if (ex == runtime::DefaultExecutor()) ex = ex_;
  key.home = &boost::asio::query(ex, boost::asio::execution::context);
  return ex;
}

// Runs the factory before locking and puts the client at the front, where it wins ties in Choose.
// It locks l.mu itself, so a caller must not hold that mutex.
std::shared_ptr<PoolClient::Client> PoolClient::Make(List& l, const DialerKey& key,
                                                     const constant::Executor& ex, bool udp) {
  auto c = make_(udp, ex);
  std::lock_guard lock(l.mu);
  l.entries.push_front(Entry{c, key, Now()});
  return c;
}

std::shared_ptr<PoolClient::Client> PoolClient::Choose(List& l, const DialerKey& key,
                                                       const constant::Executor& ex, bool udp) {
  std::shared_ptr<Client> best;
  std::vector<std::shared_ptr<Client>> retired;
  const auto now = Now();
  {
    std::lock_guard lock(l.mu);
    std::int64_t bestLoad = 0;
    for (auto it = l.entries.begin(); it != l.entries.end();) {
      // The clean-up pass below dereferences each client unchecked and relies on empty entries
      // being dropped here.
      if (!it->client) {
        it = l.entries.erase(it);
        continue;
      }
      if (it->key == key) {
        const std::int64_t load = it->client->OpenStreams();
        // Strictly less, so the first of equals stays: loads 3, 1, 1 from the front pick the
        // second entry, the newer of the two with load 1.
        if (!best || load < bestLoad) {
          best = it->client;
          bestLoad = load;
        }
      }
      ++it;
    }
    // Clean-up over every dialer's clients: idle for longer than the age, never the chosen.
    for (auto it = l.entries.begin(); it != l.entries.end();) {
      if (it->client != best && it->client->OpenStreams() == 0 &&
          now - it->lastVisited > kIdleClientAge) {
        retired.push_back(std::move(it->client));
        it = l.entries.erase(it);
        continue;
      }
      ++it;
    }
    if (best) {
      for (auto& e : l.entries)
        if (e.client == best) e.lastVisited = now;
    }
  }
  // Closed after the lock is released, so other dials on this list don't wait for it. Make also
  // needs the mutex free.
  for (auto& c : retired) c->Close();
  if (!best) best = Make(l, key, ex, udp);
  return best;
}

// The lock is dropped before the co_await, since a coroutine may resume on another thread and a
// std::mutex must be unlocked by the thread that locked it. A failed dial stores nothing.
Task<Result<DialResult>> PoolClient::CachedDial(const DialerKey& key, const DialFunc& dial) {
  {
    std::lock_guard lock(dialMu_);
    if (auto it = dials_.find(key); it != dials_.end()) co_return it->second;
  }
  auto r = co_await dial();
  if (!r) co_return Unexpected(r.error());
  if (r->plainSocket) {
    // Marked before it is stored, so no other dial can find an endpoint that would still close
    // along with its first connection.
    r->endpoint->SetShared();
    std::lock_guard lock(dialMu_);
    dials_[key] = *r;
  }
  co_return std::move(*r);
}

// The captures live in the closure and not in the coroutine frame, so the closure must outlive any
// task it returned. If the pool is gone, the result is ErrClientClosed.
v5::ConnectionDialer PoolClient::ConnectionDialerFor(const DialerKey& key, DialFunc dial) {
  // Weak: a client's dialer must not keep the pool alive by itself.
  return [weak = weak_from_this(), key, dial = std::move(dial)]()
             -> Task<Result<std::shared_ptr<v5::ClientConnection>>> {
    auto self = weak.lock();
    if (!self) co_return Unexpected(common::ErrClientClosed());
    auto r = co_await self->CachedDial(key, dial);
    if (!r) co_return Unexpected(r.error());
    co_return co_await r->endpoint->Dial(r->server);
  };
}

Task<Result<constant::StreamPtr>> PoolClient::DialContext(const constant::Metadata& m,
                                                          DialerKey key, DialFunc dial) {
  auto self = shared_from_this();
  const auto ex = Home(key);
  auto cd = ConnectionDialerFor(key, std::move(dial));
  auto c = Choose(tcp_, key, ex, false);
  auto s = co_await c->DialContext(m, cd);
  // Only this error leads to a retry, and just one; whatever the fresh client answers is final.
  if (!s && s.error().Is(common::ErrTooManyOpenStreams())) {
    c = Make(tcp_, key, ex, false);
    s = co_await c->DialContext(m, cd);
  }
  if (!s) co_return Unexpected(s.error());
  // The wrapper holds self, so the pool and its endpoints outlast the stream.
  co_return net::NewRefConn(std::move(*s), self);
}

Task<Result<constant::PacketConnPtr>> PoolClient::ListenPacket(const constant::Metadata& m, DialerKey key,
                                                               DialFunc dial) {
  (void)m;
  auto self = shared_from_this();
  const auto ex = Home(key);
  auto cd = ConnectionDialerFor(key, std::move(dial));
  // Works like DialContext but on the UDP list, so a client never serves both kinds.
  auto c = Choose(udp_, key, ex, true);
  auto pc = co_await c->ListenPacket(cd);
  if (!pc && pc.error().Is(common::ErrTooManyOpenStreams())) {
    c = Make(udp_, key, ex, true);
    pc = co_await c->ListenPacket(cd);
  }
  if (!pc) co_return Unexpected(pc.error());
  co_return net::NewRefPacketConn(std::move(*pc), self);
}

}  // namespace veyra::transport::tuic
