// The app's view of what the engine reports: groups and their members, providers, delay results,
// log events and connections. Readers ignore every key they do not list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/profile.h"
#include "app/model/record.h"

namespace veyra::app::model {

struct Proxy {
  std::string name;
  std::string type;  // the engine's proxy type name
  std::optional<std::string> now;

  VEYRA_MODEL_RECORD(Proxy);
};

struct Group {
  GroupType type = GroupType::Selector;  // by display name ("Selector", "URLTest", ...)
  std::vector<Proxy> all;                // members in the engine's order
  std::optional<std::string> now;
  std::optional<bool> hidden;
  std::optional<std::string> testUrl;
  std::string icon;
  std::string name;

  VEYRA_MODEL_RECORD(Group);
};

struct ExternalProvider {
  std::string name;
  std::string type;  // "Proxy" or "Rule"
  std::optional<std::string> path;
  std::int64_t count = 0;
  // Read in the engine form (capitalised keys), written in the app form.
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool isUpdating = false;
  std::string vehicleType;  // "File", "HTTP", "Compatible", "Inline" or "Unknown"
  DateTime updateAt;

  VEYRA_MODEL_RECORD(ExternalProvider);
};

struct Delay {
  std::string name;
  std::string url;
  std::optional<std::int64_t> value;  // milliseconds; -1 after a failed test

  VEYRA_MODEL_RECORD(Delay);
};

// One log event. Every Log is a distinct record: equality is identity (kept by copies), and the
// text form reads "Log{logLevel: ..., payload: ..., dateTime: ...}".
struct Log {
  LogLevel logLevel = LogLevel::info;
  std::optional<std::string> payload;
  DateTime dateTime = DateTime::Now();  // when the record was made; no JSON form

  Log();
  Log(LogLevel level, std::optional<std::string> text);
  VEYRA_MODEL_RECORD(Log);

 private:
  std::uint64_t serial_;
};

struct Metadata {
  std::int64_t uid = 0;
  std::string network;
  std::string sourceIP;
  std::string sourcePort;  // the engine writes ports as strings
  std::string destinationIP;
  std::string destinationPort;
  std::string host;
  std::string process;
  std::string remoteDestination;

  VEYRA_MODEL_RECORD(Metadata);
};

struct Connection {
  std::string id;
  std::optional<Number> upload;    // bytes sent, as the engine wrote the number
  std::optional<Number> download;  // bytes received
  DateTime start;
  Metadata metadata;
  std::vector<std::string> chains;

  VEYRA_MODEL_RECORD(Connection);
};

}  // namespace veyra::app::model
