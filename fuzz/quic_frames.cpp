// Decrypted packet payloads: frames are parsed until the end or the first error; each parsed
// frame must encode to FrameSize bytes that parse back to a frame encoding the same way.
#include <cstdlib>
#include <cstring>

#include "engine/common/quic/frame.h"

using namespace veyra::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r(ByteView(data, size));
  while (!r.Empty()) {
    auto f = ParseFrame(r);
    if (!f) break;
    Bytes out;
    AppendFrame(out, *f);
    if (out.size() != FrameSize(*f)) std::abort();
    Reader again(out);
    auto g = ParseFrame(again);
    if (!g || !again.Empty() || g->index() != f->index()) std::abort();
    Bytes twice;
    AppendFrame(twice, *g);
    if (twice != out) std::abort();
  }
  return 0;
}
