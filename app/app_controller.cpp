#include "app_controller.h"

#include "domain/app_error.h"
#include "domain/logging.h"
#include "domain/receiver_event.h"
#include "receiver_factory.h"
#include "services/local_network/discovery.h"
#include "services/local_network/tv_api_client.h"
#include "services/platform_bridge.h"
#include "services/secure_storage.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostInfo>

#include <algorithm>
#include <cmath>

AppController::AppController(std::unique_ptr<PlatformBridge> bridge_, std::shared_ptr<SecureStorage> storage_,
                             QObject *parent)
    : QObject(parent),
      bridge(std::move(bridge_)),
      discovery(std::make_unique<DeviceDiscoveryService>()),
      api(std::make_unique<TvApiClient>()),
      storage(std::move(storage_))
{
    QObject::connect(api.get(), &TvApiClient::uploadProgress, this, &AppController::onUploadProgress);
}

AppController::~AppController() = default;

// ---- start-up ----------------------------------------------------------------

QCoro::Task<> AppController::initialize()
{
    try {
        isTelevision = co_await bridge->isTelevision();
        if (isTelevision)
            co_await startReceiver();
        else
            co_await _restorePairing();
    } catch (...) {
        error = errorText(std::current_exception());
    }
    isLoading = false;
    notify();
}

QCoro::Task<> AppController::_guarded(std::function<QCoro::Task<>()> action)
{
    error.reset();
    try {
        co_await action();
    } catch (...) {
        error = errorText(std::current_exception());
        notify();
    }
}

void AppController::startAction(QCoro::Task<> action)
{
    // A coroutine without captures: its frame owns the task and the pointer.
    auto report = [](AppController *controller, QCoro::Task<> task) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
            controller->error = errorText(std::current_exception());
            controller->notify();
        }
    };
    report(this, std::move(action));
}

// ---- receiver role ---------------------------------------------------------------

QCoro::Task<> AppController::startReceiver()
{
    if (!m_receiverFactory)
        throw AppError::state(QStringLiteral("this build has no television receiver"));
    co_await m_receiverFactory->startReceiver(*this);
}

void AppController::handleReceiverEvent(const ReceiverEvent &event)
{
    lastEvent = std::make_unique<ReceiverEvent>(event);
    if (event.type == QLatin1String("remote"))
        bridge->executeRemoteCommand(event.message); // not awaited; the answer is ignored
    notify();
}

// ---- companion role ------------------------------------------------------------------

QCoro::Task<> AppController::_restorePairing()
{
    const std::optional<QString> stored = co_await storage->read(QString::fromLatin1(kPairedTvKey));
    if (!stored)
        co_return;
    bool forget = false;
    bool readable = false;
    try {
        const QByteArray utf8 = stored->toUtf8();
        const Json object = Json::parse(utf8.constData(), utf8.constData() + utf8.size());
        if (!object.is_object())
            throw AppError::format(QStringLiteral("stored pairing is not a JSON object"));
        pairedTv = PairedTv::fromJson(object);
        readable = true;
        co_await api->status(*pairedTv);
    } catch (...) {
        forget = true;
        // Which step failed, and the television's or platform's answer; a
        // parser's message would quote the stored pairing, token included.
        if (readable)
            qCDebug(lcClient) << "stored pairing forgotten: the television did not confirm it:"
                              << errorText(std::current_exception());
        else
            qCDebug(lcClient) << "stored pairing forgotten: it could not be read";
    }
    if (forget) {
        pairedTv.reset();
        co_await storage->remove(QString::fromLatin1(kPairedTvKey));
    }
}

QCoro::Task<> AppController::findTvs()
{
    isSearching = true;
    error.reset();
    notify();
    try {
        devices = co_await discovery->discover();
        if (devices.empty())
            notice = QStringLiteral("Aynı ağda açık bir Pirve bulunamadı.");
    } catch (...) {
        error = QStringLiteral("TV aranamadı: ") + errorText(std::current_exception());
    }
    isSearching = false;
    notify();
}

QString AppController::clientName()
{
    const QString host = QHostInfo::localHostName();
    return host.isEmpty() ? QStringLiteral("Kişisel cihaz") : host;
}

QCoro::Task<> AppController::connect(TvDevice device, QString code)
{
    error.reset();
    isLoading = true;
    notify();
    try {
        const QString name = clientName();
        const PairedTv paired = co_await api->pair(device, code, name);
        pairedTv = paired;
        co_await storage->write(QString::fromLatin1(kPairedTvKey), qs(paired.toJson().dump()));
        co_await api->status(paired);
        notice = device.name + QStringLiteral(" bağlandı.");
    } catch (...) {
        error = errorText(std::current_exception());
    }
    isLoading = false;
    notify();
}

QCoro::Task<> AppController::forgetTv()
{
    // A screen sent to a television this computer no longer knows stops here;
    // the television notices the silence.
    if (isMirroring) {
        isMirroring = false;
        if (m_mirrorStarting && m_screenMirror)
            m_screenMirror->stop();
        else
            _releaseScreenMirror();
    }
    pairedTv.reset();
    co_await storage->remove(QString::fromLatin1(kPairedTvKey));
    notify();
}

// ---- transfer progress -------------------------------------------------------------

// One file or folder action's progress, known to the controller for as long
// as the action runs. The figures it keeps become `transfer` when it is the
// latest to report.
class AppController::TransferRun {
public:
    TransferRun(AppController &controller, int fileCount) : m_controller(controller), m_round(controller.m_cancelRound)
    {
        progress.fileCount = fileCount;
        controller.m_runs.push_back(this);
    }
    TransferRun(const TransferRun &) = delete;
    TransferRun &operator=(const TransferRun &) = delete;

    // An action that ends by a failure escaping it still takes its figures
    // away; the other endings have done so before their last notification.
    ~TransferRun()
    {
        std::erase(m_controller.m_runs, this);
        if (finish())
            Q_EMIT m_controller.progressChanged();
    }

    bool cancelled() const { return m_controller.m_cancelRound != m_round; }

    // The next file starts; shown with the notification of its notice.
    void startFile(const QString &name)
    {
        progress.name = name;
        ++progress.fileIndex;
        progress.fileCount = std::max(progress.fileCount, progress.fileIndex);
        progress.sent = 0;
        progress.total = 0;
        progress.bytesPerSecond.reset();
        progress.secondsLeft.reset();
        m_firstSent.reset();
        m_controller.showTransfer(this);
    }

    // Figures of the current file's upload, the resumed part included.
    void update(qint64 sent, qint64 total)
    {
        progress.sent = sent;
        progress.total = total;
        // The speed counts only what this run sends, so that a resumed file
        // does not look faster than it goes.
        if (!m_firstSent) {
            m_firstSent = sent;
            m_clock.start();
            return;
        }
        const qint64 elapsedMs = m_clock.elapsed();
        if (elapsedMs < kMeasureAfterMs)
            return;
        const double rate = double(sent - *m_firstSent) * 1000.0 / double(elapsedMs);
        if (rate <= 0)
            return;
        progress.bytesPerSecond = rate;
        progress.secondsLeft = qint64(std::ceil(double(total - sent) / rate));
    }

    // Takes the figures off `transfer` if they are shown; true if they were.
    bool finish()
    {
        if (m_controller.m_shownRun != this)
            return false;
        m_controller.m_shownRun = nullptr;
        m_controller.transfer.reset();
        return true;
    }

    TransferProgress progress;

private:
    static constexpr qint64 kMeasureAfterMs = 500;

    AppController &m_controller;
    quint64 m_round;
    std::optional<qint64> m_firstSent;
    QElapsedTimer m_clock;
};

void AppController::showTransfer(const TransferRun *run)
{
    m_shownRun = run;
    transfer = run->progress;
}

void AppController::onUploadProgress(const QString &name, qint64 sent, qint64 total)
{
    // The newest run whose current file has this name.
    auto run = std::find_if(m_runs.rbegin(), m_runs.rend(), [&name](const TransferRun *r) {
        return r->progress.fileIndex > 0 && r->progress.name == name;
    });
    if (run == m_runs.rend())
        return;
    (*run)->update(sent, total);
    showTransfer(*run);
    // Uploads report every few kilobytes; a display needs a few frames a second.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (sent == total || m_lastProgressMs < 0 || now - m_lastProgressMs >= kProgressIntervalMs) {
        m_lastProgressMs = now;
        Q_EMIT progressChanged();
    }
}

QString AppController::cancelledNotice()
{
    return QStringLiteral("Aktarım durduruldu. Yeniden gönderdiğinde kaldığı yerden sürer.");
}

void AppController::cancelTransfers()
{
    if (m_runs.empty())
        return;
    ++m_cancelRound;
    api->cancelUploads();
}

QCoro::Task<> AppController::pickAndSendFiles()
{
    if (!pairedTv || !m_picker)
        co_return;
    const std::optional<QStringList> files = co_await m_picker->pickFiles();
    if (!files)
        co_return;
    TransferRun run(*this, int(files->size() - files->count(QString())));
    bool stopped = false;
    for (const QString &path : *files) {
        if (path.isEmpty())
            continue;
        if (run.cancelled()) {
            stopped = true;
            break;
        }
        const QString name = QFileInfo(path).fileName();
        run.startFile(name);
        notice = name + QStringLiteral(" gönderiliyor…");
        notify();
        std::optional<QString> failure;
        try {
            // The pairing may be forgotten while earlier files were sent.
            if (!pairedTv)
                throw AppError::state(QStringLiteral("no paired TV"));
            co_await api->sendFile(*pairedTv, path, true);
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        if (failure && run.cancelled()) {
            stopped = true;
            break;
        }
        if (failure) {
            run.finish();
            error = name + QStringLiteral(" gönderilemedi: ") + *failure;
            notify();
            co_return;
        }
    }
    run.finish();
    notice = stopped ? cancelledNotice() : QStringLiteral("Dosya aktarımı tamamlandı.");
    notify();
}

QString relativePathWithin(const QString &folder, const QString &file, QStringView separators)
{
    QString rest = file.mid(folder.size());
    const bool folderEndsInSeparator = !folder.isEmpty() && separators.contains(folder.back());
    if (!folderEndsInSeparator && !rest.isEmpty() && separators.contains(rest.front()))
        rest.remove(0, 1);
    return rest;
}

namespace {

// An entry's path inside `folder`, written with the platform's separator.
QString childPath(const QString &folder, const QString &name)
{
    if (!folder.isEmpty() && kFolderSeparators.contains(folder.back()))
        return folder + name;
    return folder + QDir::separator() + name;
}

// The entries of one folder in the order the file system lists them. A folder
// that cannot be listed is an error: an empty listing would pass for an empty
// folder and its files would silently go missing.
QFileInfoList listFolder(const QString &path)
{
    const QFileInfo folder(path);
    QString reason;
    if (!folder.exists())
        reason = QStringLiteral("No such file or directory");
    else if (!folder.isDir())
        reason = QStringLiteral("Not a directory");
    else if (!folder.isReadable())
        reason = QStringLiteral("Permission denied");
    if (!reason.isEmpty())
        throw AppError::platform(QStringLiteral("Cannot list folder '%1': %2").arg(path, reason));
    return QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                    QDir::Unsorted);
}

// How many files a walk of `folder` will send, for the progress display
// only: what cannot be listed is left out here, and the walk itself reports it.
int countFolderFiles(const QString &folder)
{
    int count = 0;
    QDirIterator walk(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        ++count;
    }
    return count;
}

} // namespace

QCoro::Task<> AppController::pickAndSendFolder()
{
    if (!m_picker)
        co_return;
    // A failure before or during the walk is shown like a failed upload: left
    // unshown, the user would read the last "… gönderiliyor…" notice as a
    // transfer still running, or would see nothing happen at all.
    const auto showFailure = [this](const QString &name) {
        error = name + QStringLiteral(" gönderilemedi: ") + errorText(std::current_exception());
        notify();
    };
    std::optional<QString> chosen;
    bool pickerFailed = false;
    try {
        chosen = co_await m_picker->pickFolder();
    } catch (...) {
        showFailure(QStringLiteral("Klasör"));
        pickerFailed = true;
    }
    if (pickerFailed || !chosen || !pairedTv)
        co_return;
    const QString folder = *chosen;

    // Depth first, each folder's entries in listing order. Only regular files
    // are sent; links are neither sent nor followed. A folder that cannot be
    // listed ends the action, named by its path within the chosen folder (the
    // chosen folder by its own name).
    struct Level {
        Level(QString path, QFileInfoList entries) : path(std::move(path)), entries(std::move(entries)) {}
        QString path;
        QFileInfoList entries;
        qsizetype next = 0;
    };
    std::vector<Level> walk;
    const auto enter = [&](const QString &path) {
        try {
            walk.emplace_back(path, listFolder(path));
            return true;
        } catch (...) {
            QString name =
                path == folder ? QFileInfo(QDir::cleanPath(folder)).fileName() : relativePathWithin(folder, path);
            showFailure(name.isEmpty() ? folder : name);
            return false;
        }
    };
    if (!enter(folder))
        co_return;
    TransferRun run(*this, countFolderFiles(folder));
    bool stopped = false;
    while (!walk.empty()) {
        if (run.cancelled()) {
            stopped = true;
            break;
        }
        if (walk.back().next == walk.back().entries.size()) {
            walk.pop_back();
            continue;
        }
        const QFileInfo info = walk.back().entries.at(walk.back().next++);
        const QString path = childPath(walk.back().path, info.fileName());
        if (info.isSymLink() || info.isJunction())
            continue;
        if (info.isDir()) {
            if (!enter(path))
                co_return;
            continue;
        }
        if (!info.isFile())
            continue;

        const QString relative = relativePathWithin(folder, path);
        run.startFile(relative);
        notice = relative + QStringLiteral(" gönderiliyor…");
        notify();
        std::optional<QString> failure;
        try {
            if (!pairedTv)
                throw AppError::state(QStringLiteral("no paired TV"));
            co_await api->sendFile(*pairedTv, path, true, relative);
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        if (failure && run.cancelled()) {
            stopped = true;
            break;
        }
        if (failure) {
            run.finish();
            error = relative + QStringLiteral(" gönderilemedi: ") + *failure;
            notify();
            co_return;
        }
    }
    run.finish();
    notice = stopped ? cancelledNotice() : QStringLiteral("Klasör aktarımı tamamlandı.");
    notify();
}

// The actions are named before they are awaited: GCC 12 destroys a lambda
// temporary inside a co_await expression twice, and a captured QString with it.
QCoro::Task<> AppController::sendText(QString value)
{
    std::function<QCoro::Task<>()> action = [this, value]() -> QCoro::Task<> {
        if (!pairedTv)
            throw AppError::state(QStringLiteral("no paired TV"));
        co_await api->sendText(*pairedTv, value);
    };
    co_await _guarded(std::move(action));
}

QCoro::Task<> AppController::sendRemote(RemoteCommand command)
{
    std::function<QCoro::Task<>()> action = [this, command]() -> QCoro::Task<> {
        if (!pairedTv)
            throw AppError::state(QStringLiteral("no paired TV"));
        co_await api->remote(*pairedTv, command);
    };
    co_await _guarded(std::move(action));
}

// ---- screen mirroring ------------------------------------------------------------

// The sender is let go only when none of its own coroutines is running:
// while start() waits (for pictures, candidates, the answer), a stop or an
// end only stops it, and startMirroring lets it go once start() returns.
void AppController::_releaseScreenMirror()
{
    if (std::unique_ptr<ScreenMirror> sender = std::move(m_screenMirror)) {
        sender->stop();
        // Possibly inside one of its own signals: deleted on the loop.
        sender.release()->deleteLater();
    }
}

QCoro::Task<> AppController::startMirroring()
{
    if (!pairedTv || isMirroring || m_screenMirror)
        co_return;
    error.reset();
    if (!m_screenMirrorFactory) {
        error = QStringLiteral("Bu sürüm ekran yansıtamıyor.");
        notify();
        co_return;
    }
    isMirroring = true;
    m_mirrorStarting = true;
    m_screenMirror = m_screenMirrorFactory();
    ScreenMirror *sender = m_screenMirror.get();
    auto endReason = std::make_shared<QString>();
    QObject::connect(sender, &ScreenMirror::ended, this, [this, sender, endReason](const QString &reason) {
        if (m_screenMirror.get() != sender)
            return;
        *endReason = reason;
        if (m_mirrorStarting)
            return; // start() fails now and reports it
        _releaseScreenMirror();
        isMirroring = false;
        error = QStringLiteral("Yansıtma sona erdi: ") + reason;
        notify();
    });
    notify();

    const PairedTv tv = *pairedTv;
    ScreenMirror::PostOffer post = [this, tv](Json offer) { return api->mirrorOffer(tv, std::move(offer)); };
    std::optional<QString> failure;
    try {
        co_await sender->start(std::move(post));
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    m_mirrorStarting = false;
    if (failure || !isMirroring) {
        // Failed, or stopped (by the user or an unpairing) while starting.
        if (failure && isMirroring)
            error = endReason->isEmpty() ? *failure : QStringLiteral("Yansıtma sona erdi: ") + *endReason;
        _releaseScreenMirror();
        isMirroring = false;
    }
    notify();
}

QCoro::Task<> AppController::stopMirroring()
{
    if (!isMirroring)
        co_return;
    // The sender stops at once; then the television is told, so that its
    // screen goes back to the pairing layout without waiting for silence.
    isMirroring = false;
    if (m_mirrorStarting) {
        if (m_screenMirror)
            m_screenMirror->stop();
    } else {
        _releaseScreenMirror();
    }
    notify();
    if (!pairedTv)
        co_return;
    std::function<QCoro::Task<>()> action = [this]() -> QCoro::Task<> {
        const PairedTv tv = *pairedTv;
        co_await api->mirrorStop(tv);
    };
    co_await _guarded(std::move(action));
}

void AppController::clearMessages()
{
    error.reset();
    notice.reset();
    notify();
}
