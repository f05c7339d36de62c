/*
 * Ties each engine record to its JSON keys through a field table, which the record macros turn
 * into reading, writing, comparison, hash and text. A field marked kRequired makes the read fail
 * when its key is absent. Log takes only the JSON part from the macro and defines the rest here,
 * on a serial drawn from one process-wide counter. The usage field of ExternalProvider has its own
 * reader and writer, since its two directions use different keys.
 */
#include "app/model/engine_views.h"

#include <atomic>

#include "app/model/field_table.h"

namespace veyra::app::model {
namespace {

// Takes the engine's capitalised keys, so "Upload": 10 sets upload to 10. A failed read passes its
// error on unchanged and leaves out as it was; a null usage gives none.
Result<void> ReadEngineUsage(const Json* v, std::optional<SubscriptionInfo>& out,
                             const JsonContext&) {
  auto r = subscriptionInfoFromEngine(v);
  if (!r) return Unexpected(r.error());
  out = *r;
  return {};
}

// Writes lower-case keys, unlike the form read above. Without usage it returns a JSON null, which
// is still a value and not an empty optional.
std::optional<Json> WriteAppUsage(const std::optional<SubscriptionInfo>& v,
                                  const JsonContext& ctx) {
  return v ? v->toJson(ctx) : Json();
}

// Gives each new Log its own number, starting at 1.
std::uint64_t NextSerial() {
  static std::atomic<std::uint64_t> next{1};
  // The atomic add keeps numbers distinct across threads. Relaxed order is enough because only
  // uniqueness matters and no other data is published through the counter.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// clang-format off
VEYRA_MODEL_FIELDS(Proxy,
                   F("name", &Proxy::name, kRequired),
                   F("type", &Proxy::type, kRequired),
                   F("now", &Proxy::now));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(Proxy)

// clang-format off
VEYRA_MODEL_FIELDS(Group,
                   F("type", &Group::type, kRequired),
                   F("all", &Group::all),
                   F("now", &Group::now),
                   F("hidden", &Group::hidden),
                   F("testUrl", &Group::testUrl),
                   F("icon", &Group::icon),
                   F("name", &Group::name, kRequired));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(Group)

// clang-format off
VEYRA_MODEL_FIELDS(ExternalProvider,
                   F("name", &ExternalProvider::name, kRequired),
                   F("type", &ExternalProvider::type, kRequired),
                   F("path", &ExternalProvider::path),
                   F("count", &ExternalProvider::count, kRequired),
                   F("subscriptionInfo", "subscription-info", &ExternalProvider::subscriptionInfo)
                       .With(ReadEngineUsage, WriteAppUsage),
                   F("isUpdating", &ExternalProvider::isUpdating),
                   F("vehicleType", "vehicle-type", &ExternalProvider::vehicleType, kRequired),
                   F("updateAt", "update-at", &ExternalProvider::updateAt, kRequired));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(ExternalProvider)

// clang-format off
VEYRA_MODEL_FIELDS(Delay,
                   F("name", &Delay::name, kRequired),
                   F("url", &Delay::url, kRequired),
                   F("value", &Delay::value));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(Delay)

Log::Log() : serial_(NextSerial()) {}
// Each construction draws a new serial, so two logs with the same level and text differ. A copy
// takes over the serial and stays equal to its source.
Log::Log(LogLevel level, std::optional<std::string> text)
    : logLevel(level), payload(std::move(text)), serial_(NextSerial()) {}

// clang-format off
VEYRA_MODEL_FIELDS(Log,
                   F("logLevel", "LogLevel", &Log::logLevel, kRequired),
                   F("payload", "Payload", &Log::payload),
                   F("dateTime", &Log::dateTime, kNoJson));
// clang-format on
VEYRA_MODEL_JSON_IMPL(Log)

bool Log::operator==(const Log& other) const { return serial_ == other.serial_; }
// Must use the serial alone, as equality does: equal logs then hash alike, and changing the public
// fields does not move a log within a hashed container.
std::size_t Log::Hash() const { return std::hash<std::uint64_t>{}(serial_); }
// Shows dateTime, which kNoJson keeps out of the JSON, and leaves the serial out, so unequal logs
// can print the same text. A warning with payload hi starts "Log{logLevel: LogLevel.warning,
// payload: hi, dateTime: ".
std::string Log::ToString() const {
  std::string out = "Log{logLevel: ";
  detail::Codec<LogLevel>::Text(out, logLevel);
  out += ", payload: ";
  detail::Codec<std::optional<std::string>>::Text(out, payload);
  out += ", dateTime: ";
  out += dateTime.ToIso();
  out += '}';
  return out;
}

// clang-format off
VEYRA_MODEL_FIELDS(Metadata,
                   F("uid", &Metadata::uid, kRequired),
                   F("network", &Metadata::network, kRequired),
                   F("sourceIP", &Metadata::sourceIP, kRequired),
                   F("sourcePort", &Metadata::sourcePort, kRequired),
                   F("destinationIP", &Metadata::destinationIP, kRequired),
                   F("destinationPort", &Metadata::destinationPort, kRequired),
                   F("host", &Metadata::host, kRequired),
                   F("process", &Metadata::process, kRequired),
                   F("remoteDestination", &Metadata::remoteDestination, kRequired));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(Metadata)

// clang-format off
VEYRA_MODEL_FIELDS(Connection,
                   F("id", &Connection::id, kRequired),
                   F("upload", &Connection::upload),
                   F("download", &Connection::download),
                   F("start", &Connection::start, kRequired),
                   F("metadata", &Connection::metadata, kRequired),
                   F("chains", &Connection::chains, kRequired));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(Connection)

}  // namespace veyra::app::model
