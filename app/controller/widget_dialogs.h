// The modern information dialog and the save-file dialog as Qt widgets, shown window-modal and
// awaited without a nested event loop.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "app/controller/desktop_services.h"
#include "engine/common/errors/error.h"

class QWidget;

namespace veyra::app::controller {

class WidgetModernDialog final : public ModernDialog {
 public:
  explicit WidgetModernDialog(QWidget* parent = nullptr) : parent_(parent) {}
  QCoro::Task<> showModernDialog(char32_t icon, std::string title, std::string message) override;

 private:
  QWidget* parent_;
};

// One file of any type, starting in `directory`: its content, none when cancelled, an error when
// it cannot be read.
QCoro::Task<Result<std::optional<QByteArray>>> pickFileWithDialog(QString directory,
                                                                  QWidget* parent = nullptr);

class WidgetSaveFileDialog final : public SaveFileDialog {
 public:
  explicit WidgetSaveFileDialog(QWidget* parent = nullptr) : parent_(parent) {}
  QCoro::Task<std::optional<std::string>> saveFile(std::string suggestedName) override;

 private:
  QWidget* parent_;
};

}  // namespace veyra::app::controller
