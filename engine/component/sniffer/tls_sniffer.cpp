/*
 * Extracts the host name from a TLS ClientHello by stepping over its length-prefixed fields.
 * SniffTLS checks the record header and passes on the first record's contents; ReadClientHello
 * parses the handshake message itself and can be called alone when there is no record layer. It
 * narrows a view of the input after checking each length against what is left, and copies bytes
 * only for the returned name.
 */
#include "engine/component/sniffer/tls_sniffer.h"

namespace veyra::component::sniffer {

namespace {

using Bytes = std::span<const std::uint8_t>;

Bytes AsBytes(std::span<const std::byte> b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

// Callers must have checked that at + 1 is in range.
std::size_t U16(Bytes b, std::size_t at) { return std::size_t{b[at]} << 8 | b[at + 1]; }

}  // namespace

Result<std::string> SniffTLS(std::span<const std::byte> data) {
  Bytes b = AsBytes(data);
  if (b.size() < 5) return Unexpected(ErrNoClue());
  if (b[0] != 0x16 || b[1] != 0x03) return Unexpected(ErrNotTLSHeader());
  std::size_t length = U16(b, 3);
  if (b.size() < 5 + length) return Unexpected(NewNeedAtLeastData(length + 5));
  return ReadClientHello(data.subspan(5, length));
}

Result<std::string> ReadClientHello(std::span<const std::byte> data) {
  Bytes d = AsBytes(data);
  if (d.size() < 42) return Unexpected(ErrNoClue());
  // Byte 38 follows the 4-byte message header, the 2-byte version and the 32-byte random.
  std::size_t sessionIdLen = d[38];
  if (sessionIdLen > 32 || d.size() < 39 + sessionIdLen) return Unexpected(ErrNoClue());

  Bytes rest = d.subspan(39 + sessionIdLen);
  if (rest.size() < 2) return Unexpected(ErrNoClue());
  std::size_t cipherSuitesLen = U16(rest, 0);
  if (cipherSuitesLen % 2 == 1 || rest.size() < 2 + cipherSuitesLen)
    return Unexpected(ErrNotClientHello());
  rest = rest.subspan(2 + cipherSuitesLen);

  if (rest.empty()) return Unexpected(ErrNoClue());
  std::size_t compressionLen = rest[0];
  if (rest.size() < 1 + compressionLen) return Unexpected(ErrNoClue());
  rest = rest.subspan(1 + compressionLen);

  if (rest.size() < 2) return Unexpected(ErrNotClientHello());
  std::size_t extensionsLen = U16(rest, 0);
  rest = rest.subspan(2);
  // The extensions must fill the message exactly, so a cut extension block and trailing bytes both
  // fail here.
  if (extensionsLen != rest.size()) return Unexpected(ErrNotClientHello());

  while (!rest.empty()) {
    if (rest.size() < 4) return Unexpected(ErrNotClientHello());
    std::size_t type = U16(rest, 0);
    std::size_t length = U16(rest, 2);
    rest = rest.subspan(4);
    if (rest.size() < length) return Unexpected(ErrNotClientHello());
    Bytes ext = rest.first(length);
    rest = rest.subspan(length);
    if (type != 0) continue;

    // server_name: a list of (type, length, name) entries.
    if (ext.size() < 2) return Unexpected(ErrNotClientHello());
    if (U16(ext, 0) != ext.size() - 2) return Unexpected(ErrNotClientHello());
    Bytes list = ext.subspan(2);
    while (!list.empty()) {
      if (list.size() < 3) return Unexpected(ErrNotClientHello());
      std::uint8_t nameType = list[0];
      std::size_t nameLen = U16(list, 1);
      list = list.subspan(3);
      if (list.size() < nameLen) return Unexpected(ErrNotClientHello());
      Bytes name = list.first(nameLen);
      list = list.subspan(nameLen);
      // If no entry has type 0, the list runs out and the outer loop goes on to the next
      // extension.
      if (nameType != 0) continue;
      if (!name.empty() && name.back() == '.') return Unexpected(ErrNotClientHello());
      return std::string(name.begin(), name.end());
    }
  }
  // Reached when the extensions run out without a host name, also when there are none.
  return Unexpected(ErrNotTLSHeader());
}

}  // namespace veyra::component::sniffer
