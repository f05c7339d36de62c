// The window header's port to the window manager (drag, maximise, restore) and its state.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <QtQml/qqmlregistration.h>
#include <memory>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

class WindowControlsPort {
 public:
  virtual ~WindowControlsPort() = default;
  virtual bool isMaximized() const = 0;
  virtual bool isAlwaysOnTop() const = 0;
  virtual void startDragging() = 0;
  virtual void maximize() = 0;  // both directions
  virtual void restore() = 0;
};

// The port over a QWindow.
class QWindowControlsPort final : public WindowControlsPort {
 public:
  explicit QWindowControlsPort(QWindow* window) : window_(window) {}
  bool isMaximized() const override;
  bool isAlwaysOnTop() const override;
  void startDragging() override;
  void maximize() override;
  void restore() override;

 private:
  QPointer<QWindow> window_;
};

class WindowControls : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QWindow* window READ window WRITE setWindow NOTIFY windowChanged)
  Q_PROPERTY(bool maximized READ maximized NOTIFY maximizedChanged)
  Q_PROPERTY(bool alwaysOnTop READ alwaysOnTop NOTIFY alwaysOnTopChanged)

 public:
  explicit WindowControls(QObject* parent = nullptr);
  ~WindowControls() override;

  QWindow* window() const { return window_; }
  // Makes the QWindow port and asks it, after this turn, for the two flags.
  void setWindow(QWindow* window);
  // Tests: another port, asked at once.
  void setPort(std::unique_ptr<WindowControlsPort> port);
  bool maximized() const { return maximized_; }
  bool alwaysOnTop() const { return alwaysOnTop_; }

  Q_INVOKABLE void startDrag();
  // Flips the kept flag, then maximises when it is set, else restores.
  Q_INVOKABLE void toggleMaximized();

  // The header is drawn on macOS from major version 11 on, never elsewhere.
  Q_INVOKABLE static bool headerShown(int osMajorVersion);

 signals:
  void windowChanged();
  void maximizedChanged();
  void alwaysOnTopChanged();

 private:
  void askPort();
  QPointer<QWindow> window_;
  std::unique_ptr<WindowControlsPort> port_;
  bool maximized_ = false;
  bool alwaysOnTop_ = false;
  bool toggled_ = false;
};

}  // namespace veyra::app::screens
