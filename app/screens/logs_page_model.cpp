/*
 * Turns the shared log list into the page's rows while limiting how often they are rebuilt. A new
 * list is copied to latest_ at once, then passes through the throttle and, where one is given, a
 * frame callback before it becomes holderLogs_, which the filter reduces to the model's rows. Row
 * heights are computed on demand from the payload, through a cache that is valid for one list
 * width. The delayed steps check alive_ because the throttle and frame callbacks can outlast the
 * page. The scroll offset sits in a file-wide variable, so it passes from one page object to the
 * next.
 */
#include "app/screens/logs_page_model.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QPointer>
#include <QTextLayout>
#include <algorithm>

#include "app/controller/app_controller.h"
#include "app/controller/derived_providers.h"
#include "app/screens/app_root.h"
#include "app/screens/widgets/dialog_host.h"
#include "app/screens/widgets/texts.h"
#include "app/screens/widgets/theme.h"

namespace veyra::app::screens {

namespace {

// The name is passed with its length, so it need not end in a null.
QString LevelName(model::LogLevel level) {
  const auto name = model::ValueName(level);
  return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

QString PayloadOf(const model::Log& log) {
  return log.payload ? QString::fromStdString(*log.payload) : QString();
}

// Shared by the pages of the process; 0 also stands for nothing remembered, which the constructor
// turns into -1.
double remembered = 0;

// The text's height laid out at `width` in `font`; the empty text is one line.
double LaidOutHeight(const QString& text, const QFont& font, double width) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  double height = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The page's list width is 0 until it is set, so at least 1 is used to give the line a
    // positive width.
    line.setLineWidth(std::max(width, 1.0));
    height += line.height();
  }
  layout.endLayout();
  return height > 0 ? height : QFontMetricsF(font).height();
}

}  // namespace

// KeyedThrottle

KeyedThrottle& KeyedThrottle::instance() {
  // Not deleted, so no static destructor takes it away while timers still refer to it.
  static KeyedThrottle* throttle = new KeyedThrottle(controller::SystemClock::instance());
  return *throttle;
}

// The action that runs is the first caller's, at the end of the window; later ones are dropped, so
// an action has to read the current state when it runs. With a duration of 300, calls at 0, 100
// and 250 give one run at 300.
bool KeyedThrottle::throttle(const std::string& tag, std::function<void()> action,
                             controller::Millis duration) {
  if (timers_.count(tag)) return true;
  timers_[tag] = clock_.Start(duration, [this, tag, action = std::move(action)] {
    auto fire = action;
    timers_.erase(tag);  // drops this timer and the lambda: keep the action first
    // The tag is free by now, so the action can arm it again.
    fire();
  });
  return false;
}

// Filter

bool logPasses(const model::Log& log, const QStringList& keywords, const QString& query) {
  // A line has one level, so two different keywords let nothing pass. An empty query is contained
  // in any text and passes whatever the keywords allow.
  const QString level = LevelName(log.logLevel);
  for (const auto& k : keywords)
    if (k != level) return false;
  const QString q = query.toLower();
  if (log.payload && PayloadOf(log).toLower().contains(q)) return true;
  return level.contains(q);
}

std::vector<model::Log> filterLogs(const std::vector<model::Log>& logs, const QStringList& keywords,
                                   const QString& query) {
  std::vector<model::Log> out;
  for (const auto& log : logs)
    if (logPasses(log, keywords, query)) out.push_back(log);
  return out;
}

QString formatLogTime(const model::DateTime& time) {
  const qint64 micros = time.microsSinceEpoch;
  qint64 millis = micros / 1000;
  qint64 rest = micros % 1000;
  // Division rounds toward zero, so times before the epoch need a borrow: -1500 gives -1 and -500,
  // corrected to -2 ms and 500 microseconds.
  if (rest < 0) {
    rest += 1000;
    --millis;
  }
  const QDateTime at = time.isUtc ? QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC)
                                  : QDateTime::fromMSecsSinceEpoch(millis, Qt::LocalTime);
  QString text = at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
  // Padded to three digits: 7 microseconds after .123 gives .123007, where .1237 would be read as
  // another time.
  if (rest != 0) text += QStringLiteral("%1").arg(rest, 3, 10, QLatin1Char('0'));
  return text;
}

// RowHeightCache

std::optional<double> RowHeightCache::find(const QString& payload) const {
  auto it = heights_.constFind(payload);
  if (it == heights_.cend()) return std::nullopt;
  return *it;
}

// heights_ and order_ hold the same keys. Overwriting keeps a key's place, so age counts from its
// first store and not from its last use. At 1000 entries the front key goes before the new one
// enters, which keeps the size at 1000.
void RowHeightCache::store(const QString& payload, double height) {
  if (heights_.contains(payload)) {
    heights_[payload] = height;
    return;
  }
  if (heights_.size() >= static_cast<qsizetype>(kMax) && !order_.empty()) {
    heights_.remove(order_.front());
    order_.pop_front();
  }
  heights_.insert(payload, height);
  order_.push_back(payload);
}

// The optional separates a miss from a stored 0, so a height of 0 is not measured again.
double RowHeightCache::heightOf(const QString& payload,
                                const std::function<double(const QString&)>& measure) {
  if (auto h = find(payload)) return *h;
  const double h = measure(payload);
  store(payload, h);
  return h;
}

// Both must go together, or later evictions would work through keys no longer held.
void RowHeightCache::clear() {
  heights_.clear();
  order_.clear();
}

// LogsModel

int LogsModel::rowCount(const QModelIndex& parent) const {
  // Rows have no children, so a valid parent yields 0, as Qt expects of a list model.
  return parent.isValid() ? 0 : static_cast<int>(logs_.size());
}

QVariant LogsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto& log = logs_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case PayloadRole:
      return PayloadOf(log);
    case LevelRole:
      return LevelName(log.logLevel);
    case TimeRole:
      return formatLogTime(log.dateTime);
    case HeightRole:
      return height_(PayloadOf(log));
    case KeyRole:
      // Taken from the time and not from the row number, so it stays the same when older rows are
      // removed.
      return QString::fromStdString(model::ToString(log.dateTime));
    default:
      return {};
  }
}

QHash<int, QByteArray> LogsModel::roleNames() const {
  return {{PayloadRole, "payload"},
          {LevelRole, "level"},
          {TimeRole, "time"},
          {HeightRole, "rowHeight"},
          {KeyRole, "key"}};
}

// Finds the new list's first line among the held rows and compares the overlap. Held a b c and
// given b c d e, first is row 1 and kept is 2, so row 0 is removed and rows 2 to 3 are inserted.
// Lists that do not overlap this way, or an empty one, end in a reset.
void LogsModel::setLogs(std::vector<model::Log> logs) {
  if (logs == logs_) return;
  // A ring's next list: lines gone from the oldest end, new ones after the newest. Moving
  // only those rows keeps the view where it is.
  if (!logs_.empty() && !logs.empty()) {
    const auto first = std::find(logs_.begin(), logs_.end(), logs.front());
    const auto kept = static_cast<std::size_t>(logs_.end() - first);
    // The size test must come before std::equal, which reads kept lines from logs without checking
    // its end.
    if (first != logs_.end() && kept <= logs.size() &&
        std::equal(first, logs_.end(), logs.begin())) {
      const int dropped = static_cast<int>(first - logs_.begin());
      if (dropped > 0) {
        beginRemoveRows({}, 0, dropped - 1);
        logs_.erase(logs_.begin(), first);
        endRemoveRows();
      }
      if (logs.size() > kept) {
        // After the removal logs_ holds exactly kept rows, so the new ones start at that index.
        // Replacing the whole vector is fine between begin and end because the rows before it are
        // equal.
        beginInsertRows({}, static_cast<int>(kept), static_cast<int>(logs.size()) - 1);
        logs_ = std::move(logs);
        endInsertRows();
      }
      return;
    }
  }
  beginResetModel();
  logs_ = std::move(logs);
  endResetModel();
}

void LogsModel::heightsChanged() {
  // Without rows the last index below would be row -1.
  if (logs_.empty()) return;
  emit dataChanged(index(0), index(rowCount() - 1), {HeightRole});
}

double LogsModel::rowHeight(int row) const {
  if (row < 0 || row >= rowCount()) return 0;
  return height_(PayloadOf(logs_[static_cast<std::size_t>(row)]));
}

// LogsPageDeps

LogsPageDeps LogsPageDeps::Process() {
  // Needs an existing AppRoot: it is dereferenced at once, and the lambdas keep plain pointers to
  // it or its state.
  LogsPageDeps d;
  AppRoot* root = AppRoot::instance();
  d.state = &root->state();
  d.throttle = &KeyedThrottle::instance();
  auto* state = d.state;
  d.afterFrame = [state](std::function<void()> fn) {
    state->renderPause().afterNextFrame(std::move(fn));
  };
  d.measure = [](const QString& text, double width) {
    return LaidOutHeight(text, Theme::instance()->bodyLarge(), width);
  };
  d.lineHeight = [root](const QString& style) { return root->textHeight(style); };
  d.exportLogs = [state]() -> QCoro::Task<Result<bool>> {
    // Looked up when the export starts, so a missing controller becomes an error result for the
    // loading wrapper.
    auto* controller = appControllerOf(*state);
    if (!controller) co_return Unexpected("no app controller");
    co_return co_await controller->exportLogsToFile();
  };
  d.runWithLoading = [](QObject* frame, std::function<QCoro::Task<Result<bool>>()> work,
                        QString title) {
    return DialogHost::instance()->runWithLoading<bool>(frame, std::move(work), std::move(title));
  };
  d.showMessage = [](QString title, QString message) {
    DialogHost::instance()->showMessage(title, message);
  };
  return d;
}

// LogsPageModel

LogsPageModel::LogsPageModel(QObject* parent)
    : LogsPageModel(LogsPageDeps::Process(), controller::SystemClock::instance(), parent) {}

// deps must bring a state, and a throttle before the first new list arrives; the function members
// may be empty, as they are tested before use.
LogsPageModel::LogsPageModel(LogsPageDeps deps, controller::Clock& clock, QObject* parent)
    : ScreenState(clock, parent),
      deps_(std::move(deps)),
      model_([this](const QString& payload) { return rowHeight(payload); }, this) {
  initialOffset_ = remembered != 0 ? remembered : -1;
  auto& providers = deps_.state->providers();
  // The holder starts with the current lines.
  const auto& ring = providers.logsProvider.Read();
  latest_.assign(ring->begin(), ring->end());
  latestIdentity_ = ring.identity();
  holderLogs_ = latest_;
  // Runs before listening starts, so the first rows are there without a throttle or frame delay.
  Refilter();
  listen(providers.logsProvider,
         [this](const auto&, const model::SharedList<model::Log>& next) { OnList(next); });

  auto* state = deps_.state;
  current_ = std::make_unique<controller::Derived<bool>>([state] {
    auto& p = state->providers();
    const auto label = p.currentPageLabelProvider.Read();
    if (label == model::PageLabel::logs) return true;
    return label == model::PageLabel::tools &&
           controller::viewModeOf(p.viewWidthProvider.Read()) == model::ViewMode::mobile;
  });
  // Both values the computation reads are watched, since either can change the result.
  current_->watch(providers.currentPageLabelProvider).watch(providers.viewWidthProvider);
  listen(*current_, [this](bool, bool) { emit currentChanged(); });
}

// Clearing the flag makes throttle and frame callbacks that are still waiting return without
// touching the page.
LogsPageModel::~LogsPageModel() {
  *alive_ = false;
  release();  // before the derived value it listens to goes
}

// Identity is compared first because it is cheap, then the contents. latest_ is replaced even
// while a timer is pending, so the waiting Update sees the newest lines although this call's
// action is dropped.
void LogsPageModel::OnList(const model::SharedList<model::Log>& list) {
  if (list.identity() == latestIdentity_) return;
  latestIdentity_ = list.identity();
  if (std::equal(list->begin(), list->end(), latest_.begin(), latest_.end())) return;
  latest_.assign(list->begin(), list->end());
  std::weak_ptr<bool> alive = alive_;
  deps_.throttle->throttle(
      "logs",
      [this, alive] {
        if (auto a = alive.lock(); a && *a) Update();
      },
      kThrottle);
}

// Lines that changed and changed back within the window leave the two lists equal, and nothing is
// rebuilt.
void LogsPageModel::Update() {
  if (latest_ == holderLogs_) return;
  std::weak_ptr<bool> alive = alive_;
  auto apply = [this, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    // Copied when the callback runs, not when it is queued, so lists that arrive before the frame
    // are included.
    holderLogs_ = latest_;
    Refilter();
  };
  if (deps_.afterFrame)
    deps_.afterFrame(std::move(apply));
  else
    apply();
}

void LogsPageModel::Refilter() {
  // The model changes first, so handlers of the two signals read the new count and heights.
  model_.setLogs(filterLogs(holderLogs_, keywords_, query_));
  emit logsChanged();
  emit heightsChanged();
}

void LogsPageModel::setQuery(const QString& query) {
  if (query == query_) return;
  query_ = query;
  Refilter();
  emit filterChanged();
}

void LogsPageModel::setKeywords(const QStringList& keywords) {
  if (keywords == keywords_) return;
  keywords_ = keywords;
  Refilter();
  emit filterChanged();
}

void LogsPageModel::setListWidth(double width) {
  if (width == listWidth_) return;
  listWidth_ = width;
  // The cache is keyed by payload alone, so heights for the old width must go. This and the new
  // listWidth_ come before the notifications, because a view may ask for heights while handling
  // them.
  cache_.clear();
  model_.heightsChanged();
  emit listWidthChanged();
  emit heightsChanged();
}

double LogsPageModel::rememberedOffset() { return remembered; }
void LogsPageModel::setRememberedOffset(double offset) { remembered = offset; }
// Tells this page's bindings about a change, while the static setter changes the value silently.
void LogsPageModel::writeRememberedOffset(double offset) {
  if (offset == remembered) return;
  remembered = offset;
  emit rememberedOffsetChanged();
}

// Measures the rows not yet cached, so the first call after a width change does the work for the
// whole list.
double LogsPageModel::totalHeight() {
  double total = 0;
  for (int row = 0; row < model_.rowCount(); ++row) total += model_.rowHeight(row);
  return total;
}

// Caches the payload's part alone; the line heights are asked for anew, so a change in them needs
// no clearing. With a text of 24 and lines of 16 and 20 the row is 24 + 16 + 8 + 20 + 40 = 108.
double LogsPageModel::rowHeight(const QString& payload) {
  const double text = cache_.heightOf(payload, [this](const QString& p) {
    return deps_.measure ? deps_.measure(p, listWidth_) : 0.0;
  });
  const auto line = [this](const char* style) {
    return deps_.lineHeight ? deps_.lineHeight(QString::fromLatin1(style)) : 0.0;
  };
  return text + line("bodySmall") + 8 + line("bodyMedium") + 40;
}

void LogsPageModel::exportLogs(QObject* frameState) {
  if (!frameState || !deps_.exportLogs || !deps_.runWithLoading) return;
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine's
  // frame and the export can finish after this call has returned or the page is gone.
  auto run = [](LogsPageDeps deps, QPointer<QObject> frame) -> QCoro::Task<> {
    auto* texts = Texts::instance();
    const auto written = co_await deps.runWithLoading(
        frame, deps.exportLogs, texts->localizedText(QStringLiteral("exportLogs")));
    // Both levels count: an empty optional or a false inside it shows no success message.
    if (written && *written && deps.showMessage)
      deps.showMessage(texts->localizedText(QStringLiteral("tip")),
                       texts->localizedText(QStringLiteral("exportSuccess")));
  };
  run(deps_, frameState);
}

}  // namespace veyra::app::screens
