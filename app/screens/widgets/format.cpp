/*
 * Turns byte counts and subscription usage into display text and a progress value. The free
 * functions do the work, with the label for "no expiry" passed in; the Format methods of the same
 * names wrap them for QML, converting the types and looking that label up in Texts.
 */
#include "app/screens/widgets/format.h"

#include <QDateTime>
#include <QQmlEngine>
#include <algorithm>

#include "app/model/app_state.h"
#include "app/screens/widgets/texts.h"

namespace veyra::app::screens {

std::string formatTrafficValue(std::int64_t bytes) {
  const model::TrafficValue value{bytes};
  return value.NumberText() + " " + std::string(model::ValueName(value.Unit()));
}

SubscriptionLine subscriptionLine(const model::SubscriptionInfo& info, const QString& infinite) {
  SubscriptionLine line;
  // Returning here also keeps a zero total out of the division below.
  if (info.total == 0) return line;
  const std::int64_t used = info.upload + info.download;
  line.shown = true;
  // 20 GB used of 10 GB gives 2.0, held at 1.0; the text still shows the real usage.
  line.progress = std::clamp(static_cast<double>(used) / static_cast<double>(info.total), 0.0, 1.0);
  const QString expiry =
      info.expire != 0
          ? QDateTime::fromSecsSinceEpoch(info.expire).toString(QStringLiteral("yyyy-MM-dd"))
          : infinite;
  line.text = QString::fromStdString(formatTrafficValue(used)) + " / " +
              QString::fromStdString(formatTrafficValue(info.total)) + " · " + expiry;
  return line;
}

Format* Format::create(QQmlEngine*, QJSEngine*) { return new Format; }

QString Format::formatTrafficValue(qint64 bytes) {
  // The screens:: prefix is needed, as the bare name would find this method itself.
  return QString::fromStdString(screens::formatTrafficValue(bytes));
}

QVariantMap Format::subscriptionLine(qint64 upload, qint64 download, qint64 total,
                                     qint64 expire) {
  model::SubscriptionInfo info;
  info.upload = upload;
  info.download = download;
  info.total = total;
  info.expire = expire;
  const auto line =
      screens::subscriptionLine(info, Texts::instance()->localizedText(QStringLiteral("infiniteTime")));
  return {{QStringLiteral("shown"), line.shown},
          {QStringLiteral("progress"), line.progress},
          {QStringLiteral("text"), line.text}};
}

}  // namespace veyra::app::screens
