/*
 * Independent helpers that locate the scripts and the interpreter, write and read back test files,
 * and find free ports.
 */
#include "support/support_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTest>
#include <QUdpSocket>

namespace testing {

QString supportFile(const QString &name)
{
    return qEnvironmentVariable("PIRVE_SOURCE_DIR") + QStringLiteral("/tests/unit/support/") + name;
}

QString python()
{
    static const QString debian = QStringLiteral("/usr/bin/python3");
    return QFileInfo::exists(debian) ? debian : QStringLiteral("python3");
}

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // QVERIFY2 returns from this function alone: the failure is recorded, and the calling test
    // carries on.
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    QVERIFY2(file.write(content) == content.size(), qPrintable(path));
}

std::map<QString, QByteArray> filesBelow(const QString &root)
{
    std::map<QString, QByteArray> files;
    QDirIterator walk(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        // With root /r, the file /r/a/b.txt gets the key "a/b.txt".
        files[QDir(root).relativeFilePath(path)] = file.readAll();
    }
    return files;
}

quint16 freePort(bool udp)
{
    if (udp) {
        QUdpSocket socket;
        // Port 0 lets the system choose; the socket closes on return, which frees the port for the
        // caller.
        socket.bind(QHostAddress::LocalHost, 0);
        return socket.localPort();
    }
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace testing
