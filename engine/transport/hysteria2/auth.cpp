/*
 * Builds and reads the header lists of the login and turns the exchanged rates into a congestion
 * choice for each direction. The client sends AuthRequestHeaders, which the server takes apart
 * with ParseAuthRequest; ServerAnswer passed through AuthResponseHeaders goes back, and
 * ParseAuthResponse gives the client the struct that ClientSendChoice needs. The functions share
 * no state, so the only order is that of the data: login first, choice after. A rate that is
 * missing or unreadable becomes 0 on either side, which the choices take as "none named".
 */
#include "engine/transport/hysteria2/auth.h"

#include <algorithm>
#include <charconv>
#include <strings.h>

#include "engine/common/errors/gofmt.h"
#include "engine/common/utils/uuid.h"

namespace veyra::transport::hysteria2 {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The whole string has to be a decimal number, so parsing must end without error exactly at its
// end. "12x", "-1", an empty string and a value beyond 64 bits give 0, just like an absent header.
std::uint64_t ParseRate(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && p == s.data() + s.size() ? v : 0;
}

}  // namespace

std::optional<std::string_view> HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (EqualFold(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string RandomPadding(std::optional<std::size_t> n) {
  static constexpr char kAlnum[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::size_t len = 0;
  if (n) {
    len = *n;
  } else {
    std::uint32_t r;
    utils::FastRandom(reinterpret_cast<std::uint8_t*>(&r), sizeof r);
    // The + 1 makes the upper bound reachable: r % 1793 is 0 to 1792, so the length is 256 to
    // 2048.
    len = kMinAuthPadding + r % (kMaxAuthPadding - kMinAuthPadding + 1);
  }
  std::string s(len, '\0');
  std::vector<std::uint8_t> rnd(len);
  if (len > 0) utils::FastRandom(rnd.data(), len);
  // sizeof counts the literal's closing NUL, hence the - 1: the index stays within 0 to 61.
  for (std::size_t i = 0; i < len; ++i) s[i] = kAlnum[rnd[i] % (sizeof kAlnum - 1)];
  return s;
}

Headers AuthRequestHeaders(std::string_view auth, std::uint64_t rx) {
  return {{":method", std::string(kAuthMethod)},
          {":scheme", "https"},
          {":authority", std::string(kAuthAuthority)},
          {":path", std::string(kAuthPath)},
          {std::string(kHeaderAuth), std::string(auth)},
          {std::string(kHeaderCCRX), std::to_string(rx)},
          {std::string(kHeaderPadding), RandomPadding()}};
}

std::optional<AuthRequest> ParseAuthRequest(std::string_view method, std::string_view authority,
                                            std::string_view path, const Headers& h) {
  if (method != kAuthMethod || authority != kAuthAuthority || path != kAuthPath)
    return std::nullopt;
  auto auth = HeaderValue(h, kHeaderAuth);
  if (!auth) return std::nullopt;
  AuthRequest r;
  r.Auth = std::string(*auth);
  if (auto rx = HeaderValue(h, kHeaderCCRX)) r.Rx = ParseRate(*rx);
  return r;
}

Headers AuthResponseHeaders(const AuthResponse& r) {
  return {{":status", std::to_string(kStatusAuthOK)},
          {std::string(kHeaderUDP), r.UDPEnabled ? "true" : "false"},
          {std::string(kHeaderCCRX), r.RxAuto ? std::string("auto") : std::to_string(r.Rx)},
          {std::string(kHeaderPadding), RandomPadding()}};
}

Result<AuthResponse> ParseAuthResponse(int status, const Headers& h) {
  if (status != kStatusAuthOK)
    return Unexpected(Errorf("authentication failed, status code: %d", status));
  AuthResponse r;
  if (auto udp = HeaderValue(h, kHeaderUDP)) r.UDPEnabled = EqualFold(*udp, "true");
  if (auto rx = HeaderValue(h, kHeaderCCRX)) {
    if (EqualFold(*rx, "auto"))
      r.RxAuto = true;
    else
      r.Rx = ParseRate(*rx);
  }
  return r;
}

CongestionChoice ServerSendChoice(std::uint64_t clientRx, std::uint64_t up, bool ignoreClient) {
  if (ignoreClient || clientRx == 0) return {};
  return {true, up > 0 ? std::min(clientRx, up) : clientRx};
}

AuthResponse ServerAnswer(bool udpEnabled, std::uint64_t down, bool ignoreClient) {
  AuthResponse r;
  r.UDPEnabled = udpEnabled;
  r.RxAuto = ignoreClient;
  r.Rx = ignoreClient ? 0 : down;
  return r;
}

CongestionChoice ClientSendChoice(const AuthResponse& answer, std::uint64_t up) {
  if (answer.RxAuto) return {};
  // An answer of 0 is kept out of min, which would turn "no limit" into rate 0 and so into BBR.
  const std::uint64_t rate = answer.Rx == 0 ? up : std::min(up, answer.Rx);
  if (rate == 0) return {};
  return {true, rate};
}

}  // namespace veyra::transport::hysteria2
