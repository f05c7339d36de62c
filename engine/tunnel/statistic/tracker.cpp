/*
 * Wraps outbound stream and packet connections so that the bytes passing through are counted per
 * connection and, when enabled, in the manager. The two factory functions set the order: note the
 * remote destination in the metadata, construct the tracker, run Init, then Join, so the hook and
 * the table only meet a complete tracker. From then on each transfer is awaited on the wrapped
 * connection first, and the size it reports is added afterwards. Close removes the tracker from
 * the table before the connection is closed.
 */
#include "engine/tunnel/statistic/tracker.h"

#include <boost/asio/dispatch.hpp>

#include "engine/common/netip/netip.h"

namespace veyra::tunnel::statistic {

namespace {
// Looks at the first entry only; an empty chain counts as proxy traffic.
bool Direct(const constant::Chain& c) { return !c.empty() && c.front() == "DIRECT"; }
}  // namespace

// Has to run before anything else touches the tracker, because info_ is null until here. The chain
// is copied, so a later AppendToChains on the connection does not show in the description.
void Counters::Init(constant::MetadataPtr metadata, const constant::Chain& chain,
                    const constant::Rule* rule, std::int64_t up, std::int64_t down) {
  info_ = std::make_shared<TrackerInfo>();
  info_->UUID = utils::NewUUIDV4();
  info_->Start = std::chrono::system_clock::now();
  info_->Metadata = std::move(metadata);
  info_->Chain = chain;
  info_->UploadTotal.store(up);
  info_->DownloadTotal.store(down);
  // The rule's text is taken over here and no pointer to the rule is kept; a null rule leaves both
  // strings empty.
  if (rule) {
    info_->Rule = std::string(constant::ToString(rule->RuleType()));
    info_->RulePayload = rule->Payload();
  }
  id_ = info_->UUID.String();
  // The tracker's totals were stored above, so the initial bytes go straight to the manager;
  // CountUp would add them to the tracker twice.
  if (pushToManager_) {
    if (up > 0) manager_.CountUpload(up, Direct(chain));
    if (down > 0) manager_.CountDownload(down, Direct(chain));
  }
}

// The connection's own total grows in any case; pushToManager_ governs only the manager's share.
void Counters::CountUp(std::int64_t n, const constant::Chain& chain) {
  info_->UploadTotal.fetch_add(n, std::memory_order_relaxed);
  if (pushToManager_) manager_.CountUpload(n, Direct(chain));
}

void Counters::CountDown(std::int64_t n, const constant::Chain& chain) {
  info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
  if (pushToManager_) manager_.CountDownload(n, Direct(chain));
}

TCPTracker::TCPTracker(constant::ConnPtr conn, Manager& m, bool pushToManager)
    : Counters(m, pushToManager), conn_(std::move(conn)) {}

constant::Task<Result<std::size_t>> TCPTracker::Read(std::span<std::byte> buf) {
  auto r = co_await conn_->Read(buf);
  // A failed read adds nothing.
  if (r) CountDown(static_cast<std::int64_t>(*r), Chains());
  co_return r;
}

constant::Task<Result<std::size_t>> TCPTracker::Write(std::span<const std::byte> data) {
  auto r = co_await conn_->Write(data);
  if (r) CountUp(static_cast<std::int64_t>(*r), Chains());
  co_return r;
}

void TCPTracker::Close() {
  // Leaving first means Get no longer finds the tracker, even if the close below is queued for
  // later.
  manager_.Leave(*this);
  // The wrapped layers are not all safe across threads: close on the connection's executor.
  boost::asio::dispatch(conn_->GetExecutor(), [self = shared_from_this()] { self->conn_->Close(); });
}

std::shared_ptr<TCPTracker> NewTCPTracker(constant::ConnPtr conn, Manager& m,
                                          constant::MetadataPtr metadata,
                                          const constant::Rule* rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager) {
  std::string remote;
  // A valid IP from the socket wins and is stored without its port; otherwise the connection's own
  // description is used. This has to happen before conn is moved into the tracker.
  if (auto ep = constant::EndpointOf(conn->RemoteAddr()); ep && ep->addr().IsValid())
    remote = ep->addr().String();
  else
    remote = conn->RemoteDestination();
  if (metadata) metadata->RemoteDst = remote;
  auto t = std::make_shared<TCPTracker>(std::move(conn), m, pushToManager);
  // The chain is asked of the tracker because conn has been moved from by now.
  t->Init(std::move(metadata), t->Chains(), rule, uploadTotal, downloadTotal);
  m.Join(t);
  return t;
}

UDPTracker::UDPTracker(constant::PacketConnPtr conn, Manager& m, bool pushToManager)
    : Counters(m, pushToManager), conn_(std::move(conn)) {}

constant::Task<Result<std::pair<std::size_t, constant::Addr>>> UDPTracker::ReadFrom(
    std::span<std::byte> buf) {
  auto r = co_await conn_->ReadFrom(buf);
  if (r) CountDown(static_cast<std::int64_t>(r->first), Chains());
  co_return r;
}

constant::Task<Result<constant::WaitReadResult>> UDPTracker::WaitReadFrom() {
  auto r = co_await conn_->WaitReadFrom();
  if (r) CountDown(static_cast<std::int64_t>(r->data.size()), Chains());
  co_return r;
}

constant::Task<Result<std::size_t>> UDPTracker::WriteTo(std::span<const std::byte> data,
                                                        const constant::Addr& to) {
  auto r = co_await conn_->WriteTo(data, to);
  if (r) CountUp(static_cast<std::int64_t>(*r), Chains());
  co_return r;
}

constant::Task<net::BatchSent> UDPTracker::WriteBatch(std::span<const net::OutDatagram> batch) {
  auto r = co_await net::WriteBatch(*conn_, batch);
  // The result is a tally rather than a Result, so whatever it reports as sent is counted.
  if (r.bytes > 0) CountUp(static_cast<std::int64_t>(r.bytes), Chains());
  co_return r;
}

void UDPTracker::Close() {
  manager_.Leave(*this);
  // The captured self keeps the tracker, and with it conn_, alive until the handler has run.
  boost::asio::dispatch(conn_->GetExecutor(), [self = shared_from_this()] { self->conn_->Close(); });
}

std::shared_ptr<UDPTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager& m,
                                          constant::MetadataPtr metadata,
                                          const constant::Rule* rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager) {
  // Unlike the TCP case, the remote address is not consulted first.
  if (metadata) metadata->RemoteDst = conn->RemoteDestination();
  auto t = std::make_shared<UDPTracker>(std::move(conn), m, pushToManager);
  t->Init(std::move(metadata), t->Chains(), rule, uploadTotal, downloadTotal);
  m.Join(t);
  return t;
}

}  // namespace veyra::tunnel::statistic
