/*
 * Turns sniffer kinds into display names and supplies the errors that the protocol sniffers share.
 * Each shared error is one object built on first use, so callers get the same instance every time
 * and can keep a pointer to it.
 */
#include "engine/component/sniffer/sniffer.h"

#include "engine/common/errors/gofmt.h"

namespace veyra::component::sniffer {

std::string_view String(Type t) {
  switch (t) {
    case Type::TLS:
      return "TLS";
    case Type::HTTP:
      return "HTTP";
    case Type::QUIC:
      return "QUIC";
  }
  return "Unknown";
}

#define VEYRA_SNIFFER_SENTINEL(name, text)   \
  const Error& name() {                      \
    static const Error e = Error::New(text); \
    return e;                                \
  }
VEYRA_SNIFFER_SENTINEL(ErrNoClue, "not enough information for making a decision")
VEYRA_SNIFFER_SENTINEL(ErrNotHTTPMethod, "not an HTTP method")
VEYRA_SNIFFER_SENTINEL(ErrHostIsIP, "host is ip")
VEYRA_SNIFFER_SENTINEL(ErrNotTLSHeader, "not TLS header")
VEYRA_SNIFFER_SENTINEL(ErrNotClientHello, "not client hello")
VEYRA_SNIFFER_SENTINEL(ErrNotQuic, "not QUIC")
VEYRA_SNIFFER_SENTINEL(ErrNotQuicInitial, "not QUIC initial packet")
#undef VEYRA_SNIFFER_SENTINEL

Error NewNeedAtLeastData(std::size_t length) {
  // For length 517 the text ends in 517, the payload carries the same number for code to read, and
  // ErrNoClue is listed so that Is matches it.
  return Error::WithPayload(Sprintf("%v, need at least length: %d", ErrNoClue(), length),
                            NeedAtLeastData{length}, {ErrNoClue()});
}

}  // namespace veyra::component::sniffer
