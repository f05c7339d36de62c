// The logs page's logic: the keyed throttle of incoming lists, the level and search filter, the
// row-height cache, the list model of the passing lines with their heights, the remembered
// scroll offset, whether the page counts as current, and the export action.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QHash>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/clock.h"
#include "app/controller/derived.h"
#include "app/controller/global_state.h"
#include "app/model/engine_views.h"
#include "app/screens/widgets/screen_state.h"

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

// One pending timer per tag: while one is pending, throttle does nothing and returns true;
// otherwise it arms one and returns false. A fired timer is removed before its action runs.
class KeyedThrottle {
 public:
  explicit KeyedThrottle(controller::Clock& clock) : clock_(clock) {}
  // The process's one throttle, on the system clock.
  static KeyedThrottle& instance();
  bool throttle(const std::string& tag, std::function<void()> action, controller::Millis duration);
  bool pending(const std::string& tag) const { return timers_.count(tag) != 0; }

 private:
  controller::Clock& clock_;
  std::map<std::string, std::unique_ptr<controller::Timer>> timers_;
};

// Every keyword must equal the level's name; the lower-cased query must be in the lower-cased
// payload, else in the level's name.
bool logPasses(const model::Log& log, const QStringList& keywords, const QString& query);
std::vector<model::Log> filterLogs(const std::vector<model::Log>& logs, const QStringList& keywords,
                                   const QString& query);

// "YYYY-MM-DD HH:MM:SS.mmm" in local time, then three digits of microseconds when not zero.
QString formatLogTime(const model::DateTime& time);

// Payload text -> laid-out height, at most kMax entries; the oldest goes first.
class RowHeightCache {
 public:
  static constexpr std::size_t kMax = 1000;
  std::optional<double> find(const QString& payload) const;
  void store(const QString& payload, double height);
  // Cached, else measured and stored.
  double heightOf(const QString& payload, const std::function<double(const QString&)>& measure);
  void clear();
  std::size_t size() const { return heights_.size(); }

 private:
  QHash<QString, double> heights_;
  std::deque<QString> order_;
};

// The passing lines, oldest first, each with its row height.
class LogsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by LogsPageModel")

 public:
  enum Role { PayloadRole = Qt::UserRole + 1, LevelRole, TimeRole, HeightRole, KeyRole };
  // `height`: a row's height from its payload text (the empty text when none).
  explicit LogsModel(std::function<double(const QString&)> height, QObject* parent = nullptr)
      : QAbstractListModel(parent), height_(std::move(height)) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Resets only when the lines differ.
  void setLogs(std::vector<model::Log> logs);
  // The heights changed (a new list width).
  void heightsChanged();
  const std::vector<model::Log>& logs() const { return logs_; }
  Q_INVOKABLE double rowHeight(int row) const;

 private:
  std::function<double(const QString&)> height_;
  std::vector<model::Log> logs_;
};

// What the page does outside itself.
struct LogsPageDeps {
  controller::GlobalState* state = nullptr;
  KeyedThrottle* throttle = nullptr;
  // Runs `fn` after the next frame.
  std::function<void(std::function<void()>)> afterFrame;
  // The payload's height at the width in the large body text.
  std::function<double(const QString&, double width)> measure;
  // The shared line heights of the small and medium body texts.
  std::function<double(const QString& style)> lineHeight;
  // exportLogsToFile of the app controller.
  std::function<QCoro::Task<Result<bool>>()> exportLogs;
  // The loading wrapper on a frame state (a failure shown under the title) and the message
  // dialog.
  std::function<QCoro::Task<std::optional<bool>>(
      QObject* frame, std::function<QCoro::Task<Result<bool>>()> work, QString title)>
      runWithLoading;
  std::function<void(QString title, QString message)> showMessage;
  // The process's: the app root's state and controller, the system clock's throttle, the render
  // pause's frames, the theme's fonts.
  static LogsPageDeps Process();
};

class LogsPageModel : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(LogsModel* model READ model CONSTANT)
  Q_PROPERTY(bool empty READ empty NOTIFY logsChanged)
  Q_PROPERTY(int count READ count NOTIFY logsChanged)
  // The rows' heights together.
  Q_PROPERTY(double totalHeight READ totalHeight NOTIFY heightsChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY filterChanged)
  Q_PROPERTY(QStringList keywords READ keywords WRITE setKeywords NOTIFY filterChanged)
  Q_PROPERTY(double listWidth READ listWidth WRITE setListWidth NOTIFY listWidthChanged)
  Q_PROPERTY(bool current READ current NOTIFY currentChanged)
  Q_PROPERTY(double rememberedOffset READ rememberedOffsetValue WRITE writeRememberedOffset NOTIFY
                 rememberedOffsetChanged)
  // The list's first offset: the remembered one, or the newest end (-1) when that is 0.
  Q_PROPERTY(double initialOffset READ initialOffset CONSTANT)

 public:
  static constexpr controller::Millis kThrottle{300};

  explicit LogsPageModel(QObject* parent = nullptr);
  LogsPageModel(LogsPageDeps deps, controller::Clock& clock, QObject* parent = nullptr);
  ~LogsPageModel() override;

  LogsModel* model() { return &model_; }
  bool empty() const { return model_.rowCount() == 0; }
  int count() const { return model_.rowCount(); }
  double totalHeight();
  QString query() const { return query_; }
  void setQuery(const QString& query);
  QStringList keywords() const { return keywords_; }
  void setKeywords(const QStringList& keywords);
  double listWidth() const { return listWidth_; }
  // A different width empties the row-height cache.
  void setListWidth(double width);
  bool current() const { return current_ ? current_->Read() : false; }

  // Process-wide: set by every scroll of the list, read by the next page.
  static double rememberedOffset();
  static void setRememberedOffset(double offset);
  double rememberedOffsetValue() const { return rememberedOffset(); }
  void writeRememberedOffset(double offset);
  double initialOffset() const { return initialOffset_; }

  // The export action: the controller's export under the loading wrapper titled `exportLogs`;
  // a written file shows "Export Success" under `tip`. `frameState`: the page frame's state;
  // without one nothing happens.
  Q_INVOKABLE void exportLogs(QObject* frameState);

  const std::vector<model::Log>& holderLogs() const { return holderLogs_; }
  const RowHeightCache& cache() const { return cache_; }
  double rowHeight(const QString& payload);

 signals:
  void logsChanged();
  void filterChanged();
  void listWidthChanged();
  void heightsChanged();
  void currentChanged();
  void rememberedOffsetChanged();

 private:
  void OnList(const model::SharedList<model::Log>& list);
  void Update();
  void Refilter();

  LogsPageDeps deps_;
  LogsModel model_;
  RowHeightCache cache_;
  std::vector<model::Log> latest_;
  std::vector<model::Log> holderLogs_;
  const void* latestIdentity_ = nullptr;
  QString query_;
  QStringList keywords_;
  double listWidth_ = 0;
  double initialOffset_ = -1;
  std::unique_ptr<controller::Derived<bool>> current_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veyra::app::screens
