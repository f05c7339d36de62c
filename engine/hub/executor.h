// The executor: turns a parsed configuration into the running engine, section by section in a
// fixed order, with the routing core held back while proxies and rules change under it.
#pragma once

#include <functional>
#include <string>

#include "engine/common/errors/error.h"
#include "engine/config/config.h"
#include "engine/constant/conn.h"

namespace veyra::hub::executor {

// The whole apply, under the executor lock. No step fails it: failures are logged.
constant::Task<void> ApplyConfig(config::ConfigPtr cfg);

// The running general settings (ports of the running listeners, the installed users' names,
// every process-wide value the last apply set). Takes no lock.
config::General GetGeneral();

// The settings of `general` in force, with or without their log lines.
void updateGeneral(const config::General& general, bool logLines);

// The NTP server address "host:port" (a host holding ":" in brackets).
std::string ntpAddress(const std::string& server, int port);

// Reads and parses a configuration file.
Result<std::string> readConfig(const std::string& path);
Result<config::ConfigPtr> ParseWithPath(const std::string& path);

// The TUN record GetGeneral reports: the running listener's, else the last one the listener
// manager was given; before the manager was given any, `applied` (the configuration's) with
// Enable cleared, as nothing was started from it.
listener::config::Tun TunRecord(listener::config::Tun applied);

// Closes the TUN device, saves the fake-IP pool's state, logs the shutdown.
void Shutdown();

// Called with a provider's name after its first load succeeded (the bridge's "loaded" push).
void SetLoadedHook(std::function<void(const std::string&)> hook);

// The global client fingerprint the last apply set (read by the TLS layer once it has one).
std::string GlobalClientFingerprint();

}  // namespace veyra::hub::executor
