// The companion's actions on the controller, against the receiver running in
// this process over real TLS on loopback, with the real API client: search,
// pairing, the pairing restored at start, files, folders, texts and keys.
//
// The process moves into a network namespace of its own before anything else
// runs. A pairing answer names the fixed API port, and the restored pairing is
// checked there, so the receiver must have that port; in a private namespace
// it is always free, and the limited broadcast has no route (a search fails).
// Over 600 lines: the actions share one fixture (the namespace, a receiver
// and a paired controller), which a process can enter only once.

#include "app_controller.h"
#include "controller/file_picker.h"
#include "controller/folder_walk.h"
#include "controller/pairing_session.h"
#include "controller/transfer_queue.h"
#include "domain/app_error.h"
#include "receiver/connection_gate.h"
#include "receiver/device_identity.h"
#include "receiver/local_tv_server.h"
#include "receiver/tls_identity.h"
#include "receiver/tls_stream.h"
#include "services/local_network/discovery.h"
#include "services/local_network/tv_api_client.h"
#include "services/platform_bridge.h"
#include "services/secure_storage.h"
#include "support/controller_spy.h"
#include "support/controller_test_hook.h"
#include "support/network_namespace.h"
#include "support/support_files.h"
#include "support/task_wait.h"
#include "ui/dialog_file_picker.h"

#include <QApplication>
#include <QDirIterator>
#include <QFileDialog>
#include <QHostInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <map>

namespace {

const QString kKey = QString::fromLatin1(kPairedTvKey);

// Answers the choices a test scripts, and counts how often it was asked.
class ScriptedPicker final : public FilePicker {
public:
    QCoro::Task<std::optional<QStringList>> pickFiles() override
    {
        ++asked;
        co_return files;
    }
    QCoro::Task<std::optional<QString>> pickFolder() override
    {
        ++asked;
        if (failFolder)
            throw AppError::platform(QStringLiteral("The folder dialog could not be shown"));
        co_return folder;
    }

    std::optional<QStringList> files;
    std::optional<QString> folder;
    bool failFolder = false;
    int asked = 0;
};

// What the listeners read at each notification.
using Seen = testing::ControllerSpy;

std::optional<QString> text(const char *utf8) { return QString::fromUtf8(utf8); }

using testing::filesBelow;
using testing::writeFile;

QByteArray contentFor(const QString &name) { return name.toUtf8().repeated(1000); }

// The folder's files by their paths within it, in the order a send takes
// them (the walk's).
QStringList walkOrder(const QString &root)
{
    QStringList order;
    FolderWalk walk(root);
    while (const std::optional<QString> path = walk.next())
        order << relativePathWithin(root, *path);
    return order;
}

} // namespace

class CompanionActionsTest : public QObject {
    Q_OBJECT

public:
    explicit CompanionActionsTest(bool ownNetwork) : m_ownNetwork(ownNetwork) {}

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void searchAndPair();
    void restoredPairing_data();
    void restoredPairing();
    void sendFiles();
    void sendFolder_data();
    void sendFolder();
    void folderUploadFailureAndEmptyFolder();
    void failureStopsTheRest_data();
    void failureStopsTheRest();
    void folderWalkFailure_data();
    void folderWalkFailure();
    void withoutPairingOrChoice();
    void relativePath_data();
    void relativePath();
    void cancelAndResume_data();
    void cancelAndResume();
    void filesSideBySide_data();
    void filesSideBySide();
    void namesThatMayMeet_data();
    void namesThatMayMeet();
    void textAndKeys();
    void dialogPicker_data();
    void dialogPicker();

private:
    void startReceiver();
    // Paired through the controller with the receiver's current code.
    void pair(AppController &controller);
    std::unique_ptr<AppController> makeController();
    QString received() const { return m_home.filePath(QStringLiteral("Documents/Received")); }
    TvDevice device(const QString &name = LocalTvServer::kDeviceName) const
    {
        return TvDevice{QString(), name,      QStringLiteral("127.0.0.1"),
                        kApiPort,  QString(), m_server->tlsIdentity().fingerprint()};
    }

    bool m_ownNetwork;
    QTemporaryDir m_home;
    std::unique_ptr<QTemporaryDir> m_work;
    std::shared_ptr<MemorySecureStorage> m_tvStorage;
    std::shared_ptr<MemorySecureStorage> m_storage;
    std::shared_ptr<ScriptedPicker> m_picker;
    std::unique_ptr<LocalTvServer> m_server;
    QList<ReceiverEvent> m_events;
};

void CompanionActionsTest::initTestCase()
{
    if (!m_ownNetwork)
        QSKIP("needs a network namespace of its own (root, or unprivileged user namespaces)");
    QVERIFY(m_home.isValid());
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".local/share"))));
}

void CompanionActionsTest::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(m_work->isValid());
    QDir(received()).removeRecursively();
    m_tvStorage = std::make_shared<MemorySecureStorage>();
    m_storage = std::make_shared<MemorySecureStorage>();
    m_picker = std::make_shared<ScriptedPicker>();
    startReceiver();
}

void CompanionActionsTest::cleanup()
{
    m_server.reset();
    m_events.clear();
}

void CompanionActionsTest::startReceiver()
{
    // The same storage keeps the identity and certificate; the tokens, which
    // live only in the receiver's memory, are lost, as on a real restart.
    m_server.reset();
    auto identity = std::make_shared<DeviceIdentity>(m_tvStorage);
    m_server = std::make_unique<LocalTvServer>(
        identity, [](Json) -> QCoro::Task<Json> { co_return Json::object(); }, []() -> QCoro::Task<> { co_return; },
        m_tvStorage);
    testing::wait(m_server->start());
    QObject::connect(m_server.get(), &LocalTvServer::events, this,
                     [this](const ReceiverEvent &event) { m_events << event; });
}

std::unique_ptr<AppController> CompanionActionsTest::makeController()
{
    auto controller = std::make_unique<AppController>(std::make_unique<PlatformBridge>(), m_storage);
    testing::stateOf(*controller).isLoading = false;
    controller->setFilePicker(m_picker);
    return controller;
}

void CompanionActionsTest::pair(AppController &controller)
{
    testing::wait(controller.connect(device(), m_server->pairCode()));
    QVERIFY2(controller.pairedTv(), qPrintable(controller.error().value_or(QString())));
    QCOMPARE(controller.error(), std::nullopt);
}

void CompanionActionsTest::searchAndPair()
{
    auto controller = makeController();
    testing::stateOf(*controller).notice = QStringLiteral("eski bildirim");
    testing::stateOf(*controller).error = QStringLiteral("eski hata");
    controller->discovery()->target = QHostAddress::LocalHost;
    Seen seen(*controller);

    // A search that finds the receiver: devices replaced, the notice kept.
    testing::wait(controller->findTvs());
    QCOMPARE(seen.searching, (QList<bool>{true, false}));
    QCOMPARE(seen.errors, (QList<std::optional<QString>>{std::nullopt, std::nullopt}));
    QCOMPARE(controller->notice(), text("eski bildirim"));
    QCOMPARE(controller->devices().size(), size_t(1));
    const TvDevice found = controller->devices().front();
    QCOMPARE(found.host, QStringLiteral("127.0.0.1"));
    QCOMPARE(found.name, LocalTvServer::kDeviceName);
    QCOMPARE(found.tlsFingerprint, m_server->tlsIdentity().fingerprint());

    // A wrong code: no pairing, the format failure's text, loading and back.
    const QString code = m_server->pairCode();
    const QString wrong = code == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    TvDevice named = found;
    named.name = QStringLiteral("Salon");
    testing::wait(controller->connect(named, wrong));
    QVERIFY(!controller->pairedTv());
    QCOMPARE(controller->error(), text("FormatException: Eşleşme kodu yanlış."));
    QCOMPARE(seen.loading.mid(2), (QList<bool>{true, false}));
    QVERIFY(!m_storage->values.contains(kKey));

    // The right code: the search's name in the notice, the reply's stored,
    // and the receiver lists this companion under the host's name.
    testing::wait(controller->connect(named, code));
    QCOMPARE(controller->error(), std::nullopt);
    QCOMPARE(controller->notice(), text("Salon bağlandı."));
    QVERIFY(controller->pairedTv());
    QCOMPARE(controller->pairedTv()->device.name, LocalTvServer::kDeviceName);
    QCOMPARE(controller->pairedTv()->device.host, QStringLiteral("127.0.0.1"));
    QCOMPARE(m_storage->values.value(kKey), qs(controller->pairedTv()->toJson().dump()));
    QCOMPARE(seen.loading.mid(4), (QList<bool>{true, false}));
    const QString host = QHostInfo::localHostName();
    QTRY_COMPARE(m_events.size(), 1);
    QCOMPARE(m_events.front(),
             (ReceiverEvent{ReceiverEventType::paired, host.isEmpty() ? QStringLiteral("Kişisel cihaz") : host}));
    QCOMPARE(PairingSession::clientName(), m_events.front().message);

    // A search that cannot send its probe (no route for the broadcast here)
    // keeps the devices of the last one that worked.
    controller->discovery()->target = QHostAddress::Broadcast;
    testing::wait(controller->findTvs());
    QVERIFY2(controller->error() && controller->error()->startsWith(QStringLiteral("TV aranamadı: "))
                 && controller->error()->size() > 14,
             qPrintable(controller->error().value_or(QStringLiteral("(none)"))));
    QCOMPARE(controller->devices().size(), size_t(1));
    QCOMPARE(controller->isSearching(), false);

    // A search that finds nothing empties the list and says so.
    QUdpSocket silent;
    QVERIFY(silent.bind(QHostAddress::LocalHost, 0));
    controller->discovery()->target = QHostAddress::LocalHost;
    controller->discovery()->targetPort = silent.localPort();
    testing::wait(controller->findTvs());
    QVERIFY(controller->devices().empty());
    QCOMPARE(controller->notice(), text("Aynı ağda açık bir Pirve bulunamadı."));
    QCOMPARE(controller->error(), std::nullopt);
    QVERIFY(controller->pairedTv());
}

void CompanionActionsTest::restoredPairing_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("kept");

    QTest::newRow("accepted") << "accepted" << true;
    QTest::newRow("receiver restarted, token refused") << "restarted" << false;
    QTest::newRow("no answer within the limit") << "silent" << false;
    QTest::newRow("a valid pairing inside a JSON array") << "array" << false;
}

void CompanionActionsTest::restoredPairing()
{
    QFETCH(QString, situation);
    QFETCH(bool, kept);

    PairedTv stored;
    {
        auto first = makeController();
        pair(*first);
        if (QTest::currentTestFailed())
            return;
        stored = *first->pairedTv();
    }
    // Accepts connections and never answers.
    QTcpServer silent;
    QList<QTcpSocket *> held;
    if (situation == QLatin1String("restarted")) {
        startReceiver();
    } else if (situation == QLatin1String("silent")) {
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&silent, &QTcpServer::newConnection, [&] { held << silent.nextPendingConnection(); });
        PairedTv elsewhere = stored;
        elsewhere.device.port = silent.serverPort();
        m_storage->values.insert(kKey, qs(elsewhere.toJson().dump()));
    } else if (situation == QLatin1String("array")) {
        m_storage->values.insert(kKey, qs(Json::array({stored.toJson()}).dump()));
    }

    AppController controller(std::make_unique<PlatformBridge>(), m_storage);
    Seen seen(controller);
    testing::wait(controller.initialize());

    QCOMPARE(seen.count(), 1);
    QCOMPARE(seen.loading, QList<bool>{false});
    QCOMPARE(controller.error(), std::nullopt);
    QCOMPARE(controller.notice(), std::nullopt);
    if (situation == QLatin1String("silent"))
        QCOMPARE(held.size(), 1); // it was the time limit, not a refused connection
    if (kept) {
        QVERIFY(controller.pairedTv());
        QCOMPARE(*controller.pairedTv(), stored);
        QCOMPARE(m_storage->values.value(kKey), qs(stored.toJson().dump()));
        return;
    }
    QVERIFY(!controller.pairedTv());
    QVERIFY(!m_storage->values.contains(kKey));

    // The next start begins unpaired, even with the receiver there.
    AppController next(std::make_unique<PlatformBridge>(), m_storage);
    testing::wait(next.initialize());
    QVERIFY(!next.pairedTv());
}

void CompanionActionsTest::sendFiles()
{
    auto controller = makeController();
    pair(*controller);
    const QString a = m_work->filePath(QStringLiteral("a.txt"));
    const QString b = m_work->filePath(QStringLiteral("b.txt"));
    const QString c = m_work->filePath(QStringLiteral("c.txt"));
    for (const QString &path : {a, b, c})
        writeFile(path, contentFor(path));
    // The receiver cannot store b.txt: a folder is in its place.
    QVERIFY(QDir().mkpath(received() + QStringLiteral("/b.txt")));
    m_events.clear();
    Seen seen(*controller);

    // The second file fails: the first is sent, the third never.
    m_picker->files = QStringList{a, QString(), b, c};
    testing::wait(controller->pickAndSendFiles());
    const auto failure = text("b.txt gönderilemedi: Bad state: Dosya gönderilemedi.");
    QCOMPARE(seen.notices, (QList<std::optional<QString>>{text("a.txt gönderiliyor…"), text("b.txt gönderiliyor…"),
                                                          text("b.txt gönderiliyor…")}));
    QCOMPARE(seen.errors, (QList<std::optional<QString>>{std::nullopt, std::nullopt, failure}));
    std::map<QString, QByteArray> onTv = filesBelow(received());
    QCOMPARE(onTv.size(), size_t(1));
    QCOMPARE(onTv[QStringLiteral("a.txt")], contentFor(a));
    QCOMPARE(m_events, (QList<ReceiverEvent>{{ReceiverEventType::file, QStringLiteral("a.txt")}}));

    // A later transfer completes under the old error, which stays.
    m_picker->files = QStringList{c};
    testing::wait(controller->pickAndSendFiles());
    QCOMPARE(seen.notices.mid(3),
             (QList<std::optional<QString>>{text("c.txt gönderiliyor…"), text("Dosya aktarımı tamamlandı.")}));
    QCOMPARE(seen.errors.mid(3), (QList<std::optional<QString>>{failure, failure}));
    QCOMPARE(filesBelow(received())[QStringLiteral("c.txt")], contentFor(c));
}

void CompanionActionsTest::sendFolder_data()
{
    QTest::addColumn<bool>("trailingSeparator");
    QTest::newRow("folder as chosen") << false;
    QTest::newRow("folder ending in a separator") << true;
}

void CompanionActionsTest::sendFolder()
{
    QFETCH(bool, trailingSeparator);

    auto controller = makeController();
    pair(*controller);
    const QString root = m_work->filePath(QStringLiteral("Tatil"));
    // Relative path as sent → where the receiver's cleaning puts it.
    const std::map<QString, QString> tree{
        {QStringLiteral("Fotoğraflar/ğüş ı.txt"), QStringLiteral("Foto_raflar/___ _.txt")},
        {QStringLiteral("with space/a b.txt"), QStringLiteral("with space/a b.txt")},
        {QStringLiteral("..\\x.txt"), QStringLiteral("x.txt")},
        {QStringLiteral("deep/er/a\\..\\b.txt"), QStringLiteral("deep/er/a/b.txt")},
        {QStringLiteral("😀.png"), QStringLiteral("__.png")},
        {QStringLiteral(".hidden"), QStringLiteral(".hidden")},
    };
    for (const auto &[relative, stored] : tree)
        writeFile(root + QLatin1Char('/') + relative, contentFor(relative));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/empty/inner")));
    // Links are neither sent nor followed.
    writeFile(m_work->filePath(QStringLiteral("outside/secret.txt")), "secret");
    QVERIFY(QFile::link(m_work->filePath(QStringLiteral("outside/secret.txt")), root + QStringLiteral("/link.txt")));
    QVERIFY(QFile::link(m_work->filePath(QStringLiteral("outside")), root + QStringLiteral("/deep/linked")));
    Seen seen(*controller);

    m_picker->folder = trailingSeparator ? root + QLatin1Char('/') : root;
    testing::wait(controller->pickAndSendFolder());

    QCOMPARE(controller->error(), std::nullopt);
    QCOMPARE(seen.notices.last(), text("Klasör aktarımı tamamlandı."));
    QStringList announced;
    for (const auto &notice : seen.notices.mid(0, seen.count() - 1))
        announced << notice.value();
    QStringList expected;
    for (const auto &[relative, stored] : tree)
        expected << relative + QStringLiteral(" gönderiliyor…");
    announced.sort();
    expected.sort();
    QCOMPARE(announced, expected);

    std::map<QString, QByteArray> wanted;
    for (const auto &[relative, stored] : tree)
        wanted[stored] = contentFor(relative);
    QCOMPARE(filesBelow(received()), wanted);
}

void CompanionActionsTest::folderUploadFailureAndEmptyFolder()
{
    auto controller = makeController();
    pair(*controller);
    const QString root = m_work->filePath(QStringLiteral("one"));
    writeFile(root + QStringLiteral("/sub/blocked.txt"), "x");
    QVERIFY(QDir().mkpath(received() + QStringLiteral("/sub/blocked.txt")));
    Seen seen(*controller);

    m_picker->folder = root;
    testing::wait(controller->pickAndSendFolder());
    const auto failure = text("sub/blocked.txt gönderilemedi: Bad state: Dosya gönderilemedi.");
    QCOMPARE(seen.notices, (QList<std::optional<QString>>{text("sub/blocked.txt gönderiliyor…"),
                                                          text("sub/blocked.txt gönderiliyor…")}));
    QCOMPARE(seen.errors, (QList<std::optional<QString>>{std::nullopt, failure}));

    // A folder with nothing to send still completes, under the old error.
    const QString empty = m_work->filePath(QStringLiteral("empty"));
    QVERIFY(QDir().mkpath(empty + QStringLiteral("/nothing/here")));
    m_picker->folder = empty;
    testing::wait(controller->pickAndSendFolder());
    QCOMPARE(seen.count(), 3);
    QCOMPARE(controller->notice(), text("Klasör aktarımı tamamlandı."));
    QCOMPARE(controller->error(), failure);
}

void CompanionActionsTest::failureStopsTheRest_data()
{
    QTest::addColumn<bool>("folder");
    QTest::newRow("files") << false;
    QTest::newRow("folder") << true;
}

// Picked files and a folder's files go through the same steps: the file that
// fails in the middle is reported, the ones after it never go, and the
// figures are gone by the time the failure is shown.
void CompanionActionsTest::failureStopsTheRest()
{
    QFETCH(bool, folder);

    auto controller = makeController();
    pair(*controller);
    const QString root = m_work->filePath(QStringLiteral("three"));
    QStringList paths;
    for (const char *name : {"a.txt", "b.txt", "c.txt"}) {
        paths << root + QLatin1Char('/') + QLatin1String(name);
        writeFile(paths.last(), contentFor(paths.last()));
    }
    // Whichever file goes second (a folder's go in listing order), the
    // receiver cannot store it: a folder takes its place.
    QStringList started;
    if (folder) {
        started = walkOrder(root);
    } else {
        for (const QString &path : paths)
            started << QFileInfo(path).fileName();
    }
    started.removeLast();
    QVERIFY(QDir().mkpath(received() + QLatin1Char('/') + started.last()));
    QList<bool> figuresShown;
    QObject::connect(controller.get(), &AppController::changed, this,
                     [&] { figuresShown << controller->transfer().has_value(); });
    m_events.clear();
    Seen seen(*controller);

    if (folder)
        m_picker->folder = root;
    else
        m_picker->files = paths;
    testing::wait(folder ? controller->pickAndSendFolder() : controller->pickAndSendFiles());

    QCOMPARE(started.size(), 2);
    const auto failure = started.last() + QStringLiteral(" gönderilemedi: Bad state: Dosya gönderilemedi.");
    QCOMPARE(seen.notices, (QList<std::optional<QString>>{started.first() + QStringLiteral(" gönderiliyor…"),
                                                          started.last() + QStringLiteral(" gönderiliyor…"),
                                                          started.last() + QStringLiteral(" gönderiliyor…")}));
    QCOMPARE(seen.errors, (QList<std::optional<QString>>{std::nullopt, std::nullopt, failure}));
    QCOMPARE(figuresShown, (QList<bool>{true, true, false}));
    QCOMPARE(m_events, (QList<ReceiverEvent>{{ReceiverEventType::file, started.first()}}));
    std::map<QString, QByteArray> onTv = filesBelow(received());
    QCOMPARE(onTv.size(), size_t(1));
    QCOMPARE(onTv[started.first()], contentFor(root + QLatin1Char('/') + started.first()));
}

void CompanionActionsTest::folderWalkFailure_data()
{
    QTest::addColumn<QString>("failing");
    QTest::newRow("a subfolder vanishes during the walk") << QStringLiteral("subfolder");
    QTest::newRow("the chosen folder is gone") << QStringLiteral("chosen");
    QTest::newRow("the folder picker fails") << QStringLiteral("picker");
}

// A walk or picker that fails is shown as that folder's failure, in the form of
// a failed upload, and ends the action; nothing escapes to the caller.
void CompanionActionsTest::folderWalkFailure()
{
    QFETCH(QString, failing);

    auto controller = makeController();
    pair(*controller);
    const QString root = m_work->filePath(QStringLiteral("walk"));
    // More files in each than the send takes up ahead of the one it shows
    // (a batch of names asked about together).
    constexpr int kEach = TransferQueue::kAskedTogether + 3;
    for (int i = 1; i <= kEach; ++i) {
        writeFile(root + QStringLiteral("/one/%1.txt").arg(i), "1");
        writeFile(root + QStringLiteral("/two/%1.txt").arg(i), "2");
    }
    // Whichever folder the listing yields first, the other one disappears
    // while its first file is sent, before the walk reaches it.
    QString removed;
    bool figuresAtLast = false;
    QObject::connect(controller.get(), &AppController::changed, this, [&] {
        figuresAtLast = controller->transfer().has_value();
        const QString notice = controller->notice().value_or(QString());
        if (!removed.isEmpty())
            return;
        if (notice.startsWith(QStringLiteral("one/")))
            removed = QStringLiteral("two");
        else if (notice.startsWith(QStringLiteral("two/")))
            removed = QStringLiteral("one");
        if (!removed.isEmpty())
            QDir(root + QLatin1Char('/') + removed).removeRecursively();
    });
    Seen seen(*controller);
    testing::stateOf(*controller).notice = QStringLiteral("önceki");

    m_picker->folder = failing == QLatin1String("chosen") ? root + QStringLiteral("/gone") : root;
    m_picker->failFolder = failing == QLatin1String("picker");
    testing::wait(controller->pickAndSendFolder());

    if (failing == QLatin1String("picker")) {
        QCOMPARE(seen.count(), 1);
        QCOMPARE(controller->error(), text("Klasör gönderilemedi: The folder dialog could not be shown"));
        QCOMPARE(controller->notice(), text("önceki"));
        QVERIFY(!QFileInfo::exists(received()));
        return;
    }
    if (failing == QLatin1String("chosen")) {
        QCOMPARE(seen.count(), 1);
        QCOMPARE(controller->error(),
                 "gone gönderilemedi: Cannot list folder '" + root + "/gone': No such file or directory");
        QCOMPARE(controller->notice(), text("önceki"));
        return;
    }
    // The first folder's files went; then the vanished folder is named as
    // it was seen from the chosen one, with the transfer's figures already
    // gone.
    QCOMPARE(seen.count(), kEach + 1);
    QVERIFY(!figuresAtLast);
    const QString kept = removed == QLatin1String("two") ? QStringLiteral("one") : QStringLiteral("two");
    for (int i = 0; i < kEach; ++i) {
        QCOMPARE(seen.errors.at(i), std::nullopt);
        QVERIFY(seen.notices.at(i).value().startsWith(kept + QLatin1Char('/')));
    }
    QCOMPARE(controller->error(),
             removed + " gönderilemedi: Cannot list folder '" + root + '/' + removed + "': No such file or directory");
    const std::map<QString, QByteArray> onTv = filesBelow(received());
    QCOMPARE(onTv.size(), size_t(kEach));
    for (const auto &[name, bytes] : onTv)
        QVERIFY2(name.startsWith(kept + QLatin1Char('/')), qPrintable(name));
}

void CompanionActionsTest::withoutPairingOrChoice()
{
    auto controller = makeController();
    writeFile(m_work->filePath(QStringLiteral("f.txt")), "f");
    m_picker->files = QStringList{m_work->filePath(QStringLiteral("f.txt"))};
    m_picker->folder = m_work->path();
    Seen seen(*controller);

    // Unpaired: files are not even picked; a folder is, and then dropped.
    testing::wait(controller->pickAndSendFiles());
    QCOMPARE(m_picker->asked, 0);
    testing::wait(controller->pickAndSendFolder());
    QCOMPARE(m_picker->asked, 1);

    // Paired, but the user cancels.
    pair(*controller);
    const int afterPairing = seen.count();
    m_picker->files.reset();
    m_picker->folder.reset();
    testing::wait(controller->pickAndSendFiles());
    testing::wait(controller->pickAndSendFolder());
    QCOMPARE(m_picker->asked, 3);
    QCOMPARE(seen.count(), afterPairing);
    QVERIFY(!QFileInfo::exists(received()));
}

void CompanionActionsTest::relativePath_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("separators");
    QTest::addColumn<QString>("relative");

    const QString windows = QStringLiteral("/\\");
    const QString posix = QStringLiteral("/");
    QTest::newRow("Windows folder") << "C:\\Photos"
                                    << "C:\\Photos\\2024\\a.jpg" << windows << "2024\\a.jpg";
    QTest::newRow("Windows drive root") << "C:\\"
                                        << "C:\\a.jpg" << windows << "a.jpg";
    QTest::newRow("Windows, Qt's slashes") << "C:/Photos"
                                           << "C:/Photos\\2024\\a.jpg" << windows << "2024\\a.jpg";
    QTest::newRow("POSIX folder") << "/home/u/Photos"
                                  << "/home/u/Photos/2024/a.jpg" << posix << "2024/a.jpg";
    QTest::newRow("POSIX folder ending in /") << "/home/u/Photos/"
                                              << "/home/u/Photos/2024/a.jpg" << posix << "2024/a.jpg";
    QTest::newRow("POSIX root") << "/"
                                << "/a.jpg" << posix << "a.jpg";
    // On POSIX a backslash is part of a name, never a separator.
    QTest::newRow("POSIX name starting with a backslash") << "/p"
                                                          << "/p/\\b" << posix << "\\b";
    QTest::newRow("POSIX folder name ending in a backslash") << "/p\\"
                                                             << "/p\\/x" << posix << "x";
}

void CompanionActionsTest::relativePath()
{
    QFETCH(QString, folder);
    QFETCH(QString, file);
    QFETCH(QString, separators);
    QFETCH(QString, relative);
    QCOMPARE(relativePathWithin(folder, file, separators), relative);
}

void CompanionActionsTest::cancelAndResume_data()
{
    QTest::addColumn<bool>("folder");
    QTest::newRow("files") << false;
    QTest::newRow("folder") << true;
}

void CompanionActionsTest::cancelAndResume()
{
    QFETCH(bool, folder);

    auto controller = makeController();
    pair(*controller);
    // A file big enough to be cut part-way, and one after it that a cancel
    // must keep from going at all.
    const QString root = m_work->filePath(QStringLiteral("set"));
    QByteArray big(24 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char((i * 131) >> 7);
    writeFile(root + QStringLiteral("/big.bin"), big);
    writeFile(root + QStringLiteral("/small/after.txt"), "after");
    // The picker answers anew for each send.
    const auto send = [&] {
        if (folder)
            m_picker->folder = root;
        else
            m_picker->files = QStringList{root + QStringLiteral("/big.bin"), root + QStringLiteral("/small/after.txt")};
        testing::wait(folder ? controller->pickAndSendFolder() : controller->pickAndSendFiles());
    };
    const QString bigName = QStringLiteral("big.bin");

    // Cancelled once a few megabytes are out, from a listener of the upload
    // itself, as the button does it; the display's figures are kept.
    QList<TransferProgress> shown;
    qint64 cutAt = -1;
    const QMetaObject::Connection watch =
        QObject::connect(controller.get(), &AppController::progressChanged, this, [&] {
            if (controller->transfer())
                shown << *controller->transfer();
        });
    const QMetaObject::Connection cut = QObject::connect(
        controller->api(), &TvApiClient::uploadProgress, this, [&](const QString &name, qint64 sent, qint64) {
            if (cutAt < 0 && name == bigName && sent > 4 * 1024 * 1024) {
                cutAt = sent;
                controller->cancelTransfers();
            }
        });
    Seen seen(*controller);
    send();
    QObject::disconnect(watch);
    QObject::disconnect(cut);

    QVERIFY2(cutAt > 0, "the upload was never seen under way");
    QCOMPARE(controller->error(), std::nullopt);
    QCOMPARE(controller->notice(), TransferQueue::cancelledNotice());
    QCOMPARE(controller->transfer(), std::nullopt);
    // A folder's files come in the order the file system lists them.
    const bool bigFirst = shown.front().name == bigName;
    QVERIFY(bigFirst || folder);
    for (const TransferProgress &figures : shown) {
        QCOMPARE(figures.fileCount, 2);
        QCOMPARE(figures.fileIndex, figures.name == bigName ? (bigFirst ? 1 : 2) : 1);
        QCOMPARE(figures.total, figures.name == bigName ? big.size() : 5);
        QVERIFY(figures.sent <= figures.total);
    }
    // The television keeps a true prefix of what went out, and nothing else.
    const QString stored = received() + QStringLiteral("/big.bin");
    QTRY_VERIFY(QFileInfo(stored).size() > 0);
    QTest::qWait(200);
    QFile part(stored);
    QVERIFY(part.open(QIODevice::ReadOnly));
    const QByteArray held = part.readAll();
    QVERIFY2(held.size() < big.size(), qPrintable(QString::number(held.size())));
    QVERIFY(big.startsWith(held));
    // Nothing after the cut file goes.
    if (bigFirst)
        QVERIFY(!QFile::exists(received() + QStringLiteral("/small/after.txt"))
                && !QFile::exists(received() + QStringLiteral("/after.txt")));

    // Sent again: it resumes from what the television holds and completes.
    shown.clear();
    const QMetaObject::Connection again =
        QObject::connect(controller.get(), &AppController::progressChanged, this, [&] {
            if (controller->transfer())
                shown << *controller->transfer();
        });
    send();
    QObject::disconnect(again);
    QCOMPARE(controller->error(), std::nullopt);
    QCOMPARE(controller->notice(),
             folder ? QStringLiteral("Klasör aktarımı tamamlandı.") : QStringLiteral("Dosya aktarımı tamamlandı."));
    QVERIFY(!shown.isEmpty());
    QVERIFY2(shown.front().sent > held.size(), "the second send started from the beginning");
    QCOMPARE(shown.back().fileIndex, 2);
    QCOMPARE(filesBelow(received())[QStringLiteral("big.bin")], big);
    QCOMPARE(seen.errors.count(std::nullopt), seen.count());
}

void CompanionActionsTest::filesSideBySide_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("the third file fails") << QStringLiteral("failure");
    QTest::newRow("cancelled in the second file, then sent again") << QStringLiteral("cancel");
}

// A folder's files travel side by side (the next one is asked about and
// streams while the one before awaits its answer), yet end as when they went
// one by one: a failure names its own file and leaves nothing of the files
// after it; a cancel stops every upload under way, and the next send resumes
// each file where the television holds it.
void CompanionActionsTest::filesSideBySide()
{
    QFETCH(QString, ending);

    auto controller = makeController();
    pair(*controller);
    const QString root = m_work->filePath(QStringLiteral("many"));
    const auto bytesFor = [](const QString &name) {
        QByteArray bytes(2 * 1024 * 1024, Qt::Uninitialized);
        const uint seed = qHash(name);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((uint(i) * 2654435761u + seed) >> 13);
        return bytes;
    };
    for (int i = 1; i <= 6; ++i) {
        const QString path = root + QStringLiteral("/f%1.bin").arg(i);
        writeFile(path, bytesFor(path));
    }
    // The order the send goes in is the walk's.
    const QStringList order = walkOrder(root);
    QCOMPARE(order.size(), 6);
    const auto local = [&](const QString &name) { return bytesFor(root + QLatin1Char('/') + name); };

    // Each file connection the television accepts.
    auto *gate = m_server->findChild<ConnectionGate *>();
    QVERIFY(gate);
    int connections = 0;
    QObject::connect(gate, &ConnectionGate::encryptedConnection, this, [&connections] { ++connections; });
    const auto send = [&] {
        connections = 0;
        m_events.clear();
        m_picker->folder = root;
        testing::wait(controller->pickAndSendFolder());
    };

    if (ending == QLatin1String("failure")) {
        // The television cannot store the third: a folder takes its place.
        QVERIFY(QDir().mkpath(received() + QLatin1Char('/') + order[2]));
        Seen seen(*controller);
        send();
        QCOMPARE(controller->error(), order[2] + QStringLiteral(" gönderilemedi: Bad state: Dosya gönderilemedi."));
        // In order, up to the third; the fourth may have started while the
        // third's answer was awaited (its body was out before the refusal
        // was read), and then stopped.
        QList<std::optional<QString>> notices;
        for (int i = 0; i < 3; ++i)
            notices << order[i] + QStringLiteral(" gönderiliyor…");
        const bool fourthStarted = seen.notices.size() == 5;
        if (fourthStarted)
            notices << order[3] + QStringLiteral(" gönderiliyor…");
        notices << notices.last();
        QCOMPARE(seen.notices, notices);
        QCOMPARE(controller->transfer(), std::nullopt);
        // The first two, whole; of the fourth at most a true prefix (kept
        // for a resume, never announced), nothing after it.
        QTest::qWait(200);
        const std::map<QString, QByteArray> onTv = filesBelow(received());
        for (int i = 0; i < 2; ++i)
            QVERIFY2(onTv.count(order[i]) && onTv.at(order[i]) == local(order[i]), qPrintable(order[i]));
        const size_t fourth = onTv.count(order[3]);
        QVERIFY(fourth == 0 || (fourthStarted && local(order[3]).startsWith(onTv.at(order[3]))
                                && onTv.at(order[3]).size() < local(order[3]).size()));
        QCOMPARE(onTv.size(), 2 + fourth);
        QTRY_COMPARE(m_events.size(), 2);
        QVERIFY(connections >= 2);
        return;
    }

    // Cancelled as the button does it, once a mebibyte of the second is out.
    qint64 cutAt = -1;
    const QMetaObject::Connection cut = QObject::connect(controller->api(), &TvApiClient::uploadProgress, this,
                                                         [&](const QString &name, qint64 sent, qint64) {
                                                             if (cutAt < 0 && name == order[1] && sent > 1024 * 1024) {
                                                                 cutAt = sent;
                                                                 controller->cancelTransfers();
                                                             }
                                                         });
    send();
    QObject::disconnect(cut);
    QVERIFY2(cutAt > 0, "the second file was never seen under way");
    QCOMPARE(controller->error(), std::nullopt);
    QCOMPARE(controller->notice(), TransferQueue::cancelledNotice());
    QCOMPARE(controller->transfer(), std::nullopt);
    QTest::qWait(200);
    std::map<QString, QByteArray> onTv = filesBelow(received());
    // The first whole, the second a true prefix, nothing of the others.
    QCOMPARE(onTv.count(order[0]) ? onTv.at(order[0]) : QByteArray(), local(order[0]));
    QVERIFY(onTv.count(order[1]) == 0 || local(order[1]).startsWith(onTv.at(order[1])));
    QVERIFY(onTv.size() <= 2);
    QVERIFY(connections >= 2);
    const auto whole =
        std::count_if(onTv.begin(), onTv.end(), [&](const auto &held) { return held.second == local(held.first); });

    // Sent again: every file whole, each under its own name.
    QList<TransferProgress> shown;
    const QMetaObject::Connection watch =
        QObject::connect(controller.get(), &AppController::progressChanged, this, [&] {
            if (controller->transfer())
                shown << *controller->transfer();
        });
    send();
    QObject::disconnect(watch);
    QCOMPARE(controller->error(), std::nullopt);
    QCOMPARE(controller->notice(), QStringLiteral("Klasör aktarımı tamamlandı."));
    onTv = filesBelow(received());
    QCOMPARE(onTv.size(), size_t(6));
    for (const QString &name : order)
        QVERIFY2(onTv.count(name) && onTv.at(name) == local(name), qPrintable(name));
    // The figures follow the files in order, each only its own.
    int index = 0;
    for (const TransferProgress &figures : shown) {
        QVERIFY(figures.fileIndex >= index);
        index = figures.fileIndex;
        QCOMPARE(figures.name, order[figures.fileIndex - 1]);
        QVERIFY(figures.sent <= figures.total);
    }
    QCOMPARE(index, 6);
    // Only the files not yet whole were sent (and announced) again.
    QTRY_COMPARE(m_events.size(), qsizetype(6 - whole));
}

void CompanionActionsTest::namesThatMayMeet_data()
{
    QTest::addColumn<QString>("one");
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("meet");
    QTest::newRow("different names") << QStringLiteral("a/f001.bin") << QStringLiteral("a/f002.bin") << false;
    QTest::newRow("the same name") << QStringLiteral("a.txt") << QStringLiteral("a.txt") << true;
    QTest::newRow("the next free name of the other") << QStringLiteral("a.txt") << QStringLiteral("a (2).txt") << true;
    QTest::newRow("next free names of both") << QStringLiteral("a (3).txt") << QStringLiteral("a (2) (4).txt") << true;
    QTest::newRow("without an extension") << QStringLiteral("notes") << QStringLiteral("notes (7)") << true;
    QTest::newRow("letters of either case") << QStringLiteral("Foto.JPG") << QStringLiteral("foto.jpg") << true;
    QTest::newRow("stored alike") << QStringLiteral("a:b.txt") << QStringLiteral("a?b.txt") << true;
    QTest::newRow("a file and a folder of its name") << QStringLiteral("x") << QStringLiteral("x/y.txt") << true;
    QTest::newRow("backslashes and dots") << QStringLiteral("x\\\\./y.txt") << QStringLiteral("x/y.txt") << true;
    QTest::newRow("a longer name") << QStringLiteral("x") << QStringLiteral("xy/z.txt") << false;
    QTest::newRow("a number of its own") << QStringLiteral("a.txt") << QStringLiteral("a(2).txt") << false;
}

// Files whose names the television could store in one place are never sent
// side by side: the later one's question must see the earlier one stored.
void CompanionActionsTest::namesThatMayMeet()
{
    QFETCH(QString, one);
    QFETCH(QString, other);
    QFETCH(bool, meet);
    QCOMPARE(TransferQueue::mayMeetOnTv(one, other), meet);
    QCOMPARE(TransferQueue::mayMeetOnTv(other, one), meet);
}

void CompanionActionsTest::textAndKeys()
{
    auto controller = makeController();
    pair(*controller);
    m_events.clear();
    testing::stateOf(*controller).error = QStringLiteral("eski");
    Seen seen(*controller);

    // Built at run time, so the text is shared by reference count: the
    // caller's copies must still own their shares after the action.
    const QString message = QString::fromUtf8("Merhaba dünya 👋 https://example.org/?q=a&b");
    const QString copy = message;
    testing::wait(controller->sendText(message));
    QVERIFY(!copy.isDetached());
    testing::wait(controller->sendRemote(RemoteCommand::volumeUp));
    testing::wait(controller->sendText(QString()));
    QCOMPARE(seen.count(), 0);
    QCOMPARE(controller->error(), std::nullopt);
    QTRY_COMPARE(m_events.size(), 3);
    QCOMPARE(m_events, (QList<ReceiverEvent>{{ReceiverEventType::text, message},
                                             {ReceiverEventType::remote, QStringLiteral("volumeUp")},
                                             {ReceiverEventType::text, QString()}}));

    // The receiver restarted: its old token is refused.
    startReceiver();
    testing::wait(controller->sendRemote(RemoteCommand::home));
    QCOMPARE(controller->error(), text("Bad state: TV isteği kabul etmedi."));
    QCOMPARE(seen.count(), 1);

    // Without a pairing the failure is the error too.
    testing::wait(controller->forgetTv());
    testing::wait(controller->sendText(QStringLiteral("x")));
    QVERIFY(controller->error() && controller->error()->startsWith(QStringLiteral("Bad state: ")));
    QCOMPARE(seen.count(), 3);
}

void CompanionActionsTest::dialogPicker_data()
{
    QTest::addColumn<bool>("folder");
    QTest::addColumn<bool>("accept");
    QTest::newRow("files chosen") << false << true;
    QTest::newRow("files cancelled") << false << false;
    QTest::newRow("folder chosen") << true << true;
    QTest::newRow("folder cancelled") << true << false;
}

void CompanionActionsTest::dialogPicker()
{
    QFETCH(bool, folder);
    QFETCH(bool, accept);

    QWidget window;
    window.show();
    DialogFilePicker picker(&window);
    const QString dir = m_work->path();
    writeFile(dir + QStringLiteral("/one.txt"), "1");
    writeFile(dir + QStringLiteral("/two words.txt"), "2");

    // Works the dialog the way a user would, once it is up; the event loop
    // keeps running meanwhile.
    QTimer::singleShot(0, this, [&] {
        QFileDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = window.findChild<QFileDialog *>()) && dialog->isVisible());
        QVERIFY(dialog->isModal());
        dialog->setDirectory(dir);
        if (!accept) {
            dialog->reject();
            return;
        }
        if (!folder)
            dialog->selectFile(QStringLiteral("\"one.txt\" \"two words.txt\""));
        static_cast<QDialog *>(dialog)->accept(); // the Open button
    });
    if (folder) {
        const std::optional<QString> chosen = testing::wait(picker.pickFolder());
        QCOMPARE(chosen, accept ? std::optional<QString>(dir) : std::nullopt);
    } else {
        const std::optional<QStringList> chosen = testing::wait(picker.pickFiles());
        QCOMPARE(chosen, accept ? std::optional<QStringList>(
                             {dir + QStringLiteral("/one.txt"), dir + QStringLiteral("/two words.txt")})
                                : std::nullopt);
    }
}

int main(int argc, char **argv)
{
    // Before any thread exists: threads started later share the namespace.
    const bool ownNetwork = testing::enterOwnNetwork().isEmpty();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    CompanionActionsTest test(ownNetwork);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_companion_actions.moc"
