// The settings pages' pure parts: the checks of the general page's input rows, and each row's
// write, a copy of its record with only the row's field replaced.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/app_settings.h"
#include "app/model/vorne_config.h"
#include "engine/common/errors/error.h"

namespace veyra::app::screens {

// An optional '-' or '+' and decimal digits, nothing else, within 64 bits; otherwise fails with
// "not a whole number: <text>".
Result<std::int64_t> readWholeNumber(std::string_view text);
// At least 1, else "Invalid keepAliveInterval".
Result<std::int64_t> checkKeepAliveInterval(std::string_view text);
// 1024 to 49151, else "Invalid port".
Result<std::int64_t> checkProxyPort(std::string_view text);
// Starts with "http://", "https://" or "ftp://" (case-sensitive), else "Invalid url"; the text
// itself is the value.
Result<std::string> checkTestUrl(std::string_view text);

inline constexpr std::string_view kKeepAliveReset = "30";
inline constexpr std::string_view kProxyPortReset = "7890";
// The UA row's presets after Default.
inline constexpr std::array<std::string_view, 2> kUaPresets = {"Ferrowave/v1.8.0",
                                                               "Tessaloop/0.21.4"};

// The general page's switch rows, in page order.
enum class GeneralSwitch {
  ipv6,
  allowLan,
  unifiedDelay,
  findProcessMode,
  tcpConcurrent,
  geodataLoader,
  externalController
};
bool switchState(const model::VorneConfig& c, GeneralSwitch row);
// On/off mapped to the field's value: find process always/off, geo loader
// memconservative/standard, external controller open/close.
model::VorneConfig withSwitch(const model::VorneConfig& c, GeneralSwitch row, bool on);

model::VorneConfig withLogLevel(const model::VorneConfig& c, model::LogLevel level);
model::VorneConfig withGlobalUa(const model::VorneConfig& c, std::optional<std::string> ua);
model::VorneConfig withKeepAliveInterval(const model::VorneConfig& c, std::int64_t seconds);
model::VorneConfig withMixedPort(const model::VorneConfig& c, std::int64_t port);
model::AppSettingProps withTestUrl(const model::AppSettingProps& s, std::string url);

// The application page's switch rows, in page order.
enum class AppSwitch {
  minimizeOnExit,
  autoLaunch,
  silentLaunch,
  autoRun,
  openLogs,
  closeConnections,
  onlyStatisticsProxy,
  autoCheckUpdate
};
bool switchState(const model::AppSettingProps& s, AppSwitch row);
model::AppSettingProps withSwitch(const model::AppSettingProps& s, AppSwitch row, bool on);

model::ThemeProps withThemeMode(const model::ThemeProps& t, model::ThemeMode mode);
model::ThemeProps withPrimaryColor(const model::ThemeProps& t, std::optional<std::int64_t> argb);
model::ThemeProps withPureBlack(const model::ThemeProps& t, bool on);
model::AppSettingProps withLocale(const model::AppSettingProps& s,
                                  std::optional<std::string> locale);

// The theme page's colour tiles: none (the platform's colour), then six seeds.
inline constexpr std::array<std::optional<std::int64_t>, 7> kThemeColors = {
    std::nullopt, 0xFF1976D2, 0xFFFF4081, 0xFF03A9F4, 0xFF69F0AE, 0xFFFFFF00, 0xFF9C27B0};
// The Language row's choices after Default.
inline constexpr std::array<std::string_view, 4> kLanguages = {"en", "ja", "ru", "zh_CN"};

}  // namespace veyra::app::screens
