/*
 * Chooses the panel that the client talks to, and handles the remote launch notice. The selection
 * races the built-in links for a bootstrap configuration, stores the winner in the shared
 * PanelClient, tries the custom domain if one is switched on, and otherwise takes or races the
 * listed domains on the guest configuration route. The configuration must be in the client before
 * a guest request is made, because the API path is read from there. Failures end as error values
 * or empty results with a log line, and in races they are delayed so that a slower success can
 * win.
 */
#include "app/account/panel_discovery.h"

#include <QDesktopServices>
#include <QGuiApplication>

#include "app/account/console.h"
#include "app/account/panel_cipher.h"
#include "app/controller/global_state.h"
#include "app/controller/http_proxy.h"
#include "app/model/utils.h"

namespace veyra::app::account {
bool isWebAddress(const QUrl& url) {
  return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") &&
         !url.host().isEmpty();
}

namespace {

std::string Text(const QUrl& url) { return url.toString().toStdString(); }

}  // namespace

// Needs a GUI application too: the cast gives null under a plain QCoreApplication or with no
// application object, and the answer is then no.
bool DesktopUrlOpener::canOpen(const QUrl& url) const {
  return isWebAddress(url) && qobject_cast<QGuiApplication*>(QCoreApplication::instance());
}

void DesktopUrlOpener::open(const QUrl& url) { QDesktopServices::openUrl(url); }

// The opener is declared first, so it is destroyed after the selector that points to it.
PanelDomainSelector& PanelDomainSelector::instance() {
  static DesktopUrlOpener opener;
  static PanelDomainSelector selector({&PanelClient::instance(),
                                       &controller::GlobalState::instance(),
                                       &ServiceValues::current(), &opener});
  return selector;
}

// The pointers in the options are not owned and must outlive the selector. The network manager is
// built from options_, so that member has to stay declared before network_.
PanelDomainSelector::PanelDomainSelector(PanelDomainSelectorOptions options)
    : options_(options),
      network_(controller::newNetworkAccessManager(*options_.state)) {}

std::vector<std::string> PanelDomainSelector::builtInPanelLinks() const {
  // The qualification is needed: inside the class the plain name finds this member and hides the
  // free function.
  return account::builtInPanelLinks(*options_.values);
}

// Fetches one link and reads its body as base64 around a JSON document. The link is taken by value
// because the coroutine outlives the list it came from.
QCoro::Task<Result<PanelBootstrapConfig>> PanelDomainSelector::fetchBootstrapConfig(
    std::string link) {
  QNetworkRequest request{QUrl(QString::fromStdString(link))};
  PanelReply reply = co_await transfer(*network_, options_.client->clock(), request, "GET", {},
                                       options_.linkTimeout);
  // The starting value covers any answered status other than 200, such as 404, which no branch
  // below handles.
  Result<PanelBootstrapConfig> config = Unexpected("Invalid status code");
  if (!reply.status) {
    config = Unexpected(reply.transportError);
  } else if (*reply.status == 200) {
    // Decoding aborts on the first foreign character, so a trailing newline would spoil a good
    // body if it were not trimmed.
    auto bytes = QByteArray::fromBase64Encoding(reply.body.trimmed(),
                                                QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes) {
      config = Unexpected("Invalid base64 data");
    } else {
      // One character per byte: the document is read as the bytes it holds.
      Json value = Json::parse(byteCharsFromBytes((*bytes).toStdString()), nullptr, false);
      if (value.is_discarded())
        config = Unexpected("the bootstrap document is not JSON");
      else
        config = readPanelBootstrapConfig(value);
    }
  }
  if (config) co_return config;
  model::appLog("Link " + model::maskText(logAddress(QUrl(QString::fromStdString(link)))) +
                " access failed: " + config.error().Message());
  // A failure is held back so that it does not win the race. With a delay of 5 s, a link that
  // fails at once still loses to one that answers after 3 s.
  co_await controller::Sleep(options_.client->clock(), options_.failureDelay);
  // The caller learns only which link failed; the cause is in the log line above.
  co_return Unexpected("链接 " + link + " 测试失败");
}

QCoro::Task<std::optional<PanelGuestConfig>> PanelDomainSelector::fetchGuestConfig(QUrl domain) {
  const auto& config = options_.client->bootstrapConfig();
  const std::string api = config ? config->effectiveApiPath() : std::string(kDefaultApiPath);
  QString address = domain.scheme() + "://" + domain.host();
  // A port other than the scheme's default is part of the address.
  if (domain.port() != -1 && domain.port() != defaultPort(domain.scheme()))
    address += ":" + QString::number(domain.port());
  address += "/" + QString::fromStdString(api) + "/guest/comm/config";
  // Goes through the client's send rather than the selector's own manager, so the custom domain
  // rewriting applies to this request.
  PanelReply reply = co_await options_.client->send("GET", QUrl(address));
  Result<PanelGuestConfig> guest = Unexpected("no guest configuration");
  if (!reply.status) {
    guest = Unexpected(reply.transportError);
  } else if (*reply.status < 200 || *reply.status > 299) {
    guest = Unexpected("status " + std::to_string(*reply.status));
  } else if (*reply.status != 200) {
    // Another 2xx status, such as 204, gives none without a log line.
    co_return std::nullopt;
  } else if (auto body = answerObject(reply); !body) {
    // body stays in scope for the branches below, which keeps the iterator into it valid.
    guest = Unexpected(body.error());
  } else if (auto it = body->find("data"); it == body->end() || !it->is_object()) {
    guest = Unexpected("\"data\" is not an object");
  } else {
    guest = readPanelGuestConfig(*it);
  }
  if (guest) co_return *guest;
  consoleLine("Error getting guest config: " + guest.error().Message());
  co_return std::nullopt;
}

// Wraps the guest request for the race: success completes at once, failure only after the delay.
QCoro::Task<Result<QUrl>> PanelDomainSelector::probePanelDomain(QUrl domain) {
  auto guest = co_await fetchGuestConfig(domain);
  if (!guest) {
    co_await controller::Sleep(options_.client->clock(), options_.failureDelay);
    co_return Unexpected("域名 " + Text(domain) + " 测试失败：无有效数据");
  }
  // Probes that lost the race keep running, so a later answer must not replace the configuration
  // stored by an earlier one.
  if (!options_.client->guestConfig()) {
    options_.client->setGuestConfig(*guest);
    consoleLine("域名 " + Text(domain) + " 响应成功");
  } else {
    consoleLine("域名 " + Text(domain) + " 响应成功，但已存在配置");
  }
  co_return domain;
}

QCoro::Task<std::optional<PanelBootstrapConfig>> PanelDomainSelector::selectPanelDomain() {
  PanelClient& client = *options_.client;
  std::vector<QCoro::Task<Result<PanelBootstrapConfig>>> fetches;
  // Each task starts running when it is created, so the links are fetched side by side.
  for (auto& link : builtInPanelLinks()) fetches.push_back(fetchBootstrapConfig(link));
  Result<PanelBootstrapConfig> won = co_await firstToComplete(std::move(fetches));
  // The first to complete was a failure, which means that no link succeeded before that failure's
  // delay ran out.
  if (!won) {
    consoleLine("Error selecting panel domain: " + won.error().Message());
    co_return std::nullopt;
  }
  PanelBootstrapConfig config = *won;
  // Stored before a domain is known, because the guest requests below depend on it.
  client.setBootstrapConfig(config);

  if (config.custDomain && config.custDomain->status) {
    const QUrl custom(QString::fromStdString(config.custDomain->domain));
    if (auto guest = co_await fetchGuestConfig(custom)) {
      client.setGuestConfig(*guest);
      config.selectedDomain = custom;
      client.setBootstrapConfig(config);
      consoleLine("域名 " + config.custDomain->domain + " 响应成功");
      co_return config;
    }
    config.custDomain.reset();  // no request is rewritten from now on
    // The reset above changed only the local copy; the client stops rewriting once it is handed
    // over.
    client.setBootstrapConfig(config);
  }

  if (config.domains.empty()) {
    consoleLine("Error selecting panel domain: the configuration has no domain");
    co_return std::nullopt;
  }
  QUrl selected = config.domains.front();
  if (config.domains.size() < 2) {
    // A single domain is taken without a race, and a missing guest configuration replaces any
    // stored one.
    client.setGuestConfig(co_await fetchGuestConfig(selected));
  } else {
    std::vector<QCoro::Task<Result<QUrl>>> probes;
    for (const auto& domain : config.domains) probes.push_back(probePanelDomain(domain));
    Result<QUrl> best = co_await firstToComplete(std::move(probes));
    if (best) {
      selected = *best;
      model::appLog("Selected best domain: " + model::maskText(Text(selected)));
    } else {
      // The selection does not fail here: it stays on the first listed domain.
      model::appLog("All domain tests failed: " + best.error().Message());
    }
  }
  config.selectedDomain = selected;
  client.setBootstrapConfig(config);
  co_return config;
}

// The notice travels enciphered in a response header, and the body is not used. An absent header
// or the text "null" counts as missing data.
QCoro::Task<std::optional<Json>> PanelDomainSelector::fetchRemoteNoticeMap() {
  QNetworkRequest request{QUrl(QString::fromStdString(options_.values->noticeAddress))};
  PanelReply reply = co_await transfer(*network_, options_.client->clock(), request, "GET", {},
                                       options_.noticeTimeout);
  Result<Json> map = Unexpected("Missing data");
  if (!reply.status) {
    map = Unexpected(reply.transportError);
  } else if (*reply.status != 200) {
    map = Unexpected("Failed to fetch time data");
  } else if (auto header = reply.header("x-oss-meta-crc32"); header && *header != "null") {
    Json value = Json::parse(decryptPanelText(header->toStdString(), *options_.values), nullptr,
                             false);
    // A text that does not parse gives a discarded value, which is no object either, so one check
    // covers both.
    if (value.is_object())
      map = value;
    else
      map = Unexpected("the notice is not a JSON object");
  }
  if (map) co_return *map;
  consoleLine("Error getting time data: " + map.error().Message());
  co_return std::nullopt;
}

// Opens the address in "S" only if the list in "T" names "veyra". A missing or empty address ends
// quietly, a non-web one with a console line.
QCoro::Task<> PanelDomainSelector::checkRemoteLaunchNotice() {
  auto map = co_await fetchRemoteNoticeMap();
  if (!map) co_return;
  JsonFields f(*map, "notice");
  bool forUs = false;
  if (const Json& targets = f.any("T"); targets.is_array())
    for (const auto& t : targets) forUs = forUs || textForm(t) == "veyra";
  if (!forUs) co_return;
  const Json& s = f.any("S");
  const std::string address = s.is_null() ? "" : textForm(s);
  if (address.empty()) co_return;
  const QUrl url(QString::fromStdString(address));
  // Only web addresses are opened.
  if (!isWebAddress(url)) {
    consoleLine("Error getTime: not a web address");
    co_return;
  }
  if (options_.opener->canOpen(url)) options_.opener->open(url);
}

}  // namespace veyra::app::account
