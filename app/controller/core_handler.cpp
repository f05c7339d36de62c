/*
 * Turns engine operations into actions on the transport and the replies into typed records. Most
 * operations go through Text or Bool, which reduce a reply of the wrong JSON type to the empty
 * text or false. The text is then parsed, and malformed content becomes an error result, while the
 * Read functions take the empty text as an empty list or a zero sample. The two list replies are
 * parsed on a worker thread, with the text moved in and the records handed back.
 */
#include "app/controller/core_handler.h"

#include <qcoro/qcorofuture.h>

#include <QtConcurrent/QtConcurrent>
#include <charconv>
#include <string_view>
#include <unordered_map>

namespace veyra::app::controller {
namespace {

using model::ActionMethod;
using model::Json;

// Parsing runs with exceptions off, so bad text gives a discarded value and then an error that
// starts with `what`. The shape of valid JSON is left for the caller to check.
Result<Json> ParseReply(const std::string& reply, std::string_view what) {
  Json json = Json::parse(reply, nullptr, false);
  if (json.is_discarded()) return Unexpected(std::string(what) + ": the reply is not JSON");
  return json;
}

// The reply is read into the sorted JSON form: the ordered form inserts keys in linear time
// each, which made reading a 2,000-proxy reply quadratic. Key order is not needed here; the
// entries read into records are converted one by one.
model::Json ToOrdered(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      model::Json out = model::Json::object();
      // Members are added in the sorted key order of the source, not in the order the engine wrote
      // them.
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ToOrdered(*it);
      return out;
    }
    case nlohmann::json::value_t::array: {
      model::Json out = model::Json::array();
      for (const auto& e : v) out.push_back(ToOrdered(e));
      return out;
    }
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      // Signed and unsigned numbers are converted separately, so a value above the signed 64-bit
      // maximum keeps its value.
      return v.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
}

// An entry is a group when its type is one of the GroupType names: Selector passes, Direct and
// Socks5 do not. A missing type or one that is not a string means no group rather than an error.
bool IsGroupEntry(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("type");
  return it != entry.end() && it->is_string() &&
         model::FindWireText<model::GroupType>(it->get_ref<const std::string&>()).has_value();
}

}  // namespace

// Works in two passes: the group names are collected from GLOBAL, then a record is built for each.
// If GLOBAL names DIRECT, A and n and only A has a group type, the result is GLOBAL and A. A group
// that GLOBAL does not name is left out. Unknown names are skipped, but one unreadable group or
// member fails the whole list.
Result<std::vector<model::Group>> ReadGroupList(const std::string& reply) {
  using Sorted = nlohmann::json;
  std::vector<model::Group> groups;
  if (reply.empty()) return groups;
  Sorted proxies = Sorted::parse(reply, nullptr, false);
  if (proxies.is_discarded()) return Unexpected("proxies: the reply is not JSON");
  if (proxies.is_null() || (proxies.is_object() && proxies.empty())) return groups;
  if (!proxies.is_object()) return Unexpected("proxies: the reply is not an object");
  // The pointer aims into `proxies`, which must therefore stay unchanged while the result is in
  // use; null means there is no such key.
  auto find = [&](const std::string& name) -> const Sorted* {
    auto it = proxies.find(name);
    return it == proxies.end() ? nullptr : &*it;
  };
  const Sorted* global = find("GLOBAL");
  if (!global) return Unexpected("proxies: the reply has no GLOBAL group");

  std::vector<std::string> names{"GLOBAL"};
  if (global->is_object()) {
    if (auto all = global->find("all"); all != global->end() && all->is_array()) {
      for (const Sorted& n : *all) {
        if (!n.is_string()) continue;
        const std::string& name = n.get_ref<const std::string&>();
        const Sorted* entry = find(name);
        if (entry && IsGroupEntry(*entry)) names.push_back(name);
      }
    }
  }
  groups.reserve(names.size());
  for (const std::string& name : names) {
    // The dereference relies on the pass above: GLOBAL was found, and other names were added only
    // once they had an entry.
    const Sorted& entry = *find(name);
    if (!entry.is_object())
      return Unexpected("proxies: the entry of " + name + " is not an object");
    // The group without its member names, then the members read from their own entries.
    model::Json head = model::Json::object();
    // The engine's "all" holds names while the record's `all` holds proxies, so it is kept from
    // fromJson and filled in below.
    for (auto it = entry.begin(); it != entry.end(); ++it)
      if (it.key() != "all") head[it.key()] = ToOrdered(*it);
    auto group = model::Group::fromJson(head);
    if (!group) return Unexpected(group.error());
    if (auto all = entry.find("all"); all != entry.end() && all->is_array()) {
      group->all.reserve(all->size());
      for (const Sorted& m : *all) {
        if (!m.is_string()) continue;
        const Sorted* member = find(m.get_ref<const std::string&>());
        if (!member) continue;
        // A member that is itself a group is read as a proxy here; it gets a group record of its
        // own only when GLOBAL names it.
        auto proxy = model::Proxy::fromJson(ToOrdered(*member));
        if (!proxy) return Unexpected(proxy.error());
        group->all.push_back(std::move(*proxy));
      }
    }
    groups.push_back(std::move(*group));
  }
  return groups;
}

// The list is read as a whole or not at all: the first entry that cannot be read fails it.
Result<std::vector<model::ExternalProvider>> ReadExternalProviders(const std::string& reply) {
  std::vector<model::ExternalProvider> out;
  if (reply.empty()) return out;
  auto json = ParseReply(reply, "providers");
  if (!json) return Unexpected(json.error());
  if (!json->is_array()) return Unexpected("providers: the reply is not a list");
  out.reserve(json->size());
  for (const Json& entry : *json) {
    auto p = model::ExternalProvider::fromJson(entry);
    if (!p) return Unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<model::TrafficSample> ReadTrafficSample(const std::string& reply) {
  if (reply.empty()) return model::TrafficSample(0, 0);
  auto json = ParseReply(reply, "traffic");
  if (!json) return Unexpected(json.error());
  if (!json->is_object()) return Unexpected("traffic: the reply is not an object");
  std::int64_t values[2] = {0, 0};
  const char* keys[2] = {"up", "down"};
  for (int i = 0; i < 2; ++i) {
    auto it = json->find(keys[i]);
    if (it == json->end() || it->is_null()) continue;
    // The check also holds for unsigned numbers, which is how the parser stores 5. A fraction or a
    // quoted number is refused, whereas an absent or null key has already been passed over and
    // stays 0.
    if (!it->is_number_integer())
      return Unexpected(std::string("traffic: \"") + keys[i] + "\" is not a whole number");
    values[i] = it->get<std::int64_t>();
  }
  return model::TrafficSample(values[0], values[1]);
}

// The handler is created on the first call and never deleted, so the reference stays valid during
// static destruction.
CoreHandler& CoreHandler::instance() {
  static CoreHandler* handler = new CoreHandler(CoreService::instance());
  return *handler;
}

// A reply that is not a string reads as the empty text, so callers cannot tell it from an empty
// answer. An absent time-out is passed on as it is and left to the transport.
QCoro::Task<std::string> CoreHandler::Text(ActionMethod method, CoreTransport::Json data,
                                           std::optional<Millis> timeout) {
  Json reply = co_await service_.sendAction(ResultKind::Text, method, std::move(data), timeout);
  co_return reply.is_string() ? reply.get<std::string>() : std::string();
}

// Only a JSON true counts; null, a text or a number reads as false.
QCoro::Task<bool> CoreHandler::Bool(ActionMethod method, CoreTransport::Json data) {
  Json reply = co_await service_.sendAction(ResultKind::Bool, method, std::move(data));
  co_return reply.is_boolean() && reply.get<bool>();
}

QCoro::Task<Result<std::vector<model::Group>>> CoreHandler::getProxies() {
  std::string reply = co_await Text(ActionMethod::getProxies, nullptr, kProxiesTimeout);
  // The lambda captures nothing and owns its text, so the worker touches neither the handler nor
  // this coroutine's frame.
  co_return co_await QtConcurrent::run([](std::string text) { return ReadGroupList(text); },
                                       std::move(reply));
}

QCoro::Task<Result<std::vector<model::ExternalProvider>>> CoreHandler::getExternalProviders() {
  std::string reply = co_await Text(ActionMethod::getExternalProviders);
  co_return co_await QtConcurrent::run([](std::string text) { return ReadExternalProviders(text); },
                                       std::move(reply));
}

QCoro::Task<Result<std::optional<model::ExternalProvider>>> CoreHandler::getExternalProvider(
    std::string name) {
  std::string reply = co_await Text(ActionMethod::getExternalProvider, std::move(name));
  // The empty text is a success that holds no provider; text that does not parse is an error.
  if (reply.empty()) co_return std::optional<model::ExternalProvider>();
  auto json = ParseReply(reply, "provider");
  if (!json) co_return Unexpected(json.error());
  auto p = model::ExternalProvider::fromJson(*json);
  if (!p) co_return Unexpected(p.error());
  co_return std::optional<model::ExternalProvider>(std::move(*p));
}

QCoro::Task<std::string> CoreHandler::updateExternalProvider(std::string name) {
  // Returns the task of Text directly. The name is moved into that coroutine's own parameter, so
  // nothing here has to outlive the call.
  return Text(ActionMethod::updateExternalProvider, std::move(name), kProviderUpdateTimeout);
}

QCoro::Task<std::string> CoreHandler::sideLoadExternalProvider(std::string name,
                                                               std::string content) {
  // The request is serialised first, so the action's data is a string holding JSON and not a
  // nested object: for p and "x: 1" it is {"providerName":"p","data":"x: 1"}.
  Json request{{"providerName", std::move(name)}, {"data", std::move(content)}};
  return Text(ActionMethod::sideLoadExternalProvider, RecordText(request));
}

QCoro::Task<std::string> CoreHandler::changeProxy(model::ChangeProxyParams params) {
  return Text(ActionMethod::changeProxy, RecordText(params.toJson()));
}

QCoro::Task<Result<model::Delay>> CoreHandler::asyncTestDelay(std::string testUrl,
                                                              std::string proxyName) {
  // The engine is told to give up after 5000 ms while the transport waits 6000 ms, which leaves a
  // second for the engine's own answer to arrive. Both names are copied because the failure record
  // below needs them too.
  Json request{{"proxy-name", proxyName}, {"timeout", kEngineDelayLimit}, {"test-url", testUrl}};
  // Sent along as the default value, so a time-out gives text that parses like a real answer, with
  // the delay -1. An empty default would end as a reading error in ParseReply.
  model::Delay failed{proxyName, testUrl, -1};
  Json reply =
      co_await service_.sendAction(ResultKind::Text, ActionMethod::asyncTestDelay,
                                   RecordText(request), kDelayTimeout, RecordText(failed.toJson()));
  std::string text = reply.is_string() ? reply.get<std::string>() : std::string();
  auto json = ParseReply(text, "delay");
  if (!json) co_return Unexpected(json.error());
  co_return model::Delay::fromJson(*json);
}

QCoro::Task<Result<std::int64_t>> CoreHandler::getMemory() {
  std::string reply = co_await Text(ActionMethod::getMemory);
  if (reply.empty()) co_return std::int64_t{0};
  std::int64_t value = 0;
  // from_chars stops at the first character that does not fit, so the end pointer has to be
  // checked as well: "12k" reads as 12 with k left over and is refused. A number too large for 64
  // bits is reported through ec.
  auto [end, ec] = std::from_chars(reply.data(), reply.data() + reply.size(), value);
  if (ec != std::errc() || end != reply.data() + reply.size())
    co_return Unexpected("memory: \"" + reply + "\" is not a whole number");
  co_return value;
}

QCoro::Task<std::string> CoreHandler::validateConfig(std::string config) {
  return Text(ActionMethod::validateConfig, std::move(config));
}

QCoro::Task<std::string> CoreHandler::updateConfig(model::UpdateConfigParams params) {
  return Text(ActionMethod::updateConfig, RecordText(model::updateConfigJson(params)), kConfigTimeout);
}

QCoro::Task<bool> CoreHandler::initVorne(std::string homeDirectory) {
  // The directory goes out as a bare string, unlike the state below, which is sent as JSON text.
  return Bool(ActionMethod::initVorne, std::move(homeDirectory));
}

QCoro::Task<bool> CoreHandler::setState(model::CoreState state) {
  return Bool(ActionMethod::setState, RecordText(state.toJson()));
}

QCoro::Task<bool> CoreHandler::getIsInit() { return Bool(ActionMethod::getIsInit); }
QCoro::Task<bool> CoreHandler::startListener() { return Bool(ActionMethod::startListener); }
QCoro::Task<bool> CoreHandler::stopListener() { return Bool(ActionMethod::stopListener); }

QCoro::Task<> CoreHandler::startLog() {
  // No reply value is looked at, so the action is sent as untyped.
  co_await service_.sendAction(ResultKind::Untyped, ActionMethod::startLog);
}
// Here and in the next three the flag from Bool is dropped, so a false reply does not reach the
// caller.
QCoro::Task<> CoreHandler::stopLog() { co_await Bool(ActionMethod::stopLog); }
QCoro::Task<> CoreHandler::resetTraffic() { co_await Bool(ActionMethod::resetTraffic); }
QCoro::Task<> CoreHandler::closeConnections() { co_await Bool(ActionMethod::closeConnections); }
QCoro::Task<> CoreHandler::forceGc() { co_await Bool(ActionMethod::forceGc); }

QCoro::Task<Result<model::TrafficSample>> CoreHandler::getTraffic() {
  // Parsed on the calling thread, unlike the lists; the reader looks at two numbers only.
  co_return ReadTrafficSample(co_await Text(ActionMethod::getTraffic));
}

QCoro::Task<Result<model::TrafficSample>> CoreHandler::getTotalTraffic() {
  co_return ReadTrafficSample(co_await Text(ActionMethod::getTotalTraffic));
}

}  // namespace veyra::app::controller
