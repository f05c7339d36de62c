// The panel's records: the bootstrap configuration with its custom domain and switches, the
// guest configuration and the user. Readers are strict: a value of another kind than listed
// fails the whole read with an error that names the key.
#pragma once

#include <QUrl>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/account/json_fields.h"

namespace veyra::app::account {

inline constexpr std::string_view kDefaultApiPath = "api/v1";

struct CustomDomainInfo {
  bool status = false;
  std::string ipDomain;
  std::string domain;  // a URI; its host is the "host" header of rewritten requests
  bool notSafe = false;
  bool operator==(const CustomDomainInfo&) const = default;
};

// A switch hides its screen entry only when it is false.
struct PanelUiSwitches {
  std::optional<bool> goWebsite;
  std::optional<bool> goGiftCard;
  std::optional<bool> goCrisp;
  bool operator==(const PanelUiSwitches&) const = default;
};

// Texts hold the decoded document's bytes one per character (see utf8FromByteChars).
struct PanelBootstrapConfig {
  std::vector<QUrl> domains;
  std::optional<std::map<std::string, std::string>> version;
  std::optional<std::string> download;
  std::optional<std::string> notes;
  std::string crispId;
  std::optional<std::string> apiPath;
  std::optional<CustomDomainInfo> custDomain;
  std::optional<PanelUiSwitches> uiControl;
  std::optional<QUrl> selectedDomain;

  // "api_path", or "api/v1" without one.
  std::string effectiveApiPath() const;
  bool operator==(const PanelBootstrapConfig&) const = default;
};

struct PanelGuestConfig {
  std::vector<std::string> emailWhitelistSuffix;
  std::optional<std::string> tosUrl;
  std::int64_t isEmailVerify = 0;
  std::int64_t isInviteForce = 0;
  std::int64_t isRecaptcha = 0;
  std::string recaptchaSiteKey;
  std::string appDescription;
  std::string appUrl;
  std::optional<std::string> logo;
  bool operator==(const PanelGuestConfig&) const = default;
};

struct PanelUser {
  std::string email;
  std::int64_t transferEnable = 0;
  std::optional<std::int64_t> lastLoginAt;  // seconds
  std::optional<std::int64_t> createdAt;    // seconds
  bool banned = false;
  bool remindExpire = false;
  bool remindTraffic = false;
  std::optional<std::int64_t> expiredAt;
  std::optional<std::int64_t> balance;
  std::optional<std::int64_t> commissionBalance;
  std::optional<std::int64_t> planId;
  std::optional<double> discount;
  std::optional<double> commissionRate;
  std::optional<std::string> telegramId;
  std::string uuid;
  std::optional<std::string> avatarUrl;
  std::int64_t u = 0;
  std::int64_t d = 0;
  std::optional<std::string> token;
  std::optional<std::string> subscribeUrl;
  std::optional<std::int64_t> resetDay;
  bool operator==(const PanelUser&) const = default;
};

// "show" and "renew" read true as 1 and false as 0; prices are lenient numbers.
struct PanelPlan {
  std::int64_t id = 0;
  std::int64_t groupId = 0;
  std::int64_t transferEnable = 0;
  std::string name;
  std::int64_t show = 0;
  std::optional<std::int64_t> sort;
  std::int64_t renew = 0;
  std::optional<std::string> content;
  std::optional<std::int64_t> monthPrice, quarterPrice, halfYearPrice, yearPrice, twoYearPrice,
      threeYearPrice, onetimePrice, resetPrice;
  std::optional<std::int64_t> resetTrafficMethod;
  std::optional<std::int64_t> deviceLimit;
  std::optional<std::int64_t> speedLimit;
  std::optional<std::int64_t> capacityLimit;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const PanelPlan&) const = default;
};

Result<PanelPlan> readPanelPlan(const Json& value);
Json writePanelPlan(const PanelPlan& plan);
Result<PanelBootstrapConfig> readPanelBootstrapConfig(const Json& value);
Result<PanelGuestConfig> readPanelGuestConfig(const Json& value);
Result<PanelUser> readPanelUser(const Json& value);
// The 21 keys; the login and registration times in milliseconds.
Json writePanelUser(const PanelUser& user);
Json writePanelBootstrapConfig(const PanelBootstrapConfig& config);
Json writePanelGuestConfig(const PanelGuestConfig& config);

// A text whose characters each stand for one byte, turned back into UTF-8 text (malformed
// sequences replaced); for the bootstrap document's texts where they are shown.
std::string utf8FromByteChars(std::string_view text);
// The same, strict: a character above 0xFF or bytes that are not UTF-8 fail.
Result<std::string> utf8FromByteCharsStrict(std::string_view text);
// Each byte widened to one character, as UTF-8.
std::string byteCharsFromBytes(std::string_view bytes);

}  // namespace veyra::app::account
