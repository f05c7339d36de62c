/*
 * Gathers a client's first handshake message from TLS records and splits it into fields. The scan
 * walks the records from the first byte on each call, so its caller passes everything read so far,
 * not just the new bytes. The parser then takes ownership of the joined message and walks it with
 * a Reader, leaving views into that buffer for the longer fields.
 */
#include "engine/common/tls13/hello.h"

namespace veyra::tls13 {

using tls13::ByteView;
using tls13::Reader;

ScannedHello ScanClientHello(ByteView in) {
  ScannedHello out;
  std::size_t off = 0;
  while (in.size() - off >= tls13::kRecordHeader) {
    auto h = in.subspan(off, tls13::kRecordHeader);
    std::size_t len = std::size_t{h[3]} << 8 | h[4];
    // An empty record is refused too, so each pass moves `off` on by at least 6 bytes.
    if (h[0] != tls13::kHandshake || h[1] != 3 || len == 0 || len > tls13::kMaxPlaintext) {
      out.status = HelloScan::kNotHello;
      return out;
    }
    if (in.size() - off - tls13::kRecordHeader < len) return out;
    auto frag = in.subspan(off + tls13::kRecordHeader, len);
    out.message.insert(out.message.end(), frag.begin(), frag.end());
    off += tls13::kRecordHeader + len;
    if (out.message.size() >= 4) {
      auto& m = out.message;
      // Body length plus the 4-byte header: 01 00 01 fc gives 4 + 508 = 512.
      std::size_t want = 4 + (std::size_t{m[1]} << 16 | std::size_t{m[2]} << 8 | m[3]);
      // Another handshake message after the hello in its flight is not a TLS 1.3 client.
      if (m[0] != tls13::kClientHello || want > kMaxHello || m.size() > want) {
        out.status = HelloScan::kNotHello;
        return out;
      }
      if (m.size() == want) {
        out.status = HelloScan::kComplete;
        // Record headers count here: a 512-byte hello split over two records gives 522.
        out.used = off;
        return out;
      }
    }
  }
  if (in.size() > kMaxHello + 1024) out.status = HelloScan::kNotHello;
  return out;
}

Result<ClientHello> ParseClientHello(tls13::Bytes msg) {
  ClientHello ch;
  // The message moves in first, so the views taken below point into the buffer `ch` owns.
  ch.raw = std::move(msg);
  auto bad = [] { return Unexpected(Error::New("tls: malformed client hello")); };
  Reader r(ch.raw);
  if (r.U8() != tls13::kClientHello) return bad();
  auto body = r.Prefixed(3);
  if (!r.ok || !r.Empty()) return bad();
  Reader b(body);
  ch.legacyVersion = b.U16();
  ch.random = b.Take(32);
  ch.sessionIDOffset = 4 + 2 + 32 + 1;
  ch.sessionID = b.Prefixed(1);
  auto suites = b.Prefixed(2);
  auto compression = b.Prefixed(1);
  // A failed read is sticky in the Reader, so one check here covers all the fields above.
  if (!b.ok || ch.sessionID.size() > 32 || suites.size() % 2 != 0 || compression.empty()) {
    return bad();
  }
  for (Reader s(suites); !s.Empty();) ch.cipherSuites.push_back(s.U16());
  ch.compressionMethods = compression;
  if (b.Empty()) return ch;  // no extensions
  Reader exts(b.Prefixed(2));
  if (!b.ok || !b.Empty()) return bad();
  while (!exts.Empty()) {
    auto type = exts.U16();
    auto whole = exts.Prefixed(2);
    if (!exts.ok) return bad();
    ch.extensions.emplace_back(type, whole);
    Reader e(whole);
    switch (type) {
      case 0: {  // server_name
        Reader list(e.Prefixed(2));
        while (list.ok && !list.Empty()) {
          auto kind = list.U8();
          auto name = list.Prefixed(2);
          // The first non-empty host name wins; later ones are read past but not kept.
          if (kind == 0 && ch.serverName.empty()) ch.serverName.assign(name.begin(), name.end());
        }
        if (!list.ok) return bad();
        break;
      }
      case 43: {  // supported_versions
        Reader list(e.Prefixed(1));
        if (list.Left() % 2 != 0) return bad();
        while (list.ok && !list.Empty()) ch.supportedVersions.push_back(list.U16());
        break;
      }
      case 51: {  // key_share
        Reader list(e.Prefixed(2));
        while (list.ok && !list.Empty()) {
          auto group = list.U16();
          auto key = list.Prefixed(2);
          ch.keyShares.emplace_back(group, key);
        }
        if (!list.ok) return bad();
        break;
      }
      default:
        break;
    }
    // A missing inner list leaves `list` empty but still ok, so that failure shows up here.
    if (!e.ok) return bad();
  }
  return ch;
}

}  // namespace veyra::tls13
