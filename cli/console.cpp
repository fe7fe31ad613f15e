/*
 * Turns the controller's state into terminal output by keeping the last seen notice and error and
 * printing only what differs from them. Upload figures go straight to the progress display
 * instead, and whatever else prints ends the open bar first, so text never lands on the bar's
 * line.
 */
#include "console.h"

#include "app_controller.h"
#include "services/local_network/tv_api_client.h"

#include <unistd.h>

#include <cstdio>

namespace {

void write(std::FILE *stream, const QString &line)
{
    std::fputs(line.toUtf8().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

} // namespace

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

// Starting from the controller's present texts means that a notice or error set before
// construction is not printed.
Console::Console(AppController &controller, QObject *parent)
    : QObject(parent),
      m_controller(controller),
      m_progress(stdout, stdoutIsTerminal()),
      m_notice(controller.notice()),
      m_error(controller.error())
{
    QObject::connect(&controller, &AppController::changed, this, &Console::changed);
    QObject::connect(controller.api(), &TvApiClient::uploadProgress, this,
                     [this](const QString &name, qint64 sent, qint64 total) { m_progress.update(name, sent, total); });
}

void Console::changed()
{
    // Every notification of a transfer marks a file's start or the end of
    // the action, so the bar of the file before is complete.
    m_progress.finish();
    // The copy is updated even when the notice is cleared, so the same text set again later is
    // printed again.
    if (m_controller.notice() != m_notice) {
        m_notice = m_controller.notice();
        if (m_notice)
            write(stdout, *m_notice);
    }
    if (m_controller.error() != m_error) {
        m_error = m_controller.error();
        if (m_error)
            write(stderr, *m_error);
    }
}

void Console::out(const QString &line)
{
    m_progress.finish();
    write(stdout, line);
}

void Console::err(const QString &line)
{
    m_progress.finish();
    write(stderr, line);
}
