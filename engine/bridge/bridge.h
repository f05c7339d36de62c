// The engine process's side of the app connection: the hooks that push, log forwarding, the
// actions of this package, and the reader loop.
#pragma once

#include <memory>
#include <string>

#include "engine/bridge/decode.h"
#include "engine/bridge/dispatcher.h"
#include "engine/bridge/writer.h"

namespace veyra::bridge {

// The writer every reply and push goes through (none: replies and pushes are dropped).
void SetWriter(std::shared_ptr<LineWriter> writer);
std::shared_ptr<LineWriter> Writer();

// Pushes from synchronous hooks (bounded, dropped when full).
void sendMessage(std::string_view type, std::string_view payloadJSON);

// Where pushed messages go instead of the writer while one is set (none: the writer): each gets
// the message's JSON text (MessageText), from any engine thread.
using MessageSink = std::function<void(const std::string& messageJSON)>;
void SetMessageSink(MessageSink sink);

// The process-wide set-up of an engine that serves the app: paths, the bridge's hooks, the
// system resolver, DNS dialing, process lookup, DHCP and the traffic ticker. Once per process.
void InstallEngine();

// Installs the delay, request and loaded hooks.
void InstallHooks();

// Log forwarding: start ends a running one first; at most one subscription at a time.
void StartLog();
void StopLog();

// The initialised flag of "initVorne".
bool IsInit();
void SetInit(bool on);

// A copy of the app's state record of "setState".
AppState CurrentState();

// Registers this package's actions in the default table (done once, by DefaultDispatcher).
void RegisterBaseActions(Dispatcher& d);
// The actions on the engine's state, traffic and connections (state_actions.cpp).
void RegisterStateActions(Dispatcher& d);
// The actions on proxies, groups, providers and geo data (proxy_actions.cpp).
void RegisterProxyActions(Dispatcher& d);

// Reads lines from the connection until it ends or a line is no action; each action runs in a
// task of its own. `read` yields the next chunk of bytes (empty at the end or on an error).
using ReadFn = std::function<constant::Task<std::string>()>;
constant::Task<void> startServer(ReadFn read);

}  // namespace veyra::bridge
