// The TUIC v4 command, Response and address readers on arbitrary bytes; whatever reads must
// write back to the same bytes (every address type carries its port in this version).
#include <cstdlib>

#include "engine/transport/tuic/v4/protocol.h"

namespace v4 = veyra::transport::tuic::v4;

namespace {

// `remaining` is what the reader left unread, so the written bytes must equal the consumed prefix:
// 10 bytes in with 3 left means exactly the first 7. The length is compared first, which keeps
// std::equal within `in`.
void Same(const veyra::pool::Buffer& b, std::span<const std::byte> in, std::size_t remaining) {
  if (b.Len() != in.size() - remaining || !std::equal(b.Bytes().begin(), b.Bytes().end(), in.begin()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  {
    v4::Reader r(in);
    if (auto a = v4::ReadAddress(r)) {
      veyra::pool::Buffer b;
      a->WriteTo(b);
      Same(b, in, r.Remaining());
      if (a->BytesLen() != b.Len()) std::abort();
      (void)a->String();
      if (a->SocksAddr().size() != 3 + a->addr.size()) std::abort();
    }
  }
  {
    // A fresh reader over the whole input, so the address attempt above has used up nothing here.
    v4::Reader r(in);
    if (auto resp = v4::ReadResponse(r)) {
      veyra::pool::Buffer b;
      resp->WriteTo(b);
      Same(b, in, r.Remaining());
    }
  }
  v4::Reader r(in);
  auto h = v4::ReadCommandHead(r);
  if (!h) return 0;
  veyra::pool::Buffer b;
  switch (h->type) {
    case v4::kAuthenticate:
      if (auto c = v4::ReadAuthenticateWithHead(*h, r)) c->WriteTo(b);
      break;
    case v4::kConnect:
      if (auto c = v4::ReadConnectWithHead(*h, r)) c->WriteTo(b);
      break;
    case v4::kPacket:
      if (auto c = v4::ReadPacketWithHead(*h, r)) {
        // The payload must hold exactly as many bytes as the `len` field says, checked before the
        // packet is written back.
        if (c->data.size() != c->len) std::abort();
        c->WriteTo(b);
      }
      break;
    case v4::kDissociate:
      if (auto c = v4::ReadDissociateWithHead(*h, r)) c->WriteTo(b);
      break;
    default:
      return 0;
  }
  // An empty buffer means the body reader refused the input, so there is nothing to compare.
  // Otherwise the head read first counts as consumed too, and WriteTo has to reproduce it along
  // with the body.
  if (b.Len()) Same(b, in, r.Remaining());
  return 0;
}
