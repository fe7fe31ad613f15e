// Time of the television's identity start-up, on the owner-only file store:
// the first start (Ed25519 seed, RSA 2048 key, certificate, five writes) and a
// later start that only loads. A later start must never make keys: each one
// is checked to write nothing and to leave every stored value as it was.
//
//   bench_identity_startup [first-starts] [later-starts]

#include "domain/app_error.h"
#include "receiver/device_identity.h"
#include "receiver/tls_identity.h"
#include "services/secure_storage.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const QStringList kEntries{QStringLiteral("tv_identity_private_v1"), QStringLiteral("tv_identity_public_v1"),
                           QStringLiteral("tv_identity_id_v1"), QStringLiteral("tv_tls_certificate_v1"),
                           QStringLiteral("tv_tls_private_key_v1")};

// The file store, counting the writes that reach it.
class CountingStorage final : public SecureStorage {
public:
    explicit CountingStorage(QString folder) : m_files(std::move(folder)) {}
    QCoro::Task<std::optional<QString>> read(QString key) override { return m_files.read(std::move(key)); }
    QCoro::Task<> write(QString key, QString value) override
    {
        ++writes;
        return m_files.write(std::move(key), std::move(value));
    }
    QCoro::Task<> remove(QString key) override { return m_files.remove(std::move(key)); }

    int writes = 0;

private:
    FileSecureStorage m_files;
};

struct Start {
    double milliseconds = 0;
    int writes = 0;
    QString id;
    QString publicKey;
    QString fingerprint;
};

// What the receiver's start-up does with the two identities.
QCoro::Task<Start> startOnce(const QString &folder)
{
    auto storage = std::make_shared<CountingStorage>(folder);
    QElapsedTimer timer;
    timer.start();
    DeviceIdentity identity(storage);
    co_await identity.initialize();
    TlsIdentity tls(storage);
    co_await tls.initialize();
    Start start;
    start.fingerprint = tls.fingerprint();
    const QSslConfiguration context = tls.createSecurityContext();
    start.publicKey = co_await identity.publicKey();
    start.milliseconds = double(timer.nsecsElapsed()) / 1e6;
    start.writes = storage->writes;
    start.id = identity.id().value_or(QString());
    Q_UNUSED(context);
    co_return start;
}

QCoro::Task<QHash<QString, std::optional<QString>>> storedValues(const QString &folder)
{
    FileSecureStorage files(folder);
    QHash<QString, std::optional<QString>> values;
    for (const QString &key : kEntries)
        values.insert(key, co_await files.read(key));
    co_return values;
}

void printFigures(const char *label, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    std::printf("%-28s runs %3zu   median %9.3f ms   min %9.3f ms   max %9.3f ms\n", label, ms.size(),
                ms[ms.size() / 2], ms.front(), ms.back());
}

double median(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

QCoro::Task<int> bench(int firstStarts, int laterStarts)
{
    // The TLS back end loads once per process; a start-up pays it either way,
    // so it is kept out of both figures alike.
    if (!QSslSocket::supportsSsl()) {
        std::fprintf(stderr, "no TLS back end\n");
        co_return 1;
    }

    QTemporaryDir root;
    if (!root.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        co_return 1;
    }

    std::vector<double> first;
    QString folder;
    Start made;
    for (int i = 0; i < firstStarts; ++i) {
        folder = root.filePath(QStringLiteral("first-%1/secure").arg(i));
        made = co_await startOnce(folder);
        if (made.writes != kEntries.size()) {
            std::fprintf(stderr, "FAIL: a first start wrote %d entries, not %lld\n", made.writes,
                         static_cast<long long>(kEntries.size()));
            co_return 1;
        }
        first.push_back(made.milliseconds);
    }

    // Later starts load what the last first start made.
    const auto stored = co_await storedValues(folder);
    std::vector<double> later;
    for (int i = 0; i < laterStarts; ++i) {
        const Start loaded = co_await startOnce(folder);
        if (loaded.writes != 0 || loaded.id != made.id || loaded.publicKey != made.publicKey
            || loaded.fingerprint != made.fingerprint || co_await storedValues(folder) != stored) {
            std::fprintf(stderr, "FAIL: a later start changed the stored identity (writes %d)\n", loaded.writes);
            co_return 1;
        }
        later.push_back(loaded.milliseconds);
    }

    std::printf("identity start-up (Ed25519 identity + RSA 2048 certificate, owner-only file store)\n");
    printFigures("first start (makes keys)", first);
    printFigures("later start (loads only)", later);
    std::printf("ratio first/later (medians)  %.1fx\n", median(first) / median(later));
    std::printf("check: later starts wrote nothing and kept id, public key, fingerprint and all %lld entries: OK\n",
                static_cast<long long>(kEntries.size()));
    co_return 0;
}

// Parameters, not captures: a lambda's captures would not outlive the timer's
// call, which ends at the first suspension.
QCoro::Task<> runAndQuit(QCoreApplication *app, int *exitCode, int firstStarts, int laterStarts)
{
    try {
        *exitCode = co_await bench(firstStarts, laterStarts);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "FAIL: %s\n", qPrintable(errorText(error)));
        *exitCode = 1;
    }
    app->quit();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int firstStarts = args.size() > 1 ? std::max(1, args[1].toInt()) : 10;
    const int laterStarts = args.size() > 2 ? std::max(1, args[2].toInt()) : 50;

    int exitCode = 1;
    QTimer::singleShot(0, &app, [&] { runAndQuit(&app, &exitCode, firstStarts, laterStarts); });
    app.exec();
    return exitCode;
}
