/*
 * Builds the carrier of one DNS query by moving in the parent context and query bytes and drawing
 * a fresh id.
 */
#include "engine/context/dns_context.h"

namespace veyra::context {

DNSContext::DNSContext(Context parent, std::vector<std::uint8_t> msg)
    : parent_(std::move(parent)), id_(utils::NewUUIDV4()), msg_(std::move(msg)) {}

DNSContext NewDNSContext(Context parent, std::vector<std::uint8_t> msg) {
  return DNSContext(std::move(parent), std::move(msg));
}

}  // namespace veyra::context
