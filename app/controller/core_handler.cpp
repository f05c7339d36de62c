#include "app/controller/core_handler.h"

#include <charconv>
#include <unordered_set>

#include <QtConcurrent/QtConcurrent>

#include <qcoro/qcorofuture.h>

namespace veyra::app::controller {
namespace {

using model::ActionMethod;
using model::Json;

bool IsGroupType(const Json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("type");
  return it != entry.end() && it->is_string() &&
         model::FindWireText<model::GroupType>(it->get_ref<const std::string&>()).has_value();
}

Result<Json> ParseReply(const std::string& reply, std::string_view what) {
  Json json = Json::parse(reply, nullptr, false);
  if (json.is_discarded()) return Unexpected(std::string(what) + ": the reply is not JSON");
  return json;
}

std::string RecordText(const Json& record) {
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Result<std::vector<model::Group>> ReadGroupList(const std::string& reply) {
  std::vector<model::Group> groups;
  if (reply.empty()) return groups;
  auto json = ParseReply(reply, "proxies");
  if (!json) return Unexpected(json.error());
  if (json->is_null() || (json->is_object() && json->empty())) return groups;
  if (!json->is_object()) return Unexpected("proxies: the reply is not an object");
  const Json& proxies = *json;
  auto global = proxies.find("GLOBAL");
  if (global == proxies.end()) return Unexpected("proxies: the reply has no GLOBAL group");

  std::vector<std::string> names{"GLOBAL"};
  if (global->is_object()) {
    if (auto all = global->find("all"); all != global->end() && all->is_array()) {
      for (const Json& n : *all) {
        if (!n.is_string()) continue;
        const std::string& name = n.get_ref<const std::string&>();
        auto entry = proxies.find(name);
        if (entry != proxies.end() && IsGroupType(*entry)) names.push_back(name);
      }
    }
  }
  groups.reserve(names.size());
  for (const std::string& name : names) {
    Json entry = proxies.at(name);
    if (!entry.is_object()) return Unexpected("proxies: the entry of " + name + " is not an object");
    Json members = Json::array();
    if (auto all = entry.find("all"); all != entry.end() && all->is_array()) {
      for (const Json& m : *all) {
        if (!m.is_string()) continue;
        auto member = proxies.find(m.get_ref<const std::string&>());
        if (member != proxies.end()) members.push_back(*member);
      }
    }
    entry["all"] = std::move(members);
    auto group = model::Group::fromJson(entry);
    if (!group) return Unexpected(group.error());
    groups.push_back(std::move(*group));
  }
  return groups;
}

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
    if (!it->is_number_integer())
      return Unexpected(std::string("traffic: \"") + keys[i] + "\" is not a whole number");
    values[i] = it->get<std::int64_t>();
  }
  return model::TrafficSample(values[0], values[1]);
}

CoreHandler& CoreHandler::instance() {
  static CoreHandler* handler = new CoreHandler(CoreService::instance());
  return *handler;
}

QCoro::Task<std::string> CoreHandler::Text(ActionMethod method, CoreService::Json data,
                                           std::optional<Millis> timeout) {
  Json reply = co_await service_.sendAction(ResultKind::Text, method, std::move(data), timeout);
  co_return reply.is_string() ? reply.get<std::string>() : std::string();
}

QCoro::Task<bool> CoreHandler::Bool(ActionMethod method, CoreService::Json data) {
  Json reply = co_await service_.sendAction(ResultKind::Bool, method, std::move(data));
  co_return reply.is_boolean() && reply.get<bool>();
}

QCoro::Task<Result<std::vector<model::Group>>> CoreHandler::getProxies() {
  std::string reply = co_await Text(ActionMethod::getProxies, nullptr, kProxiesTimeout);
  co_return co_await QtConcurrent::run(
      [](std::string text) { return ReadGroupList(text); }, std::move(reply));
}

QCoro::Task<Result<std::vector<model::ExternalProvider>>> CoreHandler::getExternalProviders() {
  std::string reply = co_await Text(ActionMethod::getExternalProviders);
  co_return co_await QtConcurrent::run(
      [](std::string text) { return ReadExternalProviders(text); }, std::move(reply));
}

QCoro::Task<Result<std::optional<model::ExternalProvider>>> CoreHandler::getExternalProvider(
    std::string name) {
  std::string reply = co_await Text(ActionMethod::getExternalProvider, std::move(name));
  if (reply.empty()) co_return std::optional<model::ExternalProvider>();
  auto json = ParseReply(reply, "provider");
  if (!json) co_return Unexpected(json.error());
  auto p = model::ExternalProvider::fromJson(*json);
  if (!p) co_return Unexpected(p.error());
  co_return std::optional<model::ExternalProvider>(std::move(*p));
}

QCoro::Task<std::string> CoreHandler::updateExternalProvider(std::string name) {
  return Text(ActionMethod::updateExternalProvider, std::move(name), kProviderUpdateTimeout);
}

QCoro::Task<std::string> CoreHandler::sideLoadExternalProvider(std::string name,
                                                               std::string content) {
  Json request{{"providerName", std::move(name)}, {"data", std::move(content)}};
  return Text(ActionMethod::sideLoadExternalProvider, RecordText(request));
}

QCoro::Task<std::string> CoreHandler::changeProxy(model::ChangeProxyParams params) {
  return Text(ActionMethod::changeProxy, RecordText(params.toJson()));
}

QCoro::Task<Result<model::Delay>> CoreHandler::asyncTestDelay(std::string testUrl,
                                                             std::string proxyName) {
  Json request{{"proxy-name", proxyName}, {"timeout", kEngineDelayLimit}, {"test-url", testUrl}};
  model::Delay failed{proxyName, testUrl, -1};
  Json reply = co_await service_.sendAction(ResultKind::Text, ActionMethod::asyncTestDelay,
                                            RecordText(request), kDelayTimeout,
                                            RecordText(failed.toJson()));
  std::string text = reply.is_string() ? reply.get<std::string>() : std::string();
  auto json = ParseReply(text, "delay");
  if (!json) co_return Unexpected(json.error());
  co_return model::Delay::fromJson(*json);
}

QCoro::Task<Result<std::int64_t>> CoreHandler::getMemory() {
  std::string reply = co_await Text(ActionMethod::getMemory);
  if (reply.empty()) co_return std::int64_t{0};
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(reply.data(), reply.data() + reply.size(), value);
  if (ec != std::errc() || end != reply.data() + reply.size())
    co_return Unexpected("memory: \"" + reply + "\" is not a whole number");
  co_return value;
}

QCoro::Task<std::string> CoreHandler::validateConfig(std::string config) {
  return Text(ActionMethod::validateConfig, std::move(config));
}

QCoro::Task<std::string> CoreHandler::updateConfig(model::UpdateConfigParams params) {
  return Text(ActionMethod::updateConfig, RecordText(params.toJson()), kConfigTimeout);
}

QCoro::Task<bool> CoreHandler::initVorne(std::string homeDirectory) {
  return Bool(ActionMethod::initVorne, std::move(homeDirectory));
}

QCoro::Task<bool> CoreHandler::setState(model::CoreState state) {
  return Bool(ActionMethod::setState, RecordText(state.toJson()));
}

QCoro::Task<bool> CoreHandler::getIsInit() { return Bool(ActionMethod::getIsInit); }
QCoro::Task<bool> CoreHandler::startListener() { return Bool(ActionMethod::startListener); }
QCoro::Task<bool> CoreHandler::stopListener() { return Bool(ActionMethod::stopListener); }

QCoro::Task<> CoreHandler::startLog() {
  co_await service_.sendAction(ResultKind::Untyped, ActionMethod::startLog);
}
QCoro::Task<> CoreHandler::stopLog() { co_await Bool(ActionMethod::stopLog); }
QCoro::Task<> CoreHandler::resetTraffic() {
  co_await service_.sendAction(ResultKind::Untyped, ActionMethod::resetTraffic);
}
QCoro::Task<> CoreHandler::closeConnections() { co_await Bool(ActionMethod::closeConnections); }
QCoro::Task<> CoreHandler::forceGc() { co_await Bool(ActionMethod::forceGc); }

QCoro::Task<Result<model::TrafficSample>> CoreHandler::getTraffic() {
  co_return ReadTrafficSample(co_await Text(ActionMethod::getTraffic));
}

QCoro::Task<Result<model::TrafficSample>> CoreHandler::getTotalTraffic() {
  co_return ReadTrafficSample(co_await Text(ActionMethod::getTotalTraffic));
}

}  // namespace veyra::app::controller
