// The carrier of one DNS query through the DNS server's handler chain; a context itself, whose
// cancellation, deadline and values are those of its parent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/utils/uuid.h"
#include "engine/context/context.h"

namespace veyra::context {

// How an answer was produced.
inline constexpr const char* kDNSTypeHost = "host";
inline constexpr const char* kDNSTypeFakeIP = "fakeip";
inline constexpr const char* kDNSTypeRaw = "raw";

class DNSContext {
 public:
  // `msg` is the query in wire form.
  DNSContext(Context parent, std::vector<std::uint8_t> msg);

  const utils::UUID& ID() const { return id_; }
  const std::vector<std::uint8_t>& Msg() const { return msg_; }
  void SetType(std::string tp) { tp_ = std::move(tp); }
  const std::string& Type() const { return tp_; }

  // As a context: all of it is the parent's.
  const Context& Ctx() const { return parent_; }
  bool Done() const { return parent_.Done(); }
  Error Err() const { return parent_.Err(); }
  std::optional<Clock::time_point> Deadline() const { return parent_.Deadline(); }
  const std::any* Value(const void* key) const { return parent_.Value(key); }

 private:
  Context parent_;
  utils::UUID id_;
  std::vector<std::uint8_t> msg_;
  std::string tp_;
};

DNSContext NewDNSContext(Context parent, std::vector<std::uint8_t> msg);

}  // namespace veyra::context
