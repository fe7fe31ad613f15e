#include "controller/transfer_queue.h"

#include "app_controller.h"
#include "controller/file_picker.h"
#include "controller/folder_walk.h"
#include "domain/app_error.h"
#include "services/local_network/tv_api_client.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

// ---- progress ----------------------------------------------------------------

// One file or folder action's progress, known to the queue for as long as the
// action runs. The figures it keeps become `transfer` when it is the latest
// to report.
class TransferQueue::Run {
public:
    Run(TransferQueue &queue, int fileCount) : m_queue(queue), m_round(queue.m_cancelRound)
    {
        progress.fileCount = fileCount;
        queue.m_runs.push_back(this);
    }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    // An action that ends by a failure escaping it still takes its figures
    // away; the other endings have done so before their last notification.
    ~Run()
    {
        std::erase(m_queue.m_runs, this);
        if (finish())
            Q_EMIT m_queue.m_controller.progressChanged();
    }

    bool cancelled() const { return m_queue.m_cancelRound != m_round; }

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
        m_queue.show(this);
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
        if (m_queue.m_shownRun != this)
            return false;
        m_queue.m_shownRun = nullptr;
        m_queue.m_state.transfer.reset();
        return true;
    }

    TransferProgress progress;

private:
    static constexpr qint64 kMeasureAfterMs = 500;

    TransferQueue &m_queue;
    quint64 m_round;
    std::optional<qint64> m_firstSent;
    QElapsedTimer m_clock;
};

TransferQueue::TransferQueue(AppController &controller, ControllerState &state)
    : m_controller(controller),
      m_state(state)
{
    m_progress = QObject::connect(
        controller.api(), &TvApiClient::uploadProgress, &controller,
        [this](const QString &name, qint64 sent, qint64 total) { onUploadProgress(name, sent, total); });
}

TransferQueue::~TransferQueue() { QObject::disconnect(m_progress); }

void TransferQueue::show(const Run *run)
{
    m_shownRun = run;
    m_state.transfer = run->progress;
}

void TransferQueue::onUploadProgress(const QString &name, qint64 sent, qint64 total)
{
    // The newest run whose current file has this name.
    auto run = std::find_if(m_runs.rbegin(), m_runs.rend(),
                            [&name](const Run *r) { return r->progress.fileIndex > 0 && r->progress.name == name; });
    if (run == m_runs.rend())
        return;
    (*run)->update(sent, total);
    show(*run);
    // Uploads report every few kilobytes; a display needs a few frames a second.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (sent == total || m_lastProgressMs < 0 || now - m_lastProgressMs >= kProgressIntervalMs) {
        m_lastProgressMs = now;
        Q_EMIT m_controller.progressChanged();
    }
}

QString TransferQueue::cancelledNotice()
{
    return QStringLiteral("Aktarım durduruldu. Yeniden gönderdiğinde kaldığı yerden sürer.");
}

void TransferQueue::cancel()
{
    if (m_runs.empty())
        return;
    ++m_cancelRound;
    m_controller.api()->cancelUploads();
}

// ---- the send loop -------------------------------------------------------------

QCoro::Task<> TransferQueue::send(Source &source, int fileCount, QString doneNotice)
{
    Run run(*this, fileCount);
    bool stopped = false;
    struct Fetched {
        std::optional<File> file;
        std::optional<QString> failure;
    };
    const auto fetch = [&source] {
        Fetched fetched;
        try {
            fetched.file = source.next();
        } catch (...) {
            fetched.failure = errorText(std::current_exception());
        }
        return fetched;
    };
    // One file is looked up ahead, so that its digest is made while the
    // one before it streams.
    Fetched current = fetch();
    for (;;) {
        if (run.cancelled()) {
            stopped = true;
            break;
        }
        // A file that cannot be found is shown like a failed upload: left
        // unshown, the user would read the last "… gönderiliyor…" notice as
        // a transfer still running.
        if (current.failure) {
            run.finish();
            m_state.error = source.failedName() + QStringLiteral(" gönderilemedi: ") + *current.failure;
            m_controller.notify();
            co_return;
        }
        if (!current.file)
            break;
        const File file = *current.file;
        run.startFile(file.name);
        m_state.notice = file.name + QStringLiteral(" gönderiliyor…");
        m_controller.notify();
        // Looked up once this file is under way, as the walk would have
        // found it right after.
        Fetched ahead = fetch();
        if (ahead.file)
            m_controller.api()->prepareFile(ahead.file->path, ahead.file->relativePath);
        std::optional<QString> failure;
        try {
            // The pairing may be forgotten while earlier files were sent.
            if (!m_state.pairedTv)
                throw AppError::state(QStringLiteral("no paired TV"));
            co_await m_controller.api()->sendFile(*m_state.pairedTv, file.path, true, file.relativePath);
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        if (failure && run.cancelled()) {
            stopped = true;
            break;
        }
        if (failure) {
            run.finish();
            m_state.error = file.name + QStringLiteral(" gönderilemedi: ") + *failure;
            m_controller.notify();
            co_return;
        }
        current = std::move(ahead);
    }
    run.finish();
    m_state.notice = stopped ? cancelledNotice() : doneNotice;
    m_controller.notify();
}

// ---- what the actions send -------------------------------------------------------

namespace {

// The picked files in the picker's order, by their own names; a file the
// picker gave no local path for is passed over.
class PickedFiles final : public TransferQueue::Source {
public:
    explicit PickedFiles(QStringList paths) : m_paths(std::move(paths)) {}

    int count() const { return int(m_paths.size() - m_paths.count(QString())); }

    std::optional<TransferQueue::File> next() override
    {
        while (m_next < m_paths.size()) {
            const QString &path = m_paths.at(m_next++);
            if (!path.isEmpty())
                return TransferQueue::File{path, QFileInfo(path).fileName(), std::nullopt};
        }
        return std::nullopt;
    }

private:
    QStringList m_paths;
    qsizetype m_next = 0;
};

// The files of a folder's walk, each named and stored by its path within the
// folder.
class WalkedFolder final : public TransferQueue::Source {
public:
    explicit WalkedFolder(QString folder) : m_folder(folder), m_walk(std::move(folder)) {}

    int count() const { return m_walk.countFiles(); }

    std::optional<TransferQueue::File> next() override
    {
        const std::optional<QString> path = m_walk.next();
        if (!path)
            return std::nullopt;
        const QString relative = relativePathWithin(m_folder, *path);
        return TransferQueue::File{*path, relative, relative};
    }
    QString failedName() const override { return m_walk.failedName(); }

private:
    QString m_folder;
    FolderWalk m_walk;
};

} // namespace

QCoro::Task<> TransferQueue::sendFiles()
{
    if (!m_state.pairedTv || !m_picker)
        co_return;
    const std::optional<QStringList> files = co_await m_picker->pickFiles();
    if (!files)
        co_return;
    PickedFiles picked(*files);
    co_await send(picked, picked.count(), QStringLiteral("Dosya aktarımı tamamlandı."));
}

QCoro::Task<> TransferQueue::sendFolder()
{
    if (!m_picker)
        co_return;
    // A picker that fails is shown like a failed upload: otherwise the user
    // would see nothing happen at all.
    std::optional<QString> chosen;
    std::optional<QString> pickerFailure;
    try {
        chosen = co_await m_picker->pickFolder();
    } catch (...) {
        pickerFailure = errorText(std::current_exception());
    }
    if (pickerFailure) {
        m_state.error = QStringLiteral("Klasör gönderilemedi: ") + *pickerFailure;
        m_controller.notify();
        co_return;
    }
    if (!chosen || !m_state.pairedTv)
        co_return;
    WalkedFolder walk(*chosen);
    co_await send(walk, walk.count(), QStringLiteral("Klasör aktarımı tamamlandı."));
}
