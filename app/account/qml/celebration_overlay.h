// The celebration over the root window: one layer at a time over the window's content, fully
// transparent to pointer events, painting the two confetti emitters of a CelebrationRun and
// removed 3 s after it was put in place. Without a root window nothing happens.
#pragma once

#include <QPointer>
#include <QQuickPaintedItem>
#include <functional>
#include <memory>

#include "app/account/celebration.h"
#include "app/account/order_polling.h"

class QQuickWindow;

namespace veyra::app::account {

class CelebrationLayer final : public QQuickPaintedItem {
  Q_OBJECT
 public:
  CelebrationLayer(controller::Clock& clock, QQuickItem* parent);
  void paint(QPainter* painter) override;
  CelebrationRun& run() { return run_; }

 protected:
  void geometryChange(const QRectF& now, const QRectF& before) override;

 private:
  CelebrationRun run_;
};

class CelebrationOverlay final : public QObject, public Celebration {
  Q_OBJECT
 public:
  static constexpr controller::Millis kLayerLife{3000};
  // Over DialogHost's root window, on the system clock.
  static CelebrationOverlay& instance();
  CelebrationOverlay(std::function<QQuickWindow*()> window, controller::Clock& clock,
                     QObject* parent = nullptr);
  ~CelebrationOverlay() override;

  void showCelebration() override;
  CelebrationLayer* layer() const { return layer_; }

 private:
  void Remove();

  std::function<QQuickWindow*()> window_;
  controller::Clock& clock_;
  QPointer<CelebrationLayer> layer_;
  std::unique_ptr<controller::Timer> removal_;
};

}  // namespace veyra::app::account
