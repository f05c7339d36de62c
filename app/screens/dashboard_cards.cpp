/*
 * Computes what the dashboard cards show and tells their views when to read it again. The
 * view-models mostly hold no copy of the data: a provider listener emits a signal, and the getters
 * then read the provider afresh. The memory card instead runs its own loop of frame, query and
 * timer, and publishes into one process-wide value that memory cards share. Constructors without a
 * state argument take it from AppRoot, which must therefore exist before such a card is created.
 */
#include "app/screens/dashboard_cards.h"

#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cmath>

#include "app/controller/app_providers.h"
#include "app/screens/app_root.h"

namespace veyra::app::screens {
namespace {

QString Text(const std::string& s) { return QString::fromStdString(s); }

std::vector<model::TrafficSample> Samples(controller::GlobalState& state) {
  const auto& list = state.providers().trafficsProvider.Read();
  return {list->begin(), list->end()};
}

}  // namespace

QString countryFlag(const QString& code) {
  const QString upper = code.toUpper();
  // The length is checked after upper-casing because that can change it: "ß" becomes "SS".
  if (upper.size() != 2) return code;
  QString flag;
  for (const QChar c : upper) {
    // The offset moves 'A' (65) to 127462, U+1F1E6, the first regional indicator; "US" gives
    // U+1F1FA and U+1F1F8. These lie above 16 bits, so each symbol takes two QChars and has to go
    // through fromUcs4.
    const char32_t symbol = char32_t(c.unicode()) + 127397;
    flag += QString::fromUcs4(&symbol, 1);
  }
  return flag;
}

QVariantList speedChartPoints(const std::vector<model::TrafficSample>& samples) {
  // The two zero points come first, so the chart has a line to draw without samples, and sample 0
  // lands at x = 2.
  QVariantList points{QVariantList{0, 0}, QVariantList{1, 0}};
  for (std::size_t i = 0; i < samples.size(); ++i)
    points.push_back(QVariantList{double(i + 2), double(samples[i].up.value + samples[i].down.value)});
  return points;
}

QString speedText(const std::vector<model::TrafficSample>& samples) {
  const model::TrafficSample last = samples.empty() ? model::TrafficSample(0, 0) : samples.back();
  return Text(ToString(last.up)) + QStringLiteral("↑   ") + Text(ToString(last.down)) +
         QStringLiteral("↓");
}

bool legendFits(double room, double uploadTextWidth, double downloadTextWidth) {
  return room >= std::max(uploadTextWidth, downloadTextWidth) + 24;
}

// At v = 1 the angle and the tilt are both 0, which leaves the child untouched. At v = 0.25 the
// angle is 0.75 pi and the tilt (0.25 - 0.5) * 0.003 = -0.00075.
QMatrix4x4 flipMatrix(double v, bool under, double width, double height) {
  double angle = M_PI * (1 - v);
  double tilt = (std::abs(v - 0.5) - 0.5) * 0.003;
  if (under) {
    tilt = -tilt;
    // The child under stays edge-on until v passes 0.5, then turns on to flat together with the
    // other child.
    angle = std::min(angle, M_PI / 2);
  }
  const double c = std::cos(angle), s = std::sin(angle);
  // QMatrix4x4 takes these values row by row, so the tilt lands in the bottom row, where it scales
  // w by x.
  QMatrix4x4 flip(float(c), 0, float(s), 0,  //
                  0, 1, 0, 0,                //
                  float(-s), 0, float(c), 0,  //
                  float(tilt), 0, 0, 1);
  QMatrix4x4 out;
  // Read from right to left: the centre moves to the origin, the flip is applied, and the centre
  // moves back. Without the translations the child would turn about its left edge.
  out.translate(float(width / 2), float(height / 2));
  out = out * flip;
  out.translate(float(-width / 2), float(-height / 2));
  return out;
}

std::int64_t residentMemorySize() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return 0;
  // simplified() drops the trailing newline and joins runs of blanks, so the split gives clean
  // numbers. Field 1 counts pages, not bytes: 1000 pages of 4096 bytes are 4096000. A failed open
  // or a short line gives 0.
  const QList<QByteArray> fields = statm.readAll().simplified().split(' ');
  if (fields.size() < 2) return 0;
  return fields[1].toLongLong() * std::int64_t(sysconf(_SC_PAGESIZE));
}

MemoryValue& MemoryValue::instance() {
  static MemoryValue value;
  return value;
}

void MemoryValue::set(model::TrafficValue value) {
  // An equal value emits nothing, so a refresh that finds the same total causes no redraw.
  if (value == value_) return;
  value_ = value;
  emit changed();
}

MemoryValue& memoryValue() { return MemoryValue::instance(); }

MemoryCardModel::MemoryCardModel(QObject* parent)
    : MemoryCardModel(
          AppRoot::instance()->state().clock(),
          Engine{[]() -> QCoro::Task<std::int64_t> {
                   // The hooks are looked up at each call rather than at construction, so one
                   // installed or replaced later takes effect. Without a getMemory hook the engine
                   // counts as 0 bytes.
                   auto& ask = AppRoot::instance()->hooks().getMemory;
                   if (!ask) co_return 0;
                   co_return co_await ask();
                 },
                 [] {
                   if (auto& gc = AppRoot::instance()->hooks().forceGc) gc();
                 },
                 residentMemorySize,
                 [](std::function<void()> fn) {
                   AppRoot::instance()->state().renderPause().afterNextFrame(std::move(fn));
                 }},
          parent) {}

MemoryCardModel::MemoryCardModel(controller::Clock& clock, Engine engine, QObject* parent)
    : ScreenState(clock, parent), engine_(std::move(engine)) {
  // The shared value's signal is forwarded as this card's own, so a refresh by one card updates
  // the others too.
  connection_ = connect(&memoryValue(), &MemoryValue::changed, this, &MemoryCardModel::valueChanged);
  scheduleMemoryRefresh();
}

// The flag goes down first because a queued frame callback or a suspended Refresh can outlive the
// card, and both test it before they use `this`.
MemoryCardModel::~MemoryCardModel() {
  *alive_ = false;
  disconnect(connection_);
}

QString MemoryCardModel::number() const { return Text(memoryValue().value().NumberText()); }
QString MemoryCardModel::unit() const {
  return Text(std::string(model::ValueName(memoryValue().value().Unit())));
}

void MemoryCardModel::press() {
  if (engine_.forceGc) engine_.forceGc();
}

// One round of the loop: frame, Refresh, 5 s timer, and back here. The callback holds the flag
// weakly, so it does nothing once the card is gone.
void MemoryCardModel::scheduleMemoryRefresh() {
  std::weak_ptr<bool> alive = alive_;
  engine_.afterNextFrame([this, alive] {
    if (alive.lock() && *alive.lock()) Refresh();
  });
}

QCoro::Task<> MemoryCardModel::Refresh() {
  // The coroutine frame keeps its own reference to the flag, which stays readable after the card
  // is destroyed during the await.
  auto alive = alive_;
  const std::int64_t resident = engine_.residentSize();
  const std::int64_t engine = co_await engine_.getMemory();
  // Set before the flag is tested: the value belongs to the process, so a late answer still
  // counts. Only the timer below needs a living card.
  memoryValue().set(model::TrafficValue{resident + engine});
  if (!*alive) co_return;
  // The delay starts at the answer, not at the request, so a slow engine never has two queries
  // from one card pending.
  after(kRefresh, [this] { scheduleMemoryRefresh(); });
}

SpeedCardModel::SpeedCardModel(QObject* parent)
    : SpeedCardModel(AppRoot::instance()->state(), parent) {}

SpeedCardModel::SpeedCardModel(controller::GlobalState& state, QObject* parent)
    : ScreenState(state.clock(), parent),
      state_(state),
      isStart_(state.providers().runTimeProvider.Read().has_value()) {
  listen(state.providers().runTimeProvider, [this](const auto&, const auto& next) {
    // Only the presence of a run time matters. A change from 1000 to 2000 leaves isStart_ true and
    // emits nothing.
    if (next.has_value() == isStart_) return;
    isStart_ = next.has_value();
    emit isStartChanged();
  });
  listen(state.providers().trafficsProvider,
         [this](const auto&, const auto&) { emit samplesChanged(); });
}

QVariantList SpeedCardModel::points() const { return speedChartPoints(Samples(state_)); }
QString SpeedCardModel::text() const { return speedText(Samples(state_)); }

TrafficCardModel::TrafficCardModel(QObject* parent)
    : TrafficCardModel(AppRoot::instance()->state(), parent) {}

TrafficCardModel::TrafficCardModel(controller::GlobalState& state, QObject* parent)
    : ScreenState(state.clock(), parent), state_(state) {
  listen(state.providers().totalTrafficProvider,
         [this](const auto&, const auto&) { emit totalsChanged(); });
}

const model::TrafficSample& TrafficCardModel::Total() const {
  return state_.providers().totalTrafficProvider.Read();
}
QString TrafficCardModel::upNumber() const { return Text(Total().up.NumberText()); }
QString TrafficCardModel::upUnit() const {
  return Text(std::string(model::ValueName(Total().up.Unit())));
}
QString TrafficCardModel::downNumber() const { return Text(Total().down.NumberText()); }
QString TrafficCardModel::downUnit() const {
  return Text(std::string(model::ValueName(Total().down.Unit())));
}
// The added 1 keeps both slices above zero: totals of 0 and 0 give 1 and 1, an evenly split ring
// instead of an empty one.
double TrafficCardModel::upSlice() const { return double(Total().up.value + 1); }
double TrafficCardModel::downSlice() const { return double(Total().down.value + 1); }

OutboundModeModel::OutboundModeModel(QObject* parent)
    : OutboundModeModel(AppRoot::instance()->state(), parent) {}

OutboundModeModel::OutboundModeModel(controller::GlobalState& state, QObject* parent)
    : ScreenState(state.clock(), parent), state_(state) {
  listen(state.providers().patchVorneConfigProvider, [this](const auto& prev, const auto& next) {
    // The provider holds the whole patch, so changes to its other settings are filtered out here.
    if (prev.mode != next.mode) emit modeChanged();
  });
}

QString OutboundModeModel::mode() const {
  return Text(std::string(model::ValueName(state_.providers().patchVorneConfigProvider.Read().mode)));
}

QStringList OutboundModeModel::modes() {
  QStringList out;
  for (model::Mode m : model::EnumValues<model::Mode>()) out << Text(std::string(model::ValueName(m)));
  return out;
}

// Emits nothing itself: storing the mode changes the provider, and the listener from the
// constructor then signals modeChanged. The patch is copied so that its other settings are kept.
void OutboundModeModel::choose(const QVariant& mode) {
  const auto found = model::FindWireText<model::Mode>(mode.toString().toStdString());
  if (!found) return;
  controller::updateProviderState(state_.providers().patchVorneConfigProvider,
                                  [&](const model::VorneConfig& c) {
                                    model::VorneConfig copy = c;
                                    copy.mode = *found;
                                    return copy;
                                  });
}

IntranetIpModel::IntranetIpModel(QObject* parent)
    : IntranetIpModel(AppRoot::instance()->state(), parent) {}

IntranetIpModel::IntranetIpModel(controller::GlobalState& state, QObject* parent)
    : ScreenState(state.clock(), parent), state_(state) {
  listen(state.providers().localIpProvider,
         [this](const auto&, const auto&) { emit addressChanged(); });
}

QString IntranetIpModel::kind() const {
  const auto& ip = state_.providers().localIpProvider.Read();
  // An unset optional means the address is not known yet, while an empty string is a finished
  // lookup without an address. address() returns an empty text for both, so a view needs kind() to
  // tell them apart.
  if (!ip) return QStringLiteral("loading");
  return ip->empty() ? QStringLiteral("none") : QStringLiteral("address");
}

QString IntranetIpModel::address() const {
  return Text(state_.providers().localIpProvider.Read().value_or(std::string()));
}

}  // namespace veyra::app::screens
