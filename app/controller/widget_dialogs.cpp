/*
 * Opens message and file dialogs without blocking and suspends the calling coroutine until the
 * dialog's finished signal arrives. The dialogs delete themselves on close, so the code holds them
 * through a QPointer, and both file pickers test that pointer before reading the chosen path. A
 * cancelled pick comes back as an empty result.
 */
#include "app/controller/widget_dialogs.h"

#include <qcoro/qcorosignal.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>

namespace veyra::app::controller {

// The icon font's glyph belongs to the app's own view; the widget shows the system's
// information icon in its place.
QCoro::Task<> WidgetModernDialog::showModernDialog(char32_t, std::string title,
                                                   std::string message) {
  QPointer<QMessageBox> box =
      new QMessageBox(QMessageBox::Information, QString::fromStdString(title),
                      QString::fromStdString(message), QMessageBox::Ok, parent_);
  // Frees the box even when parent_ is null and no parent would.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
  co_await qCoro(box.data(), &QDialog::finished);
}

QCoro::Task<std::optional<std::string>> WidgetSaveFileDialog::saveFile(std::string suggestedName) {
  QPointer<QFileDialog> dialog = new QFileDialog(parent_);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setDirectory(QDir::homePath());
  dialog->selectFile(QString::fromStdString(suggestedName));
  dialog->open();
  const int result = co_await qCoro(dialog.data(), &QDialog::finished);
  // The pointer test has to come before selectedFiles(), because the dialog may already be deleted
  // when the coroutine resumes.
  if (result != QDialog::Accepted || !dialog || dialog->selectedFiles().isEmpty())
    co_return std::nullopt;
  co_return dialog->selectedFiles().first().toStdString();
}

QCoro::Task<PickedFile> pickFileWithDialog(QString directory, QWidget* parent) {
  QPointer<QFileDialog> dialog = new QFileDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setDirectory(directory);
  dialog->open();
  const int result = co_await qCoro(dialog.data(), &QDialog::finished);
  if (result != QDialog::Accepted || !dialog || dialog->selectedFiles().isEmpty())
    co_return PickedFile{};
  const QString path = dialog->selectedFiles().first();
  QFile file(path);
  PickedFile picked;
  // An empty file still sets bytes, to an empty array, which keeps it distinct from a cancelled
  // pick, where bytes is nullopt and error is empty.
  if (file.open(QIODevice::ReadOnly))
    picked.bytes = file.readAll();
  else
    picked.error = "cannot read " + path.toStdString() + ": " + file.errorString().toStdString();
  co_return picked;
}

}  // namespace veyra::app::controller
