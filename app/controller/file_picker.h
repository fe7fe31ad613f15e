#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

// What the companion's file and folder actions ask the user. The app shows
// the platform's dialogs; tests script the answers.
class FilePicker {
public:
    virtual ~FilePicker() = default;
    // Chosen files' local paths in the picker's order; nullopt when cancelled.
    // An empty path stands for a chosen file the picker gives no local path for.
    virtual QCoro::Task<std::optional<QStringList>> pickFiles() = 0;
    // The chosen folder's path; nullopt when cancelled.
    virtual QCoro::Task<std::optional<QString>> pickFolder() = 0;
};
