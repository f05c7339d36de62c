#include "app/screens/widgets/icons.h"

#include <QQmlEngine>
#include <algorithm>
#include <array>

namespace veyra::app::screens {
namespace {

// Sorted by code point. Roles in the comments: where the screens use each.
constexpr std::array kTable{
    IconEntry{0xE03A, "access_time", 0xE192},         // clock-mismatch notice
    IconEntry{0xE041, "account_balance_wallet", 0xE850},  // payment method: wallet
    IconEntry{0xE046, "adb", 0xE60E},                 // logs page
    IconEntry{0xE047, "add", 0xE145},                 // floating add button
    IconEntry{0xE04F, "add_circle", 0xE147},          // dashboard: add a card
    IconEntry{0xE092, "arrow_back", 0xE5C4},          // frame: back, leave search
    IconEntry{0xE097, "arrow_downward", 0xE5DB},      // download total
    IconEntry{0xE0A0, "arrow_upward", 0xE5D8},        // upload total
    IconEntry{0xE0A2, "article", 0xEF42},             // proxies page
    IconEntry{0xE0EE, "bolt", 0xEA0B},                // test one proxy's delay
    IconEntry{0xE116, "build", 0xE869},               // general settings
    IconEntry{0xE139, "cancel", 0xE5C9},              // a chip's delete control
    IconEntry{0xE14D, "content_copy", 0xE14D},        // external controller: copy the secret
    IconEntry{0xE156, "check", 0xE5CA},               // selected badge
    IconEntry{0xE15A, "check_circle", 0xE86C},        // nodes updated
    IconEntry{0xE15F, "chevron_right", 0xE5CC},       // payment method: open
    IconEntry{0xE16A, "close", 0xE5CD},               // sheets, search: close
    IconEntry{0xE17D, "color_lens", 0xE3B7},          // tile that follows the system colour
    IconEntry{0xE189, "construction", 0xEA3C},        // tools page
    IconEntry{0xE190, "content_copy", 0xE14D},        // copy a trade number
    IconEntry{0xE19F, "credit_card", 0xE870},         // payment method: card
    IconEntry{0xE1AB, "brightness_auto", 0xE1AB},     // theme mode: auto
    IconEntry{0xE1AE, "brightness_medium", 0xE1AE},   // theme mode block
    IconEntry{0xE1B3, "data_usage", 0xE1AF},          // traffic usage card
    IconEntry{0xE1B9, "delete", 0xE872},              // delete a list item
    IconEntry{0xE1CB, "devices", 0xE1B1},             // intranet IP card
    IconEntry{0xE1E5, "dns", 0xE875},                 // DNS settings
    IconEntry{0xE21A, "edit", 0xE3C9},                // edit, override settings
    IconEntry{0xE2D3, "logout", 0xE9BA},              // sign out
    IconEntry{0xE30B, "help", 0xE887},                // question dialog
    IconEntry{0xE33D, "info", 0xE88E},                // information button
    IconEntry{0xE366, "language", 0xE894},            // language, common sites
    IconEntry{0xE3AB, "location_on", 0xE0C8},         // IP lookup site
    IconEntry{0xE3B4, "preview", 0xF1C5},             // theme preview
    IconEntry{0xE3DB, "memory", 0xE322},              // memory card
    IconEntry{0xE3DC, "menu", 0xE5D2},                // navigation labels toggle
    IconEntry{0xE424, "network_check", 0xE640},       // network, no address yet
    IconEntry{0xE481, "payment", 0xE8A1},             // order payment info
    IconEntry{0xE491, "person", 0xE7FD},              // user panel page
    IconEntry{0xE4F0, "web", 0xE051},                 // site without an image
    IconEntry{0xE4F5, "qr_code", 0xEF6B},             // payment method: code
    IconEntry{0xE514, "refresh", 0xE5D5},             // update nodes
    IconEntry{0xE518, "light_mode", 0xE518},          // theme mode: light
    IconEntry{0xE51C, "dark_mode", 0xE51C},           // theme mode: dark
    IconEntry{0xE523, "restore", 0xE8B3},             // reset
    IconEntry{0xE550, "save", 0xE161},                // save
    IconEntry{0xE567, "search", 0xE8B6},              // frame: enter search
    IconEntry{0xE57F, "settings", 0xE8B8},            // application settings
    IconEntry{0xE5A1, "settings_ethernet", 0xE8BE},   // system proxy card
    IconEntry{0xE5D2, "sort", 0xE164},                // default order
    IconEntry{0xE5D3, "sort_by_alpha", 0xE053},       // order by name
    IconEntry{0xE5DA, "dashboard", 0xE871},           // dashboard page
    IconEntry{0xE5E0, "speed", 0xE9E4},               // speed test site
    IconEntry{0xE5F7, "vpn_lock", 0xE62F},            // TUN card
    IconEntry{0xE613, "style", 0xE41D},               // theme settings
    IconEntry{0xE62F, "sync", 0xE627},                // update providers, sync
    IconEntry{0xE695, "upload", 0xF09B},              // upload a provider file
    IconEntry{0xE6AE, "tab", 0xE8D8},                 // tab layout
    IconEntry{0xE6B5, "view_list", 0xE8EF},           // list layout
    IconEntry{0xE6C7, "wifi", 0xE63E},                // network settings
    IconEntry{0xE82A, "alt_route", 0xF184},           // outbound mode card
    IconEntry{0xEB37, "contrast", 0xEB37},            // pure black mode
    IconEntry{0xECD6, "show_chart", 0xE6E1},          // network speed card
    IconEntry{0xF05B, "file_download", 0xE2C4},       // export logs
    IconEntry{0xF498, "lan", 0xEB2F},                 // hosts row
    IconEntry{0xF053B, "payments", 0xEF63},           // payment method: transfer
    IconEntry{0xF06BF, "timer", 0xE425},              // order by delay
};

constexpr IconEntry kFallback{0, "category", 0xE574};

constexpr bool Sorted() {
  for (std::size_t i = 1; i < kTable.size(); ++i)
    if (kTable[i - 1].codePoint >= kTable[i].codePoint) return false;
  return true;
}
static_assert(Sorted(), "the icon table is sorted by code point, without repeats");

const IconEntry* Find(int codePoint) {
  auto it = std::lower_bound(kTable.begin(), kTable.end(), codePoint,
                             [](const IconEntry& e, int cp) { return e.codePoint < cp; });
  return it != kTable.end() && it->codePoint == codePoint ? &*it : nullptr;
}

}  // namespace

Icons::Icons(QObject* parent) : QObject(parent) {}

Icons* Icons::instance() {
  static Icons* icons = new Icons(nullptr);
  return icons;
}

Icons* Icons::create(QQmlEngine*, QJSEngine*) {
  Icons* i = instance();
  QQmlEngine::setObjectOwnership(i, QQmlEngine::CppOwnership);
  return i;
}

QString Icons::glyph(int codePoint) {
  const IconEntry* e = Find(codePoint);
  const char32_t cp = static_cast<char32_t>((e ? *e : kFallback).fontCodePoint);
  return QString::fromUcs4(&cp, 1);
}

bool Icons::known(int codePoint) { return Find(codePoint) != nullptr; }

std::span<const IconEntry> Icons::table() { return kTable; }

const IconEntry& Icons::fallback() { return kFallback; }

}  // namespace veyra::app::screens
