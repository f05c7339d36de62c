// Fragment sequences into one reassembly state: records of [id][total][index][length][bytes]. A
// completed packet must be as long as its fragments, and the memory bound must hold.
#include <cstdlib>

#include "engine/transport/tuic/v5/packet_conn.h"

namespace v5 = veyra::transport::tuic::v5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto budget = std::make_shared<v5::FragBudget>(1 << 16);
  {
    v5::DeFragger d({}, budget);
    std::size_t off = 0;
    while (off + 4 <= size) {
      v5::Packet p;
      p.pktId = data[off] & 0x7f;
      p.fragTotal = data[off + 1] & 0x0f;
      p.fragId = data[off + 2] & 0x0f;
      const std::size_t n = std::min<std::size_t>(data[off + 3], size - off - 4);
      off += 4;
      p.data.assign(reinterpret_cast<const std::byte*>(data + off),
                    reinterpret_cast<const std::byte*>(data + off + n));
      p.size = std::uint16_t(n);
      off += n;
      const bool single = p.fragTotal < 2;
      auto whole = d.Feed(std::move(p));
      if (single && (!whole || whole->data.size() != n)) std::abort();
      if (whole && whole->size != whole->data.size()) std::abort();
      if (d.Bags() > v5::kMaxBagsPerAssociation || budget->used > budget->limit) std::abort();
    }
  }
  if (budget->used != 0) std::abort();
  return 0;
}
