#pragma once

#include <QCoroTask>
#include <QMetaObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class AppController;
class FilePicker;
struct ControllerState;

// The companion's file and folder transfers: asks the picker, feeds the
// chosen files or the folder's walk into one send loop that uploads them in
// order, a few side by side (see kSideBySide), keeps the progress figures of
// the transfers under way in `transfer` and stops them on request. Writes the
// transfer's messages into the controller's state.
class TransferQueue {
public:
    TransferQueue(AppController &controller, ControllerState &state);
    ~TransferQueue();
    TransferQueue(const TransferQueue &) = delete;
    TransferQueue &operator=(const TransferQueue &) = delete;

    QCoro::Task<> sendFiles();
    QCoro::Task<> sendFolder();
    void cancel();
    void setPicker(std::shared_ptr<FilePicker> picker) { m_picker = std::move(picker); }

    // The notice that ends a cancelled transfer.
    static QString cancelledNotice();
    // Progress figures are announced at most this often.
    static constexpr int kProgressIntervalMs = 100;

    // What the send loop uploads.
    struct File {
        QString path;
        // How the messages name it: its name, or its path within the folder.
        QString name;
        // The name the television stores it under, when not its own.
        std::optional<QString> relativePath;
    };
    class Source {
    public:
        virtual ~Source() = default;
        // The next file; nullopt when all have been given. A failure to find
        // it escapes, and failedName() then says what could not be read.
        virtual std::optional<File> next() = 0;
        virtual QString failedName() const { return {}; }
    };

    // Uploads under way at once: up to four awaiting the television's answer
    // (it answers once it has read and checked the last bytes, a few files
    // behind the ones it is handed), one streaming, up to kAskAhead asked
    // about.
    static constexpr std::size_t kSideBySide = 8;
    // Short files are asked about this many ahead of the one streaming. The
    // television answers a question between the pieces of the bodies it
    // reads, so an answer asked for only one file ahead often came after
    // that file's turn, and the link stood still until it did.
    static constexpr int kAskAhead = 3;
    // Files asked about ahead wait with at most this many bytes before
    // them, so that no answer is long stale when its body goes; a longer
    // file has the next one asked about only once its body is out.
    static constexpr qint64 kAskAheadBytes = 8 * 1024 * 1024;
    // Files taken up together, whose names the television is asked about in
    // one question (TvApiClient::askHeld).
    static constexpr int kAskedTogether = 64;

    // Whether the television could store files sent under these two names
    // in one place (or one in a folder of the other's name): such files are
    // sent one after the other, never side by side.
    static bool mayMeetOnTv(const QString &one, const QString &other);

private:
    class Run;
    struct Upload;
    class Nudge;

    // Uploads what `source` gives until it is done, an upload fails or the
    // transfers are cancelled, and says which of these it was.
    QCoro::Task<> send(Source &source, int fileCount, QString doneNotice);
    QCoro::Task<> upload(Upload &upload, Nudge &nudge);
    static QCoro::Task<> finish(Upload &upload, Nudge &nudge);
    void onUploadProgress(const QString &name, qint64 sent, qint64 total);
    void show(const Run *run);

    AppController &m_controller;
    ControllerState &m_state;
    std::shared_ptr<FilePicker> m_picker;
    std::vector<Run *> m_runs;       // the transfers under way, oldest first
    quint64 m_cancelRound = 0;       // raised by every cancel()
    const Run *m_shownRun = nullptr; // whose figures `transfer` holds
    qint64 m_lastProgressMs = -1;
    QMetaObject::Connection m_progress;
};
