#pragma once

#include "controller/file_picker.h"

#include <QPointer>

class QWidget;

// The file and folder pickers of the desktop app: Qt's file dialogs, opened
// window-modal over the app's window without blocking the event loop.
class DialogFilePicker final : public FilePicker {
public:
    explicit DialogFilePicker(QWidget *window);

    // Any number of existing files of any type; their contents are not read.
    QCoro::Task<std::optional<QStringList>> pickFiles() override;
    QCoro::Task<std::optional<QString>> pickFolder() override;

private:
    QPointer<QWidget> m_window;
};
