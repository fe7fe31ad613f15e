#include "app_controller.h"

#include "domain/app_error.h"
#include "services/device_identity.h"
#include "services/local_network/discovery.h"
#include "services/local_network/local_tv_server.h"
#include "services/local_network/tv_api_client.h"
#include "services/mirror_service.h"
#include "services/platform_bridge.h"
#include "services/secure_storage.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHostInfo>

AppController::AppController(std::unique_ptr<PlatformBridge> bridge_, std::shared_ptr<SecureStorage> storage_,
                             QObject *parent)
    : QObject(parent),
      bridge(std::move(bridge_)),
      discovery(std::make_unique<DeviceDiscoveryService>()),
      api(std::make_unique<TvApiClient>()),
      storage(std::move(storage_))
{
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

// ---- receiver role ---------------------------------------------------------------

QCoro::Task<> AppController::startReceiver()
{
    mirror = std::make_unique<MirrorReceiverService>();
    co_await mirror->initialize();
    mirror->onMirroringChanged = [this](bool) { notify(); };

    auto identity = std::make_shared<DeviceIdentity>(storage);
    MirrorReceiverService *receiver = mirror.get();
    server = std::make_unique<LocalTvServer>(
        identity, [receiver](Json offer) { return receiver->acceptOffer(std::move(offer)); },
        [receiver]() { return receiver->stop(); }, storage);
    co_await server->start();

    QObject::connect(server.get(), &LocalTvServer::events, this, &AppController::handleReceiverEvent);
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
    try {
        const QByteArray utf8 = stored->toUtf8();
        const Json object = Json::parse(utf8.constData(), utf8.constData() + utf8.size());
        if (!object.is_object())
            throw AppError::format(QStringLiteral("stored pairing is not a JSON object"));
        pairedTv = PairedTv::fromJson(object);
        co_await api->status(*pairedTv);
    } catch (...) {
        forget = true;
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
    pairedTv.reset();
    co_await storage->remove(QString::fromLatin1(kPairedTvKey));
    notify();
}

QCoro::Task<> AppController::pickAndSendFiles()
{
    if (!pairedTv || !m_picker)
        co_return;
    const std::optional<QStringList> files = co_await m_picker->pickFiles();
    if (!files)
        co_return;
    for (const QString &path : *files) {
        if (path.isEmpty())
            continue;
        const QString name = QFileInfo(path).fileName();
        notice = name + QStringLiteral(" gönderiliyor…");
        notify();
        try {
            // The pairing may be forgotten while earlier files were sent.
            if (!pairedTv)
                throw AppError::state(QStringLiteral("no paired TV"));
            co_await api->sendFile(*pairedTv, path, true);
        } catch (...) {
            error = name + QStringLiteral(" gönderilemedi: ") + errorText(std::current_exception());
            notify();
            co_return;
        }
    }
    notice = QStringLiteral("Dosya aktarımı tamamlandı.");
    notify();
}

QString relativePathWithin(const QString &folder, const QString &file)
{
    QString rest = file.mid(folder.size());
    const bool folderEndsInSeparator = folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'));
    if (!folderEndsInSeparator && (rest.startsWith(QLatin1Char('/')) || rest.startsWith(QLatin1Char('\\'))))
        rest.remove(0, 1);
    return rest;
}

QCoro::Task<> AppController::pickAndSendFolder()
{
    if (!m_picker)
        co_return;
    const std::optional<QString> chosen = co_await m_picker->pickFolder();
    if (!chosen || !pairedTv)
        co_return;
    const QString folder = *chosen;

    // Regular files only; links are neither sent nor followed.
    QDirIterator walk(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        const QFileInfo info = walk.fileInfo();
        if (info.isSymLink() || !info.isFile())
            continue;
        const QString relative = QDir::toNativeSeparators(relativePathWithin(folder, info.filePath()));
        notice = relative + QStringLiteral(" gönderiliyor…");
        notify();
        try {
            if (!pairedTv)
                throw AppError::state(QStringLiteral("no paired TV"));
            co_await api->sendFile(*pairedTv, info.filePath(), true, relative);
        } catch (...) {
            error = relative + QStringLiteral(" gönderilemedi: ") + errorText(std::current_exception());
            notify();
            co_return;
        }
    }
    notice = QStringLiteral("Klasör aktarımı tamamlandı.");
    notify();
}

QCoro::Task<> AppController::sendText(QString value)
{
    co_await _guarded([this, value]() -> QCoro::Task<> {
        if (!pairedTv)
            throw AppError::state(QStringLiteral("no paired TV"));
        co_await api->sendText(*pairedTv, value);
    });
}

QCoro::Task<> AppController::sendRemote(RemoteCommand command)
{
    co_await _guarded([this, command]() -> QCoro::Task<> {
        if (!pairedTv)
            throw AppError::state(QStringLiteral("no paired TV"));
        co_await api->remote(*pairedTv, command);
    });
}

void AppController::clearMessages()
{
    error.reset();
    notice.reset();
    notify();
}
