/*
 * Writes, reads and removes the desktop entries that start the app at login and open its links.
 * Both entries are built as text, with the executable passed through desktopExecArgument, and
 * stored by WriteFile. Launch at login keeps no flag in memory: isEnabled parses the file anew,
 * and setLaunchAtLogin compares that answer with the request before it calls enable or disable.
 * Link registration also runs xdg-mime once its entry is on disk.
 */
#include "app/controller/xdg_autostart.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <string_view>

#include "app/model/utils.h"

namespace veyra::app::controller {

namespace {

std::string EnvOr(const char* name, const char* fallbackUnderHome) {
  const QByteArray value = qgetenv(name);
  // A relative path counts as unset: XDG_CONFIG_HOME=conf still gives ~/.config.
  if (!value.isEmpty() && value.startsWith('/')) return value.toStdString();
  return QDir::homePath().toStdString() + fallbackUnderHome;
}

bool WriteFile(const std::string& path, const std::string& text) {
  // A folder that cannot be made shows up as the failed open below.
  QDir().mkpath(QString::fromStdString(path.substr(0, path.rfind('/'))));
  QSaveFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly)) return false;
  // The result needs no check here: QSaveFile remembers a failed write, and commit() then returns
  // false and leaves the old file in place.
  file.write(text.data(), static_cast<qint64>(text.size()));
  return file.commit();
}

}  // namespace

// Works in two passes whose order matters, since the second must also double the backslashes the
// first one adds. For example, /opt/my $app is first quoted as "/opt/my \$app" and then stored as
// "/opt/my \\$app". A path with no reserved character stays unquoted.
std::string desktopExecArgument(const std::string& argument) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string exec;
  if (argument.find_first_of(kReserved) == std::string::npos) {
    exec = argument;
  } else {
    exec = "\"";
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
      exec += c;
    }
    exec += '"';
  }
  std::string value;
  for (char c : exec) {
    switch (c) {
      // A single percent sign would start a field code in Exec.
      case '%':
        value += "%%";
        break;
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::string xdgConfigHome() { return EnvOr("XDG_CONFIG_HOME", "/.config"); }
std::string xdgDataHome() { return EnvOr("XDG_DATA_HOME", "/.local/share"); }

XdgLaunchAtLogin::XdgLaunchAtLogin(std::string executable, std::string configHome)
    : executable_(std::move(executable)), configHome_(std::move(configHome)) {}

std::string XdgLaunchAtLogin::path() const {
  return (configHome_.empty() ? xdgConfigHome() : configHome_) + "/autostart/" + kDesktopFileName;
}

bool XdgLaunchAtLogin::isEnabled() const {
  QFile file(QString::fromStdString(path()));
  if (!file.open(QIODevice::ReadOnly)) return false;
  bool inEntry = false;
  while (!file.atEnd()) {
    const QByteArray line = file.readLine().trimmed();
    // Each group header switches the flag, so a Hidden key in another group has no effect.
    if (line.startsWith('[')) inEntry = line == "[Desktop Entry]";
    if (!inEntry) continue;
    const qsizetype eq = line.indexOf('=');
    // Spaces around the equals sign are accepted, but the value must be exactly "true" in lower
    // case.
    if (eq > 0 && line.left(eq).trimmed() == "Hidden" && line.mid(eq + 1).trimmed() == "true")
      return false;
  }
  return true;
}

bool XdgLaunchAtLogin::enable() {
  const std::string text =
      "[Desktop Entry]\nType=Application\nName=Quillan\nExec=" + desktopExecArgument(executable_) +
      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  if (WriteFile(path(), text)) return true;
  model::appLog("launchAtLogin: cannot write " + path());
  return false;
}

bool XdgLaunchAtLogin::disable() {
  QFile file(QString::fromStdString(path()));
  // A missing file is already the wanted state and counts as success.
  if (!file.exists() || file.remove()) return true;
  model::appLog("launchAtLogin: cannot remove " + path());
  return false;
}

QCoro::Task<> XdgLaunchAtLogin::setLaunchAtLogin(bool enable) {
  if (isEnabled() == enable) co_return;
  // The parameter hides the method of the same name, hence the explicit this.
  if (enable)
    this->enable();
  else
    disable();
}

QCoro::Task<bool> registerLinkScheme(CommandRunner& runner, std::string executable,
                                     std::string dataHome) {
  const std::string path =
      (dataHome.empty() ? xdgDataHome() : dataHome) + "/applications/" + kDesktopFileName;
  // The %u is added after escaping, so its percent sign stays single and is replaced by the opened
  // link.
  const std::string text =
      "[Desktop Entry]\nType=Application\nName=Quillan\nExec=" + desktopExecArgument(executable) +
      " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + kLinkScheme + ";\n";
  if (!WriteFile(path, text)) {
    model::appLog("registerLinkScheme: cannot write " + path);
    co_return false;
  }
  std::vector<std::string> argv = {"xdg-mime", "default", kDesktopFileName,
                                   std::string("x-scheme-handler/") + kLinkScheme};
  const auto result = co_await runner.run(std::move(argv));
  // The entry written above stays on disk when this step fails.
  if (!result.ok()) {
    model::appLog("registerLinkScheme: xdg-mime exited " + std::to_string(result.exitCode));
    co_return false;
  }
  co_return true;
}

}  // namespace veyra::app::controller
