/*
 * Turns the panel's JSON documents into plain records and back. A reader wraps the value in a
 * JsonFields, fetches key after key and checks f.ok() at the end, so one wrong kind drops the
 * whole record rather than leaving a half-filled one. Nested objects get a JsonFields of their
 * own, whose error is handed to the outer one before that check. The byte-character functions
 * convert between UTF-8 text and text that holds one byte per character.
 */
#include "app/account/panel_records.h"

#include <QString>
#include <QStringDecoder>
#include <array>

#include "app/model/utils.h"

namespace veyra::app::account {
namespace {

// Presence alone decides: an optional<bool> that holds false gives false, not null.
Json OrNull(const auto& v) {
  if (!v) return nullptr;
  return Json(*v);
}

// "true when the value is the number 1".
bool IsOne(const Json& v) { return v.is_number() && v.get<double>() == 1.0; }

}  // namespace

// Only an absent path takes the default; a path that is set but empty is returned as it is.
std::string PanelBootstrapConfig::effectiveApiPath() const {
  return apiPath ? *apiPath : std::string(kDefaultApiPath);
}

Result<PanelBootstrapConfig> readPanelBootstrapConfig(const Json& value) {
  JsonFields f(value, "bootstrap configuration");
  PanelBootstrapConfig c;
  // f.ok() is asked first so that an error f already holds is not hidden by this message. An
  // absent key and an explicit null are the same here.
  if (f.ok() && f.any("domain").is_null()) return Unexpected("Domain field is required");
  if (auto domains = f.texts("domain"))
    for (const auto& d : *domains) c.domains.push_back(QUrl(QString::fromStdString(d)));
  if (const Json* version = f.object("version")) {
    JsonFields v(*version, "\"version\"");
    std::map<std::string, std::string> map;
    // A null entry gives no text and is left out of the map; an entry of another kind than text
    // sets v's error.
    for (const auto& [key, _] : version->items())
      if (auto t = v.text(key)) map[key] = *t;
    if (!v.ok()) f.fail(v.error().Message());
    c.version = std::move(map);
  }
  c.download = f.text("download");
  c.notes = f.text("notes");
  c.crispId = f.text("crisp_id").value_or("");
  c.apiPath = f.text("api_path");
  // The text is not kept. The call still checks the kind, so a number under this key or the next
  // fails the read.
  f.text("app_name_note");
  f.text("force_invit");
  if (const Json* cust = f.object("cust_domain")) {
    JsonFields d(*cust, "\"cust_domain\"");
    CustomDomainInfo info;
    info.status = d.boolean("status").value_or(false);
    info.ipDomain = d.text("ipDomain").value_or("");
    info.domain = d.text("domain").value_or("");
    info.notSafe = d.boolean("notSafe").value_or(false);
    if (!d.ok()) f.fail(d.error().Message());
    c.custDomain = info;
  }
  if (const Json* ui = f.object("ui_control")) {
    JsonFields s(*ui, "\"ui_control\"");
    // No value_or here: an absent switch has to stay distinct from false.
    PanelUiSwitches sw{s.boolean("go_website"), s.boolean("go_gift_card"), s.boolean("go_crisp")};
    if (!s.ok()) f.fail(s.error().Message());
    c.uiControl = sw;
  }
  if (!f.ok()) return Unexpected(f.error());
  return c;
}

Json writePanelBootstrapConfig(const PanelBootstrapConfig& c) {
  Json out = Json::object();
  Json domains = Json::array();
  for (const auto& d : c.domains) domains.push_back(d.toString().toStdString());
  out["domain"] = domains;
  out["version"] = c.version ? Json(*c.version) : Json(nullptr);
  out["download"] = OrNull(c.download);
  out["notes"] = OrNull(c.notes);
  out["crisp_id"] = c.crispId;
  // Writes the path in use, not the stored field, so reading the output back gives "api/v1" as a
  // set value where apiPath was absent.
  out["api_path"] = c.effectiveApiPath();
  if (c.custDomain)
    out["cust_domain"] = {{"status", c.custDomain->status},
                          {"ipDomain", c.custDomain->ipDomain},
                          {"domain", c.custDomain->domain},
                          {"notSafe", c.custDomain->notSafe}};
  if (c.uiControl)
    out["ui_control"] = {{"go_website", OrNull(c.uiControl->goWebsite)},
                         {"go_gift_card", OrNull(c.uiControl->goGiftCard)},
                         {"go_crisp", OrNull(c.uiControl->goCrisp)}};
  out["selected_domain"] =
      c.selectedDomain ? Json(c.selectedDomain->toString().toStdString()) : Json(nullptr);
  return out;
}

Result<PanelGuestConfig> readPanelGuestConfig(const Json& value) {
  JsonFields f(value, "guest configuration");
  PanelGuestConfig g;
  // This list is lenient: a value that is no array leaves it empty, and an entry that is no text
  // is taken in its text form, 3 as "3".
  if (const Json& list = f.any("email_whitelist_suffix"); list.is_array())
    for (const auto& e : list) g.emailWhitelistSuffix.push_back(textForm(e));
  g.tosUrl = f.text("tos_url");
  g.isEmailVerify = f.whole("is_email_verify").value_or(0);
  g.isInviteForce = f.whole("is_invite_force").value_or(0);
  g.isRecaptcha = f.whole("is_recaptcha").value_or(0);
  g.recaptchaSiteKey = f.text("recaptcha_site_key").value_or("");
  g.appDescription = f.text("app_description").value_or("");
  g.appUrl = f.text("app_url").value_or("");
  g.logo = f.text("logo");
  if (!f.ok()) return Unexpected(f.error());
  return g;
}

Json writePanelGuestConfig(const PanelGuestConfig& g) {
  return {{"email_whitelist_suffix", g.emailWhitelistSuffix},
          {"tos_url", OrNull(g.tosUrl)},
          {"is_email_verify", g.isEmailVerify},
          {"is_invite_force", g.isInviteForce},
          {"is_recaptcha", g.isRecaptcha},
          {"recaptcha_site_key", g.recaptchaSiteKey},
          {"app_description", g.appDescription},
          {"app_url", g.appUrl},
          {"logo", OrNull(g.logo)}};
}

Result<PanelUser> readPanelUser(const Json& value) {
  JsonFields f(value, "user");
  PanelUser u;
  u.email = f.requiredText("email");
  u.transferEnable = f.requiredWhole("transfer_enable");
  u.lastLoginAt = f.whole("last_login_at");
  u.createdAt = f.whole("created_at");
  // IsOne takes only a number equal to 1, so true and "1" read as false here without failing the
  // read.
  u.banned = IsOne(f.any("banned"));
  u.remindExpire = IsOne(f.any("remind_expire"));
  u.remindTraffic = IsOne(f.any("remind_traffic"));
  u.expiredAt = f.whole("expired_at");
  // Takes a number given as text too and rounds halves away from zero: "12.5" gives 13. The call
  // has no access to f, so it cannot fail the read.
  u.balance = model::roundToIntOrNull(f.any("balance"));
  u.commissionBalance = model::roundToIntOrNull(f.any("commission_balance"));
  u.planId = f.whole("plan_id");
  u.discount = f.number("discount");
  u.commissionRate = f.number("commission_rate");
  // An id is taken in its text form, 42 as "42". Null is kept out so that an absent id stays
  // empty.
  if (const Json& t = f.any("telegram_id"); !t.is_null()) u.telegramId = textForm(t);
  u.uuid = f.requiredText("uuid");
  u.avatarUrl = f.text("avatar_url");
  u.u = f.whole("u").value_or(0);
  u.d = f.whole("d").value_or(0);
  u.token = f.text("token");
  u.subscribeUrl = f.text("subscribe_url");
  u.resetDay = f.whole("reset_day");
  if (!f.ok()) return Unexpected(f.error());
  return u;
}

namespace {

// A bool (true 1, false 0) or a whole number; 0 when absent.
std::int64_t BoolOrWhole(JsonFields& f, std::string_view key) {
  // Bools are settled here, so whole() sees only the rest, where the text "1" and the number 1.5
  // are errors and an absent key gives 0.
  const Json& v = f.any(key);
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return f.whole(key).value_or(0);
}

// The plan's price keys with their fields, in the record's order.
template <class Plan>
auto Prices(Plan& p) {
  // The pointers lead into p, so the plan must outlive the array. For a const plan they point to
  // const fields, which lets the reader and the writer share this table: a price added here, with
  // the array size raised, is both read and written.
  return std::array<std::pair<const char*, decltype(&p.monthPrice)>, 8>{{
      {"month_price", &p.monthPrice},
      {"quarter_price", &p.quarterPrice},
      {"half_year_price", &p.halfYearPrice},
      {"year_price", &p.yearPrice},
      {"two_year_price", &p.twoYearPrice},
      {"three_year_price", &p.threeYearPrice},
      {"onetime_price", &p.onetimePrice},
      {"reset_price", &p.resetPrice},
  }};
}

}  // namespace

Result<PanelPlan> readPanelPlan(const Json& value) {
  JsonFields f(value, "plan");
  PanelPlan p;
  p.id = f.requiredWhole("id");
  p.groupId = f.requiredWhole("group_id");
  p.transferEnable = f.requiredWhole("transfer_enable");
  p.name = f.requiredText("name");
  p.show = BoolOrWhole(f, "show");
  p.sort = f.whole("sort");
  p.renew = BoolOrWhole(f, "renew");
  p.content = f.text("content");
  for (auto [key, field] : Prices(p)) *field = model::roundToIntOrNull(f.any(key));
  p.resetTrafficMethod = f.whole("reset_traffic_method");
  p.deviceLimit = f.whole("device_limit");
  p.speedLimit = f.whole("speed_limit");
  p.capacityLimit = f.whole("capacity_limit");
  p.createdAt = f.requiredWhole("created_at");
  p.updatedAt = f.requiredWhole("updated_at");
  if (!f.ok()) return Unexpected(f.error());
  return p;
}

Json writePanelPlan(const PanelPlan& p) {
  Json out = {{"id", p.id},
              {"group_id", p.groupId},
              {"transfer_enable", p.transferEnable},
              {"name", p.name},
              {"show", p.show},
              {"sort", OrNull(p.sort)},
              {"renew", p.renew},
              {"content", OrNull(p.content)}};
  for (auto [key, field] : Prices(p)) out[key] = OrNull(*field);
  out["reset_traffic_method"] = OrNull(p.resetTrafficMethod);
  out["device_limit"] = OrNull(p.deviceLimit);
  out["speed_limit"] = OrNull(p.speedLimit);
  out["capacity_limit"] = OrNull(p.capacityLimit);
  out["created_at"] = p.createdAt;
  out["updated_at"] = p.updatedAt;
  return out;
}

Json writePanelUser(const PanelUser& u) {
  auto millis = [](const std::optional<std::int64_t>& s) {
    return s ? Json(*s * 1000) : Json(nullptr);
  };
  // Not the reverse of readPanelUser: two times are in milliseconds, expired_at keeps its unit,
  // and banned and the reminders are bools, which IsOne would read as false.
  return {{"email", u.email},
          {"transfer_enable", u.transferEnable},
          {"last_login_at", millis(u.lastLoginAt)},
          {"created_at", millis(u.createdAt)},
          {"banned", u.banned},
          {"remind_expire", u.remindExpire},
          {"remind_traffic", u.remindTraffic},
          {"expired_at", OrNull(u.expiredAt)},
          {"balance", OrNull(u.balance)},
          {"commission_balance", OrNull(u.commissionBalance)},
          {"plan_id", OrNull(u.planId)},
          {"discount", OrNull(u.discount)},
          {"commission_rate", OrNull(u.commissionRate)},
          {"telegram_id", OrNull(u.telegramId)},
          {"uuid", u.uuid},
          {"avatar_url", OrNull(u.avatarUrl)},
          {"u", u.u},
          {"d", u.d},
          {"token", OrNull(u.token)},
          {"subscribe_url", OrNull(u.subscribeUrl)},
          {"reset_day", OrNull(u.resetDay)}};
}

// Latin-1 maps a byte to the character of the same number, so no byte is lost: "é" is the bytes C3
// A9, which become U+00C3 and U+00A9, four bytes in UTF-8.
std::string byteCharsFromBytes(std::string_view bytes) {
  return QString::fromLatin1(bytes.data(), qsizetype(bytes.size())).toUtf8().toStdString();
}

std::string utf8FromByteChars(std::string_view text) {
  const QString chars = QString::fromUtf8(text.data(), qsizetype(text.size()));
  QByteArray bytes;
  bytes.reserve(chars.size());
  // Narrows a character to the byte of its number: U+00C3 U+00A9 gives C3 A9, which decodes to
  // "é". The loop runs over UTF-16 units, so a character beyond U+FFFF gives two question marks.
  for (QChar c : chars) bytes.append(char(c.unicode() <= 0xFF ? c.unicode() : '?'));
  return QString::fromUtf8(bytes).toStdString();
}

Result<std::string> utf8FromByteCharsStrict(std::string_view text) {
  // Malformed input becomes U+FFFD here, which is above 0xFF, so the loop rejects it as well.
  const QString chars = QString::fromUtf8(text.data(), qsizetype(text.size()));
  QByteArray bytes;
  bytes.reserve(chars.size());
  for (QChar c : chars) {
    if (c.unicode() > 0xFF) return Unexpected("the text holds a character above one byte");
    bytes.append(char(c.unicode()));
  }
  // Stateless makes a sequence cut off at the end an error, where a stateful decoder would wait
  // for more bytes; a lone C3 fails.
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // decode(bytes) returns a proxy that does its work on conversion to QString, so the type must be
  // spelled out and hasError() asked only afterwards.
  const QString decoded = decode(bytes);
  if (decode.hasError()) return Unexpected("the text is not UTF-8");
  return decoded.toStdString();
}

}  // namespace veyra::app::account
