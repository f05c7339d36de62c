/*
 * Turns the settings pages' input into values and new records without touching any stored state.
 * The checks take the typed text and return either the value or an error message; the number
 * checks share readWholeNumber and add their range to it. The writes take a record by const
 * reference and return a changed copy, so storing the result is left to the caller. For switch
 * rows, switchState and withSwitch are a pair: reading a row after writing it gives back the same
 * on or off.
 */
#include "app/screens/settings/general_writes.h"

#include <algorithm>
#include <charconv>

#include "app/model/record.h"

namespace veyra::app::screens {

using model::copyWith;

Result<std::int64_t> readWholeNumber(std::string_view text) {
  // One sign at most; from_chars takes '-' itself but not '+'.
  const std::string_view number = text.starts_with('+') ? text.substr(1) : text;
  // Drops either sign, while number above drops only '+'. For "-3" the digits are "3" and the
  // parsed text is "-3". For "+-1" the digits are "-1", which the digit test refuses although
  // from_chars would accept the "-1" left in number.
  const std::string_view digits =
      text.starts_with('+') || text.starts_with('-') ? text.substr(1) : text;
  std::int64_t value = 0;
  const char* end = number.data() + number.size();
  const bool onlyDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  const auto read = std::from_chars(number.data(), end, value);
  // The digit test alone is not enough: 99999999999999999999 is all digits but exceeds 64 bits,
  // which from_chars reports in ec.
  if (!onlyDigits || read.ec != std::errc() || read.ptr != end)
    return Unexpected("not a whole number: " + std::string(text));
  return value;
}

Result<std::int64_t> checkKeepAliveInterval(std::string_view text) {
  auto n = readWholeNumber(text);
  // Text that is no number keeps the reader's message; the message below is for numbers out of
  // range.
  if (!n) return n;
  if (*n < 1) return Unexpected("Invalid keepAliveInterval");
  return n;
}

Result<std::int64_t> checkProxyPort(std::string_view text) {
  auto n = readWholeNumber(text);
  if (!n) return n;
  // Both ends are allowed: 1024 and 49151 pass, 1023 and 49152 fail.
  if (*n < 1024 || *n > 49151) return Unexpected("Invalid port");
  return n;
}

Result<std::string> checkTestUrl(std::string_view text) {
  for (std::string_view scheme : {"http://", "https://", "ftp://"})
    if (text.starts_with(scheme)) return std::string(text);
  return Unexpected("Invalid url");
}

bool switchState(const model::VorneConfig& c, GeneralSwitch row) {
  switch (row) {
    case GeneralSwitch::ipv6: return c.ipv6;
    case GeneralSwitch::allowLan: return c.allowLan;
    case GeneralSwitch::unifiedDelay: return c.unifiedDelay;
    // One value counts as on and anything else reads as off; the same holds for the loader and the
    // controller below.
    case GeneralSwitch::findProcessMode: return c.findProcessMode == model::FindProcessMode::always;
    case GeneralSwitch::tcpConcurrent: return c.tcpConcurrent;
    case GeneralSwitch::geodataLoader:
      return c.geodataLoader == model::GeodataLoader::memconservative;
    case GeneralSwitch::externalController:
      return c.externalController == model::ExternalControllerStatus::open;
  }
  // Reached only with a value outside the enum, since each row returns above.
  return false;
}

model::VorneConfig withSwitch(const model::VorneConfig& c, GeneralSwitch row, bool on) {
  // The lambda edits the copy that is returned, so c keeps its values and can be compared with the
  // result.
  return copyWith(c, [&](model::VorneConfig& v) {
    switch (row) {
      case GeneralSwitch::ipv6: v.ipv6 = on; break;
      case GeneralSwitch::allowLan: v.allowLan = on; break;
      case GeneralSwitch::unifiedDelay: v.unifiedDelay = on; break;
      case GeneralSwitch::findProcessMode:
        v.findProcessMode = on ? model::FindProcessMode::always : model::FindProcessMode::off;
        break;
      case GeneralSwitch::tcpConcurrent: v.tcpConcurrent = on; break;
      case GeneralSwitch::geodataLoader:
        v.geodataLoader = on ? model::GeodataLoader::memconservative : model::GeodataLoader::standard;
        break;
      case GeneralSwitch::externalController:
        v.externalController =
            on ? model::ExternalControllerStatus::open : model::ExternalControllerStatus::close;
        break;
    }
  });
}

model::VorneConfig withLogLevel(const model::VorneConfig& c, model::LogLevel level) {
  return copyWith(c, [&](model::VorneConfig& v) { v.logLevel = level; });
}
// An empty optional clears the user agent. It is taken by value so that it can be moved into the
// copy.
model::VorneConfig withGlobalUa(const model::VorneConfig& c, std::optional<std::string> ua) {
  return copyWith(c, [&](model::VorneConfig& v) { v.globalUa = std::move(ua); });
}
// Stores the number as given; the lower limit of 1 is kept by checkKeepAliveInterval, not here.
model::VorneConfig withKeepAliveInterval(const model::VorneConfig& c, std::int64_t seconds) {
  return copyWith(c, [&](model::VorneConfig& v) { v.keepAliveInterval = seconds; });
}
// The port range is likewise not tested here but in checkProxyPort.
model::VorneConfig withMixedPort(const model::VorneConfig& c, std::int64_t port) {
  return copyWith(c, [&](model::VorneConfig& v) { v.mixedPort = port; });
}
model::AppSettingProps withTestUrl(const model::AppSettingProps& s, std::string url) {
  return copyWith(s, [&](model::AppSettingProps& v) { v.testUrl = std::move(url); });
}

namespace {
using AppFlag = bool model::AppSettingProps::*;
// Gives the member that a row stands for. Reading and writing both go through this one mapping, so
// they cannot disagree on the field; a new row needs its case here.
AppFlag AppField(AppSwitch row) {
  switch (row) {
    case AppSwitch::minimizeOnExit: return &model::AppSettingProps::minimizeOnExit;
    case AppSwitch::autoLaunch: return &model::AppSettingProps::autoLaunch;
    case AppSwitch::silentLaunch: return &model::AppSettingProps::silentLaunch;
    case AppSwitch::autoRun: return &model::AppSettingProps::autoRun;
    case AppSwitch::openLogs: return &model::AppSettingProps::openLogs;
    case AppSwitch::closeConnections: return &model::AppSettingProps::closeConnections;
    case AppSwitch::onlyStatisticsProxy: return &model::AppSettingProps::onlyStatisticsProxy;
    case AppSwitch::autoCheckUpdate: return &model::AppSettingProps::autoCheckUpdate;
  }
  // For a value outside the enum: the callers apply the pointer without a test, so it must point
  // to some member.
  return &model::AppSettingProps::autoCheckUpdate;
}
}  // namespace

bool switchState(const model::AppSettingProps& s, AppSwitch row) { return s.*AppField(row); }
model::AppSettingProps withSwitch(const model::AppSettingProps& s, AppSwitch row, bool on) {
  return copyWith(s, [&](model::AppSettingProps& v) { v.*AppField(row) = on; });
}

model::ThemeProps withThemeMode(const model::ThemeProps& t, model::ThemeMode mode) {
  return copyWith(t, [&](model::ThemeProps& v) { v.themeMode = mode; });
}
// With an empty optional, rootScheme takes the platform's colour, or kFallbackSeed when there is
// none.
model::ThemeProps withPrimaryColor(const model::ThemeProps& t, std::optional<std::int64_t> argb) {
  return copyWith(t, [&](model::ThemeProps& v) { v.primaryColor = argb; });
}
// Shows only in dark schemes, as rootScheme ignores the flag for light ones.
model::ThemeProps withPureBlack(const model::ThemeProps& t, bool on) {
  return copyWith(t, [&](model::ThemeProps& v) { v.pureBlack = on; });
}
// The locale is stored without comparing it with kLanguages; an empty optional clears it.
model::AppSettingProps withLocale(const model::AppSettingProps& s,
                                  std::optional<std::string> locale) {
  return copyWith(s, [&](model::AppSettingProps& v) { v.locale = std::move(locale); });
}

}  // namespace veyra::app::screens
