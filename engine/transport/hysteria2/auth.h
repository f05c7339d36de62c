// The HTTP/3 login of a Hysteria2 connection: the request the client sends, the server's test of
// it, the answer and the client's reading of that, plus the choice of congestion control both
// ends make from the rates exchanged. Headers are (name, value) pairs; names are compared
// without regard to case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/errors/error.h"

namespace veyra::transport::hysteria2 {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr int kStatusAuthOK = 233;
inline constexpr std::string_view kAuthMethod = "POST", kAuthPath = "/auth",
                                  kAuthAuthority = "hysteria";
inline constexpr std::string_view kHeaderAuth = "hysteria-auth", kHeaderCCRX = "hysteria-cc-rx",
                                  kHeaderUDP = "hysteria-udp", kHeaderPadding = "hysteria-padding";
// Padding of the login's header values, in alphanumerics.
inline constexpr std::size_t kMinAuthPadding = 256, kMaxAuthPadding = 2048;

// The value of `name` in `h`, first match, case ignored.
std::optional<std::string_view> HeaderValue(const Headers& h, std::string_view name);
// `n` random letters and digits (a random length in the login's range when absent).
std::string RandomPadding(std::optional<std::size_t> n = {});

// The client's login: pseudo-headers first (":method", ":scheme", ":authority", ":path"), then
// the credential, the receive rate in bytes per second (0: unknown) and padding.
Headers AuthRequestHeaders(std::string_view auth, std::uint64_t rx);

struct AuthRequest {
  std::string Auth;
  std::uint64_t Rx = 0;  // 0 when absent or not a number
};
// The login in a request, if it is one: POST to authority "hysteria", path "/auth", with the
// credential header. Anything else is a request for the masquerade.
std::optional<AuthRequest> ParseAuthRequest(std::string_view method, std::string_view authority,
                                            std::string_view path, const Headers& h);

struct AuthResponse {
  bool UDPEnabled = false;
  bool RxAuto = false;   // "auto": the client picks its own congestion control
  std::uint64_t Rx = 0;  // the server's receive rate; 0 unlimited
};
// The answer to a login that passed (":status" 233 first).
Headers AuthResponseHeaders(const AuthResponse& r);
// The client's reading of the answer; a status other than 233 fails with "authentication
// failed, status code: %d".
Result<AuthResponse> ParseAuthResponse(int status, const Headers& h);

// What one direction of a connection runs: BBR (with the configured window) or Brutal at a
// fixed rate in bytes per second.
struct CongestionChoice {
  bool Brutal = false;
  std::uint64_t Rate = 0;
  bool operator==(const CongestionChoice&) const = default;
};
// Server to client: BBR when ignoring client rates or the client named none, else Brutal at the
// client's rate, capped by the server's `up` when that is set.
CongestionChoice ServerSendChoice(std::uint64_t clientRx, std::uint64_t up, bool ignoreClient);
// The rate a server answers with: "auto" when it ignores client rates, else its `down`.
AuthResponse ServerAnswer(bool udpEnabled, std::uint64_t down, bool ignoreClient);
// Client to server: BBR for "auto" or when no rate results, else Brutal at min(up, answer),
// or at `up` when the answer is 0 (no server limit).
CongestionChoice ClientSendChoice(const AuthResponse& answer, std::uint64_t up);

}  // namespace veyra::transport::hysteria2
