#include "engine/tunnel/statistic/tracker.h"

#include <boost/asio/dispatch.hpp>

#include "engine/common/netip/netip.h"

namespace veyra::tunnel::statistic {

namespace {

std::shared_ptr<TrackerInfo> MakeInfo(constant::MetadataPtr m, const constant::Chain& chain,
                                      const constant::Rule* rule, std::int64_t up,
                                      std::int64_t down) {
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = utils::NewUUIDV4();
  info->Start = std::chrono::system_clock::now();
  info->Metadata = std::move(m);
  info->Chain = chain;
  info->UploadTotal.store(up);
  info->DownloadTotal.store(down);
  if (rule) {
    info->Rule = std::string(constant::ToString(rule->RuleType()));
    info->RulePayload = rule->Payload();
  }
  return info;
}

}  // namespace

TCPTracker::TCPTracker(constant::ConnPtr conn, Manager& m, bool pushToManager)
    : conn_(std::move(conn)), manager_(m), pushToManager_(pushToManager) {}

bool TCPTracker::Direct() const {
  const auto& c = conn_->Chains();
  return !c.empty() && c.front() == "DIRECT";
}

void TCPTracker::CountUpload(std::int64_t n) {
  info_->UploadTotal.fetch_add(n, std::memory_order_relaxed);
  if (pushToManager_) manager_.CountUpload(n, Direct());
}

void TCPTracker::CountDownload(std::int64_t n) {
  info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
  if (pushToManager_) manager_.CountDownload(n, Direct());
}

constant::Task<Result<std::size_t>> TCPTracker::Read(std::span<std::byte> buf) {
  auto r = co_await conn_->Read(buf);
  if (r) CountDownload(static_cast<std::int64_t>(*r));
  co_return r;
}

constant::Task<Result<std::size_t>> TCPTracker::Write(std::span<const std::byte> data) {
  auto r = co_await conn_->Write(data);
  if (r) CountUpload(static_cast<std::int64_t>(*r));
  co_return r;
}

void TCPTracker::Close() {
  manager_.Leave(*this);
  // The wrapped layers are not all safe across threads: close on the connection's executor.
  boost::asio::dispatch(conn_->GetExecutor(), [self = shared_from_this()] { self->conn_->Close(); });
}

std::shared_ptr<TCPTracker> NewTCPTracker(constant::ConnPtr conn, Manager& m,
                                          constant::MetadataPtr metadata,
                                          const constant::Rule* rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager) {
  std::string remote;
  if (auto ep = constant::EndpointOf(conn->RemoteAddr()); ep && ep->addr().IsValid())
    remote = ep->addr().String();
  else
    remote = conn->RemoteDestination();
  if (metadata) metadata->RemoteDst = remote;
  auto t = std::make_shared<TCPTracker>(std::move(conn), m, pushToManager);
  t->info_ = MakeInfo(std::move(metadata), t->conn_->Chains(), rule, uploadTotal, downloadTotal);
  t->id_ = t->info_->UUID.String();
  if (pushToManager) {
    if (uploadTotal > 0) m.CountUpload(uploadTotal, t->Direct());
    if (downloadTotal > 0) m.CountDownload(downloadTotal, t->Direct());
  }
  m.Join(t);
  return t;
}

UDPTracker::UDPTracker(constant::PacketConnPtr conn, Manager& m, bool pushToManager)
    : conn_(std::move(conn)), manager_(m), pushToManager_(pushToManager) {}

bool UDPTracker::Direct() const {
  const auto& c = conn_->Chains();
  return !c.empty() && c.front() == "DIRECT";
}

void UDPTracker::CountUpload(std::int64_t n) {
  info_->UploadTotal.fetch_add(n, std::memory_order_relaxed);
  if (pushToManager_) manager_.CountUpload(n, Direct());
}

void UDPTracker::CountDownload(std::int64_t n) {
  info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
  if (pushToManager_) manager_.CountDownload(n, Direct());
}

constant::Task<Result<std::pair<std::size_t, constant::Addr>>> UDPTracker::ReadFrom(
    std::span<std::byte> buf) {
  auto r = co_await conn_->ReadFrom(buf);
  if (r) CountDownload(static_cast<std::int64_t>(r->first));
  co_return r;
}

constant::Task<Result<constant::WaitReadResult>> UDPTracker::WaitReadFrom() {
  auto r = co_await conn_->WaitReadFrom();
  if (r) CountDownload(static_cast<std::int64_t>(r->data.size()));
  co_return r;
}

constant::Task<Result<std::size_t>> UDPTracker::WriteTo(std::span<const std::byte> data,
                                                        const constant::Addr& to) {
  auto r = co_await conn_->WriteTo(data, to);
  if (r) CountUpload(static_cast<std::int64_t>(*r));
  co_return r;
}

void UDPTracker::Close() {
  manager_.Leave(*this);
  boost::asio::dispatch(conn_->GetExecutor(), [self = shared_from_this()] { self->conn_->Close(); });
}

std::shared_ptr<UDPTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager& m,
                                          constant::MetadataPtr metadata,
                                          const constant::Rule* rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager) {
  if (metadata) metadata->RemoteDst = conn->RemoteDestination();
  auto t = std::make_shared<UDPTracker>(std::move(conn), m, pushToManager);
  t->info_ = MakeInfo(std::move(metadata), t->conn_->Chains(), rule, uploadTotal, downloadTotal);
  t->id_ = t->info_->UUID.String();
  if (pushToManager) {
    if (uploadTotal > 0) m.CountUpload(uploadTotal, t->Direct());
    if (downloadTotal > 0) m.CountDownload(downloadTotal, t->Direct());
  }
  m.Join(t);
  return t;
}

}  // namespace veyra::tunnel::statistic
