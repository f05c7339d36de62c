// Where a fake-IP pool keeps its mappings, in both directions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"

namespace veyra::component::fakeip {

class Store {
 public:
  virtual ~Store() = default;
  // Copies this store's mappings into `other` when both keep them in memory; else nothing.
  virtual void CloneTo(Store& other) = 0;
  // Removes the address and the host that pointed to it.
  virtual void DelByIP(const netip::Addr& ip) = 0;
  // Whether a host is stored for the address.
  virtual bool Exist(const netip::Addr& ip) = 0;
  // Drops every mapping; a failure leaves them.
  virtual Result<void> FlushFakeIP() = 0;
  virtual std::optional<netip::Addr> GetByHost(std::string_view host) = 0;
  virtual std::optional<std::string> GetByIP(const netip::Addr& ip) = 0;
  virtual void PutByHost(std::string_view host, const netip::Addr& ip) = 0;
  virtual void PutByIP(const netip::Addr& ip, std::string_view host) = 0;
};

}  // namespace veyra::component::fakeip
