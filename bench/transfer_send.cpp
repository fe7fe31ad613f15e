// The companion's network side from a terminal, for transfer benchmarks and
// end-to-end tests. Every command runs TvApiClient or DeviceDiscoveryService
// as the app does, prints its result as JSON on stdout, and exits 0; a failure
// prints its text form on stderr and exits 1.
//
//   bench_transfer_send discover [target-address [port]]
//   bench_transfer_send pair HOST PORT FINGERPRINT CODE CLIENT-NAME > paired.json
//   bench_transfer_send status paired.json
//   bench_transfer_send text paired.json VALUE
//   bench_transfer_send key paired.json COMMAND
//   bench_transfer_send send paired.json PATH...      (files, or folders sent file by file)
//
// "send" prints {"bytes", "seconds", "files"}: bytes are those of the files,
// whatever part of them had to travel.

#include "domain/app_error.h"
#include "services/local_network/discovery.h"
#include "services/local_network/tv_api_client.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>

namespace {

void printLine(const Json &object)
{
    std::fputs((object.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

PairedTv readPairing(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AppError::platform(file.errorString());
    const QByteArray text = file.readAll();
    return PairedTv::fromJson(Json::parse(text.constData(), text.constData() + text.size()));
}

QCoro::Task<> sendPaths(TvApiClient &client, const PairedTv &tv, const QStringList &paths)
{
    QElapsedTimer clock;
    clock.start();
    qint64 bytes = 0;
    int files = 0;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.isDir()) {
            co_await client.sendFile(tv, path, true);
            bytes += info.size();
            ++files;
            continue;
        }
        // A folder goes file by file, each named by its path below the folder.
        const QDir root(path);
        QStringList found;
        QDirIterator walk(path, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (walk.hasNext())
            found.append(walk.next());
        found.sort();
        for (const QString &file : found) {
            co_await client.sendFile(tv, file, true, QDir::toNativeSeparators(root.relativeFilePath(file)));
            bytes += QFileInfo(file).size();
            ++files;
        }
    }
    printLine(Json{{"bytes", bytes}, {"seconds", clock.nsecsElapsed() / 1e9}, {"files", files}});
}

QCoro::Task<> run(QStringList arguments)
{
    TvApiClient client;
    const QString command = arguments.value(0);
    if (command == QLatin1String("discover")) {
        DeviceDiscoveryService discovery;
        if (arguments.size() > 1)
            discovery.target = QHostAddress(arguments[1]);
        if (arguments.size() > 2)
            discovery.targetPort = quint16(arguments[2].toUInt());
        Json list = Json::array();
        for (const TvDevice &device : co_await discovery.discover())
            list.push_back(device.toJson());
        printLine(list);
    } else if (command == QLatin1String("pair") && arguments.size() == 6) {
        TvDevice device;
        device.id = QStringLiteral("unknown");
        device.host = arguments[1];
        device.port = arguments[2].toInt();
        device.tlsFingerprint = arguments[3];
        const PairedTv paired = co_await client.pair(device, arguments[4], arguments[5]);
        printLine(paired.toJson());
    } else if (command == QLatin1String("status") && arguments.size() == 2) {
        co_await client.status(readPairing(arguments[1]));
        printLine(Json{{"ok", true}});
    } else if (command == QLatin1String("text") && arguments.size() == 3) {
        co_await client.sendText(readPairing(arguments[1]), arguments[2]);
        printLine(Json{{"ok", true}});
    } else if (command == QLatin1String("key") && arguments.size() == 3) {
        const auto key = remoteCommandFromName(arguments[2]);
        if (!key)
            throw AppError::format(QStringLiteral("unknown key ") + arguments[2]);
        co_await client.remote(readPairing(arguments[1]), *key);
        printLine(Json{{"ok", true}});
    } else if (command == QLatin1String("send") && arguments.size() >= 3) {
        co_await sendPaths(client, readPairing(arguments[1]), arguments.mid(2));
    } else {
        throw AppError::format(QStringLiteral("usage: see the head of bench/transfer_send.cpp"));
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int status = 0;
    auto task = [&]() -> QCoro::Task<> {
        try {
            co_await run(app.arguments().mid(1));
        } catch (const std::exception &error) {
            std::fprintf(stderr, "%s\n", qPrintable(errorText(error)));
            status = 1;
        }
        QCoreApplication::exit(status);
    };
    QTimer::singleShot(0, [&] { auto started = task(); });
    app.exec();
    return status;
}
