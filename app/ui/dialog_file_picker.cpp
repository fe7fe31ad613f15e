#include "ui/dialog_file_picker.h"

#include <QCoroSignal>
#include <QFileDialog>
#include <QPointer>

#include <memory>

namespace {

struct LaterDeleter {
    void operator()(QObject *object) const { object->deleteLater(); }
};

// Shows the dialog and waits for it to close; the chosen paths, or nothing
// when the user cancelled.
QCoro::Task<std::optional<QStringList>> run(std::unique_ptr<QFileDialog, LaterDeleter> dialog)
{
    QPointer<QWidget> window = dialog->parentWidget();
    dialog->open();
    const int result = co_await qCoro(dialog.get(), &QDialog::finished);
    // The keyboard goes back to the app's window; without a window manager
    // (a kiosk) nobody else hands it back, and its shortcuts would be dead.
    if (window)
        window->activateWindow();
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    co_return dialog->selectedFiles();
}

} // namespace

DialogFilePicker::DialogFilePicker(QWidget *window) : m_window(window) {}

QCoro::Task<std::optional<QStringList>> DialogFilePicker::pickFiles()
{
    std::unique_ptr<QFileDialog, LaterDeleter> dialog(new QFileDialog(m_window));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    std::optional<QStringList> chosen = co_await run(std::move(dialog));
    co_return chosen;
}

QCoro::Task<std::optional<QString>> DialogFilePicker::pickFolder()
{
    std::unique_ptr<QFileDialog, LaterDeleter> dialog(new QFileDialog(m_window));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    const std::optional<QStringList> chosen = co_await run(std::move(dialog));
    if (!chosen || chosen->isEmpty())
        co_return std::nullopt;
    co_return chosen->first();
}
