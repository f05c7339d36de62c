/*
 * Points the desktop's proxy settings at a local port and later puts the user's own settings back,
 * through the KDE or GNOME command line tools. Set first stores the current values in a file in
 * the home folder and then writes ours; Clear reads that file, restores the values and deletes it.
 * Both first ask PointsAtUs whether the settings are still ours, so that changes made by the user
 * in between are kept. The public calls queue behind one another, because each is a series of
 * separate commands that must not interleave.
 */
#include "app/controller/linux_system_proxy.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <charconv>
#include <nlohmann/json.hpp>

#include "app/model/utils.h"

namespace veyra::app::controller {

namespace {

bool IsOctet(std::string_view text) {
  if (text.empty() || text.size() > 3) return false;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12a" parses as 12 but stops at the letter.
  return ec == std::errc() && end == text.data() + text.size() && value <= 255;
}

// Takes off only the line end that the tools print, so spaces inside or after a value survive.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

ProxyDesktop detectProxyDesktop() {
  // The variable can be a colon-separated list, so a part of it is enough. Whatever does not
  // mention KDE, an unset variable included, is handled as GNOME.
  const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP").toUpper();
  return desktop.contains("KDE") ? ProxyDesktop::kde : ProxyDesktop::gnome;
}

std::string ignoreHostOf(const std::string& pattern) {
  if (pattern.size() < 3 || pattern.compare(pattern.size() - 2, 2, ".*") != 0) return pattern;
  std::vector<std::string_view> parts;
  std::string_view rest(pattern.data(), pattern.size() - 2);
  while (true) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Four octets before the wildcard leave nothing for it to cover, so this is no address pattern.
  if (parts.size() > 3) return pattern;
  for (auto part : parts)
    if (!IsOctet(part)) return pattern;
  std::string cidr;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i) cidr += '.';
    cidr += i < parts.size() ? std::string(parts[i]) : "0";
  }
  return cidr + "/" + std::to_string(parts.size() * 8);
}

// Quotes text the way gsettings parses it: it's becomes 'it\'s'.
std::string gvariantString(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string gvariantStringList(const std::vector<std::string>& items) {
  // An empty list has no element to take its type from, so the type is spelled out.
  if (items.empty()) return "@as []";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += gvariantString(items[i]);
  }
  return out + "]";
}

LinuxSystemProxy::LinuxSystemProxy(Options options) : options_(std::move(options)) {}

LinuxSystemProxy::Options LinuxSystemProxy::optionsFor(CommandRunner* runner, std::string home) {
  Options options;
  options.runner = runner;
  options.desktop = detectProxyDesktop();
  options.home = std::move(home);
  // The write tool's presence selects both version 6 tools, so reading and writing use the same
  // generation; otherwise the defaults of Options stand.
  if (!QStandardPaths::findExecutable("kwriteconfig6").isEmpty()) {
    options.kdeReadTool = "kreadconfig6";
    options.kdeWriteTool = "kwriteconfig6";
  }
  return options;
}

QCoro::Task<bool> LinuxSystemProxy::setSystemProxy(std::int64_t port,
                                                   std::vector<std::string> bypass) {
  auto previous = tail_;
  auto mine = std::make_shared<OneShot<bool>>();
  // Replaced before the first suspension, so a call that arrives while this one waits queues
  // behind it. Set, remove, set therefore run in that order. The earlier call's result is ignored;
  // only its end matters.
  tail_ = mine;
  if (previous) co_await previous->Wait();
  const bool ok = co_await Set(port, std::move(bypass));
  mine->Set(ok);
  co_return ok;
}

QCoro::Task<bool> LinuxSystemProxy::removeSystemProxy() {
  auto previous = tail_;
  auto mine = std::make_shared<OneShot<bool>>();
  tail_ = mine;
  if (previous) co_await previous->Wait();
  const bool ok = co_await Clear();
  // Releases the next call in the queue, whether this one succeeded or not.
  mine->Set(ok);
  co_return ok;
}

// The order is a contract: OurValues and PointsAtUs pick keys by position, the saved file stores
// its values in this order, and the entry at 0 is the switch that turns the proxy on or off.
std::vector<LinuxSystemProxy::Key> LinuxSystemProxy::Keys() const {
  if (options_.desktop == ProxyDesktop::kde) {
    const std::string g = "Proxy Settings";
    return {{g, "ProxyType"},
            {g, "httpProxy"},
            {g, "httpsProxy"},
            {g, "socksProxy"},
            {g, "NoProxyFor"}};
  }
  const std::string base = "org.gnome.system.proxy";
  return {{base, "mode"},
          {base + ".http", "host"},
          {base + ".http", "port"},
          {base + ".https", "host"},
          {base + ".https", "port"},
          {base + ".socks", "host"},
          {base + ".socks", "port"},
          {base, "ignore-hosts"}};
}

std::vector<std::pair<LinuxSystemProxy::Key, std::string>> LinuxSystemProxy::OurValues(
    std::int64_t port, const std::vector<std::string>& bypass) const {
  const std::string p = std::to_string(port);
  std::vector<std::string> hosts;
  for (const auto& b : bypass) hosts.push_back(ignoreHostOf(b));
  const auto keys = Keys();
  if (options_.desktop == ProxyDesktop::kde) {
    std::string noProxy;
    for (const auto& h : hosts) noProxy += (noProxy.empty() ? "" : ",") + h;
    return {{keys[0], "1"},
            {keys[1], "http://127.0.0.1 " + p},
            {keys[2], "http://127.0.0.1 " + p},
            {keys[3], "socks://127.0.0.1 " + p},
            {keys[4], noProxy}};
  }
  const std::string local = gvariantString("127.0.0.1");
  // The hosts and ports first: the mode switches the proxy on only once they are in place.
  return {{keys[1], local},
          {keys[2], p},
          {keys[3], local},
          {keys[4], p},
          {keys[5], local},
          {keys[6], p},
          {keys[7], gvariantStringList(hosts)},
          {keys[0], gvariantString("manual")}};
}

// No value means the tool failed, which callers must tell apart from a setting that is empty.
QCoro::Task<std::optional<std::string>> LinuxSystemProxy::Get(const Key& key) {
  std::vector<std::string> argv;
  if (options_.desktop == ProxyDesktop::kde)
    argv = {options_.kdeReadTool, "--file", "kioslaverc", "--group", key.group, "--key", key.name};
  else
    argv = {"gsettings", "get", key.group, key.name};
  const auto result = co_await options_.runner->run(argv);
  if (!result.ok()) {
    model::appLog("systemProxy: " + describeCommand(argv) + " failed (exit " +
                  std::to_string(result.exitCode) + ")");
    co_return std::nullopt;
  }
  co_return Trimmed(result.out);
}

QCoro::Task<bool> LinuxSystemProxy::Put(const Key& key, const std::string& value) {
  std::vector<std::string> argv;
  if (options_.desktop == ProxyDesktop::kde) {
    argv = {options_.kdeWriteTool, "--file", "kioslaverc", "--group", key.group, "--key", key.name};
    // An empty value on KDE is written by deleting the key, so a setting that read back empty is
    // not restored as an empty entry.
    if (value.empty())
      argv.push_back("--delete");
    else
      argv.push_back(value);
  } else {
    argv = {"gsettings", "set", key.group, key.name, value};
  }
  const auto result = co_await options_.runner->run(argv);
  if (!result.ok()) {
    model::appLog("systemProxy: " + describeCommand(argv) + " failed (exit " +
                  std::to_string(result.exitCode) + ")");
    co_return false;
  }
  co_return true;
}

// True when the settings are the ones written for `port`, false when they differ, and no value
// when a read failed. Callers stop on the last, since guessing either way could overwrite the
// user's settings.
QCoro::Task<std::optional<bool>> LinuxSystemProxy::PointsAtUs(std::int64_t port) {
  const auto keys = Keys();
  if (options_.desktop == ProxyDesktop::kde) {
    auto type = co_await Get(keys[0]);
    auto http = co_await Get(keys[1]);
    if (!type || !http) co_return std::nullopt;
    co_return *type == "1" && *http == "http://127.0.0.1 " + std::to_string(port);
  }
  auto mode = co_await Get(keys[0]);
  auto host = co_await Get(keys[1]);
  auto p = co_await Get(keys[2]);
  if (!mode || !host || !p) co_return std::nullopt;
  // gsettings prints strings with their quotes, so the expected values carry them too; the port is
  // a plain number.
  co_return *mode == "'manual'" && *host == "'127.0.0.1'" && *p == std::to_string(port);
}

std::string LinuxSystemProxy::SavedPath() const {
  return options_.home + "/" + kSavedProxyFileName;
}

namespace {

std::optional<nlohmann::json> ReadSaved(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // Parsing without exceptions turns malformed text into a value that is not an object. A missing
  // key reads as null and fails the type checks, so damaged and absent files look the same to
  // callers.
  auto json = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
  if (!json.is_object() || !json["port"].is_number_integer() || !json["values"].is_array())
    return std::nullopt;
  return json;
}

bool WriteSaved(const std::string& path, const nlohmann::json& json) {
  QSaveFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly)) return false;
  const std::string text = json.dump();
  file.write(text.data(), static_cast<qint64>(text.size()));
  // The data goes to a temporary file that replaces the old one only here. An earlier write error
  // makes this fail too, and the previous file then stays.
  return file.commit();
}

}  // namespace

QCoro::Task<bool> LinuxSystemProxy::Set(std::int64_t port, std::vector<std::string> bypass) {
  const auto keys = Keys();
  auto saved = ReadSaved(SavedPath());
  // Without a saved file the current settings count as the user's.
  std::optional<bool> ours = false;
  // Asks about the saved port and not the new one: on a change from 7890 to 7891 the settings
  // still hold 7890. They are then ours, and the values saved earlier are kept, so our own proxy
  // is never stored as the user's.
  if (saved) ours = co_await PointsAtUs((*saved)["port"].get<std::int64_t>());
  if (!ours) co_return false;
  if (!*ours) {
    // The user's own settings, kept as the tools print them, which is how they read back.
    nlohmann::json values = nlohmann::json::array();
    for (const auto& key : keys) {
      auto value = co_await Get(key);
      if (!value) co_return false;
      values.push_back(*value);
    }
    saved = nlohmann::json{{"desktop", options_.desktop == ProxyDesktop::kde ? "kde" : "gnome"},
                           {"values", values}};
  }
  (*saved)["port"] = port;
  // Saved before the first key is changed, because afterwards the user's values could no longer be
  // read.
  if (!WriteSaved(SavedPath(), *saved)) {
    model::appLog("systemProxy: cannot save the current settings to " + SavedPath());
    co_return false;
  }
  // Stops at the first failure. On GNOME the mode comes last, so it is not switched to manual when
  // a host or port could not be written.
  for (const auto& [key, value] : OurValues(port, bypass))
    if (!co_await Put(key, value)) co_return false;
  Notify();
  co_return true;
}

QCoro::Task<bool> LinuxSystemProxy::Clear() {
  const auto saved = ReadSaved(SavedPath());
  if (!saved) co_return true;  // nothing of ours is set
  const auto ours = co_await PointsAtUs((*saved)["port"].get<std::int64_t>());
  // The saved file stays, so a later call can still restore from it.
  if (!ours) co_return false;
  if (*ours) {
    const auto keys = Keys();
    const auto& values = (*saved)["values"];
    // KDE has five keys and GNOME eight, so a file saved under the other desktop cannot be matched
    // by position. Only the switch is turned off then.
    if (values.size() != keys.size()) {
      model::appLog("systemProxy: the saved settings do not fit; switching the proxy off");
      const std::string off = options_.desktop == ProxyDesktop::kde ? "0" : "'none'";
      if (!co_await Put(keys[0], off)) co_return false;
    } else {
      // The mode last, so the user's hosts are in place when their mode comes back.
      for (std::size_t i = keys.size(); i-- > 1;)
        if (!co_await Put(keys[i], values[i].get<std::string>())) co_return false;
      if (!co_await Put(keys[0], values[0].get<std::string>())) co_return false;
    }
    Notify();
  }
  // Not ours any more: the user changed the settings since, and they stay as they are.
  QFile::remove(QString::fromStdString(SavedPath()));
  co_return true;
}

void LinuxSystemProxy::Notify() {
  if (options_.desktop != ProxyDesktop::kde) return;
  // Running KDE programs reread kioslaverc on this signal; without a session bus nothing reads it.
  [](CommandRunner* runner) -> QCoro::Task<> {
    const std::vector<std::string> argv = {"dbus-send", "--type=signal", "/KIO/Scheduler",
                                           "org.kde.KIO.Scheduler.reparseSlaveConfiguration",
                                           "string:"};
    // Nobody awaits this coroutine, so a failure is only logged. The runner comes as a parameter,
    // which the coroutine keeps, whereas a capture would be gone with the temporary lambda; the
    // runner itself must outlive the command.
    const auto result = co_await runner->run(argv);
    if (!result.ok()) model::appLog("systemProxy: " + describeCommand(argv) + " failed");
  }(options_.runner);
}

}  // namespace veyra::app::controller
