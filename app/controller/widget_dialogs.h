// The modern information dialog and the save-file dialog as Qt widgets, shown window-modal and
// awaited without a nested event loop.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <string>

#include "app/controller/desktop_services.h"

class QWidget;

namespace veyra::app::controller {

class WidgetModernDialog final : public ModernDialog {
 public:
  explicit WidgetModernDialog(QWidget* parent = nullptr) : parent_(parent) {}
  QCoro::Task<> showModernDialog(char32_t icon, std::string title, std::string message) override;

 private:
  QWidget* parent_;
};

// A picked file's content (none: cancelled) or the error that kept it from being read. A plain
// record: g++ 12 cannot await a task of std::expected of it.
struct PickedFile {
  std::optional<QByteArray> bytes;
  std::string error;
};
// One file of any type, starting in `directory`.
QCoro::Task<PickedFile> pickFileWithDialog(QString directory, QWidget* parent = nullptr);

class WidgetSaveFileDialog final : public SaveFileDialog {
 public:
  explicit WidgetSaveFileDialog(QWidget* parent = nullptr) : parent_(parent) {}
  QCoro::Task<std::optional<std::string>> saveFile(std::string suggestedName) override;

 private:
  QWidget* parent_;
};

}  // namespace veyra::app::controller
