#pragma once

#include "domain/models.h"
#include "services/screen_mirror.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringView>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class PlatformBridge;
class SecureStorage;
class DeviceDiscoveryService;
class TvApiClient;
class LocalTvServer;
class MirrorReceiverService;
struct ReceiverEvent;
class ReceiverFactory;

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

// The file or folder transfer under way, as a progress display shows it.
struct TransferProgress {
    QString name;                         // the file being sent: its name, or its path inside the folder
    int fileIndex = 0;                    // that file's place among the files of the action, from 1
    int fileCount = 0;                    // how many files the action sends (a folder's are counted first)
    qint64 sent = 0;                      // bytes of that file the television has or has been handed
    qint64 total = 0;                     // that file's size; 0 until its upload reports
    std::optional<double> bytesPerSecond; // this run's speed, once measurable
    std::optional<qint64> secondsLeft;    // for the rest of that file, at that speed

    bool operator==(const TransferProgress &) const = default;
};

// The one object that holds the application's state. Screens read its fields
// and call its operations; every change is announced by changed().
class AppController : public QObject {
    Q_OBJECT

public:
    AppController(std::unique_ptr<PlatformBridge> bridge, std::shared_ptr<SecureStorage> storage,
                  QObject *parent = nullptr);
    ~AppController() override;

    // ---- services (owned for the program's lifetime) ----
    std::unique_ptr<PlatformBridge> bridge;
    std::unique_ptr<DeviceDiscoveryService> discovery;
    std::unique_ptr<TvApiClient> api;
    std::shared_ptr<SecureStorage> storage;

    // ---- state ----
    bool isLoading = true;
    bool isSearching = false;
    bool isTelevision = false;
    std::optional<QString> error;
    std::optional<QString> notice;
    std::vector<TvDevice> devices;
    std::optional<PairedTv> pairedTv;
    // This computer's screen is being sent to the paired television (from the
    // start of startMirroring until it ends).
    bool isMirroring = false;
    // Set by a television build's receiver start-up; the types are complete
    // only there, so companions link none of the receiver.
    std::shared_ptr<LocalTvServer> server;
    std::unique_ptr<ReceiverEvent> lastEvent;
    std::shared_ptr<MirrorReceiverService> mirror;
    // The file or folder transfer under way (the latest one to report when
    // several run side by side); changes of its figures alone are announced
    // by progressChanged(), so that they never look like a new message.
    std::optional<TransferProgress> transfer;

    // ---- start-up ----
    QCoro::Task<> initialize();

    // ---- companion actions ----
    QCoro::Task<> findTvs();
    QCoro::Task<> connect(TvDevice device, QString code);
    QCoro::Task<> forgetTv();
    QCoro::Task<> pickAndSendFiles();
    QCoro::Task<> pickAndSendFolder();
    QCoro::Task<> sendText(QString value);
    QCoro::Task<> sendRemote(RemoteCommand command);
    void clearMessages();
    // Starts an action that nobody awaits (a button's slot): whatever it
    // throws is shown in `error` like every other failure, never lost with
    // the task.
    void startAction(QCoro::Task<> action);
    // Screen mirroring to the paired television: starts the sender, hands its
    // offer over the pinned connection and applies the answer; a failure
    // becomes `error`. stopMirroring tells the television and ends the sender.
    QCoro::Task<> startMirroring();
    QCoro::Task<> stopMirroring();
    // The running sender, for its figures; null when not mirroring.
    const ScreenMirror *screenMirror() const { return m_screenMirror.get(); }
    // Whether this program can send its screen at all.
    bool canMirror() const { return bool(m_screenMirrorFactory); }
    void setScreenMirrorFactory(ScreenMirrorFactory factory) { m_screenMirrorFactory = std::move(factory); }
    // Stops the file and folder transfers under way: the current upload is
    // dropped at once, the television keeps what it received (a later send
    // of the same files resumes there), no further file is sent, and the
    // notice says so instead of an error.
    void cancelTransfers();

    void setFilePicker(std::shared_ptr<FilePicker> picker) { m_picker = std::move(picker); }
    // The television build's receiver; without one, a television start-up fails.
    void setReceiverFactory(std::shared_ptr<ReceiverFactory> factory) { m_receiverFactory = std::move(factory); }
    // Stores a receiver event, hands remote keys to the platform and notifies.
    void handleReceiverEvent(const ReceiverEvent &event);
    // The name the television lists this companion under.
    static QString clientName();

    // Calls every listener of changed(), in connection order.
    void notify() { Q_EMIT changed(); }

    // The notice that ends a cancelled transfer.
    static QString cancelledNotice();
    // Progress figures are announced at most this often.
    static constexpr int kProgressIntervalMs = 100;

Q_SIGNALS:
    void changed();
    // `transfer` changed between two notifications of changed().
    void progressChanged();

private:
    friend class AppControllerTest;

    // Runs an action without messages of its own; its failure becomes `error`.
    QCoro::Task<> _guarded(std::function<QCoro::Task<>()> action);
    QCoro::Task<> _restorePairing();
    QCoro::Task<> startReceiver();

    class TransferRun;
    void onUploadProgress(const QString &name, qint64 sent, qint64 total);
    void showTransfer(const TransferRun *run);

    std::shared_ptr<FilePicker> m_picker;
    std::vector<TransferRun *> m_runs;       // the transfers under way, oldest first
    quint64 m_cancelRound = 0;               // raised by every cancelTransfers()
    const TransferRun *m_shownRun = nullptr; // whose figures `transfer` holds
    qint64 m_lastProgressMs = -1;
    std::shared_ptr<ReceiverFactory> m_receiverFactory;
    void _releaseScreenMirror();

    ScreenMirrorFactory m_screenMirrorFactory;
    std::unique_ptr<ScreenMirror> m_screenMirror;
    bool m_mirrorStarting = false;
};

inline constexpr auto kPairedTvKey = "paired_tv_v1";

// The characters that separate folders in a local path.
#ifdef Q_OS_WIN
inline constexpr QStringView kFolderSeparators = u"/\\";
#else
inline constexpr QStringView kFolderSeparators = u"/";
#endif

// `file` as a path below `folder`: `file` without `folder` at its start and
// without the one separator that follows it; when `folder` already ends in a
// separator (a drive's root, "/"), nothing more is removed. The separators
// inside the rest are kept as they are.
QString relativePathWithin(const QString &folder, const QString &file, QStringView separators = kFolderSeparators);
