// The system proxy on a Linux desktop: GNOME's proxy settings through gsettings, KDE's
// kioslaverc through kreadconfig/kwriteconfig. The user's own settings are saved in the home
// folder before the first set and put back by the clear, which touches nothing unless the
// settings still point at 127.0.0.1 and the port we set. Calls run one at a time, in order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/command_runner.h"
#include "app/controller/desktop_services.h"
#include "app/controller/one_shot.h"

namespace veyra::app::controller {

enum class ProxyDesktop { gnome, kde };

// KDE when XDG_CURRENT_DESKTOP names it, else GNOME.
ProxyDesktop detectProxyDesktop();

// "a.*", "a.b.*" and "a.b.c.*" with decimal octets become "a.0.0.0/8", "a.b.0.0/16" and
// "a.b.c.0/24"; any other pattern comes back unchanged.
std::string ignoreHostOf(const std::string& pattern);

// A GVariant string literal: single quotes, with ' and \ escaped.
std::string gvariantString(const std::string& text);
// A GVariant array of strings ("@as []" when empty).
std::string gvariantStringList(const std::vector<std::string>& items);

inline constexpr const char* kSavedProxyFileName = "system_proxy_saved.json";

class LinuxSystemProxy final : public SystemProxyService {
 public:
  struct Options {
    CommandRunner* runner = nullptr;
    ProxyDesktop desktop = ProxyDesktop::gnome;
    std::string home;  // where the user's own settings are kept while ours are set
    std::string kdeReadTool = "kreadconfig5";
    std::string kdeWriteTool = "kwriteconfig5";
  };
  explicit LinuxSystemProxy(Options options);
  // This desktop's options: GNOME or KDE, and KDE's version 6 tools when they are installed.
  static Options optionsFor(CommandRunner* runner, std::string home);

  QCoro::Task<bool> setSystemProxy(std::int64_t port, std::vector<std::string> bypass) override;
  QCoro::Task<bool> removeSystemProxy() override;

  // One setting: a gsettings schema and key, or a kioslaverc group and key.
  struct Key {
    std::string group;
    std::string name;
  };

 private:
  QCoro::Task<bool> Set(std::int64_t port, std::vector<std::string> bypass);
  QCoro::Task<bool> Clear();
  QCoro::Task<std::optional<std::string>> Get(const Key& key);
  QCoro::Task<bool> Put(const Key& key, const std::string& value);
  // Whether the settings now point at 127.0.0.1 and `port`; none when they cannot be read.
  QCoro::Task<std::optional<bool>> PointsAtUs(std::int64_t port);
  std::vector<std::pair<Key, std::string>> OurValues(std::int64_t port,
                                                     const std::vector<std::string>& bypass) const;
  std::vector<Key> Keys() const;
  std::string SavedPath() const;
  void Notify();

  Options options_;
  std::shared_ptr<OneShot<bool>> tail_;
};

}  // namespace veyra::app::controller
