/*
 * Runs the Python client as a child process, hands it the requests as JSON on standard input and
 * parses its standard output as the answers.
 */
#include "support/https_probe.h"

#include "support/support_files.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>

#include <stdexcept>

namespace testing {

Json httpsExchange(quint16 port, const Json &requests, const QString &host)
{
    QProcess process;
    process.start(python(), {supportFile(QStringLiteral("https_probe.py")), host, QString::number(port)});
    process.write(QByteArray::fromStdString(requests.dump()));
    process.closeWriteChannel();
    const QDeadlineTimer deadline(60000);
    // Waits in 5 ms turns of the event loop, since a blocking waitForFinished would starve a
    // server on this thread.
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(5);
    const QByteArray out = process.readAllStandardOutput();
    if (out.isEmpty())
        throw std::runtime_error("the HTTPS client answered nothing: " + process.readAllStandardError().toStdString());
    return Json::parse(out.toStdString());
}

} // namespace testing
