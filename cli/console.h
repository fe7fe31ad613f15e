#pragma once

#include "progress.h"

#include <QObject>
#include <QString>

#include <optional>

class AppController;

// What the user sees of a command: each change of the controller's notice
// (on standard output) and error (on standard error), and the upload
// progress of the file being sent.
class Console : public QObject {
    Q_OBJECT

public:
    explicit Console(AppController &controller, QObject *parent = nullptr);

    // Output of the command itself, kept apart from any progress bar.
    void out(const QString &line);
    void err(const QString &line);

private:
    void changed();

    AppController &m_controller;
    ProgressDisplay m_progress;
    std::optional<QString> m_notice;
    std::optional<QString> m_error;
};

// Whether standard output is a terminal.
bool stdoutIsTerminal();
