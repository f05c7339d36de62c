/*
 * Shows confetti over the whole window for a limited time. showCelebration() puts a
 * CelebrationLayer on top of the window's content, starts its run and has the clock call Remove()
 * after kLayerLife. Each tick of the run asks for a repaint, and paint() draws the particles of
 * both emitters as they stand. A new celebration replaces the one before.
 */
#include "app/account/qml/celebration_overlay.h"

#include <QPainter>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>

#include "app/screens/widgets/dialog_host.h"

namespace veyra::app::account {

CelebrationLayer::CelebrationLayer(controller::Clock& clock, QQuickItem* parent)
    : QQuickPaintedItem(parent), run_(clock, std::uint32_t(reinterpret_cast<std::uintptr_t>(this))) {
  // The layer covers the window, so it must let input through to the items beneath it.
  setAcceptedMouseButtons(Qt::NoButton);
  setAcceptTouchEvents(false);
  setAcceptHoverEvents(false);
  setEnabled(false);
  setObjectName(QStringLiteral("celebrationLayer"));
  run_.onTick([this] { update(); });
}

void CelebrationLayer::geometryChange(const QRectF& now, const QRectF& before) {
  QQuickPaintedItem::geometryChange(now, before);
  run_.resize(now.width(), now.height());
}

void CelebrationLayer::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  for (const ConfettiEmitter* e : {run_.left(), run_.right()}) {
    if (!e) continue;
    for (const Particle& p : e->particles()) {
      QColor c = QColor::fromRgba(p.color);
      c.setAlphaF(std::clamp(p.opacity(), 0.0, 1.0));
      painter->setBrush(c);
      painter->save();
      painter->translate(p.x, p.y);
      // After the translation the origin is the piece's centre, so it turns in place; rotate()
      // wants degrees, and the tilt is in radians.
      painter->rotate(p.tiltAngle * 180 / 3.14159265358979);
      // The wobble flattens the piece as it turns.
      const double h = p.size * (0.35 + 0.65 * std::abs(std::cos(p.wobble)));
      // With a size of 10 the height runs from 10 at wobble 0 down to 3.5 at a quarter turn.
      painter->drawRect(QRectF(-p.size / 2, -h / 2, p.size, h));
      painter->restore();
    }
  }
}

CelebrationOverlay& CelebrationOverlay::instance() {
  // Never deleted, so its destructor does not run at exit. The window is looked up at each
  // celebration, as there may be no dialog host yet.
  static auto* overlay = new CelebrationOverlay(
      [] {
        auto* host = screens::DialogHost::instance();
        return host ? host->window() : nullptr;
      },
      controller::SystemClock::instance());
  return *overlay;
}

CelebrationOverlay::CelebrationOverlay(std::function<QQuickWindow*()> window,
                                       controller::Clock& clock, QObject* parent)
    : QObject(parent), window_(std::move(window)), clock_(clock) {}

CelebrationOverlay::~CelebrationOverlay() { Remove(); }

void CelebrationOverlay::Remove() {
  removal_.reset();
  if (layer_) delete layer_.data();
}

void CelebrationOverlay::showCelebration() {
  QQuickWindow* window = window_ ? window_() : nullptr;
  if (!window || !window->contentItem()) return;
  Remove();
  QQuickItem* root = window->contentItem();
  auto* layer = new CelebrationLayer(clock_, root);
  layer->setZ(1e6);
  layer->setSize(window->size());
  // With layer as the context the connection ends when the layer is deleted, so the lambda never
  // runs with a dead pointer.
  connect(window, &QWindow::widthChanged, layer, [layer](int w) { layer->setWidth(w); });
  connect(window, &QWindow::heightChanged, layer, [layer](int h) { layer->setHeight(h); });
  layer_ = layer;
  layer->run().start(layer->width(), layer->height());
  removal_ = clock_.Start(kLayerLife, [this] { Remove(); });
}

}  // namespace veyra::app::account
