#include "controller/transfer_queue.h"

#include "app_controller.h"
#include "controller/file_picker.h"
#include "controller/folder_walk.h"
#include "domain/app_error.h"
#include "domain/first_signal.h"
#include "domain/stored_name.h"
#include "services/local_network/pinned_upload.h"
#include "services/local_network/tv_api_client.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <deque>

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

namespace {

// The path a name is stored under on the television, in the form in which
// two names may meet there: the pieces the television stores it by, letters of either case alike (a file system may not tell them
// apart), and the number that sending under the next free name adds taken
// off, so that every name tried for one file has one key.
QString storedKey(const QString &name)
{
    static const QRegularExpression mark(QStringLiteral(" _[0-9]+_$"));
    QStringList pieces = storedNamePieces(name);
    for (QString &piece : pieces)
        piece = piece.toLower();
    if (pieces.isEmpty())
        return {};
    QString &leaf = pieces.last();
    for (;;) {
        const qsizetype dot = leaf.lastIndexOf(QLatin1Char('.'));
        QString stem = dot > 0 ? leaf.left(dot) : leaf;
        const QRegularExpressionMatch found = mark.match(stem);
        if (!found.hasMatch())
            break;
        stem.chop(found.capturedLength());
        leaf = stem + (dot > 0 ? leaf.mid(dot) : QString());
    }
    return pieces.join(QLatin1Char('/'));
}

// Whether two names of these keys may meet (storedKey).
bool keysMeet(const QString &a, const QString &b)
{
    const auto below = [](const QString &path, const QString &folder) {
        return path.size() > folder.size() && path.startsWith(folder) && path.at(folder.size()) == QLatin1Char('/');
    };
    return a == b || below(a, b) || below(b, a);
}

} // namespace

bool TransferQueue::mayMeetOnTv(const QString &one, const QString &other)
{
    return keysMeet(storedKey(one), storedKey(other));
}

// Wakes whoever waits in the send loop when an upload under way moves on.
// Each looks at what it waits for before each wait, and nothing runs between
// that look and the wait, so no wake is lost.
class TransferQueue::Nudge {
public:
    FirstSignal wait()
    {
        return FirstSignal([this](QObject *, const FirstSignal::Wake &wake) { m_wakes.push_back(wake); }, std::nullopt);
    }
    void operator()()
    {
        for (const FirstSignal::Wake &wake : std::exchange(m_wakes, {}))
            wake();
    }

private:
    std::vector<FirstSignal::Wake> m_wakes;
};

// One file's upload, from its question to the television's answer.
struct TransferQueue::Upload {
    Upload(File f, QString k, qint64 s) : file(std::move(f)), key(std::move(k)), size(s) {}
    File file;
    QString key; // storedKey() of the name it is stored under
    qint64 size; // of the file when it was taken up
    TvApiClient::UploadHooks hooks;
    bool announced = false;  // shown as the file being sent
    bool streaming = false;  // its body is under way
    bool handedOver = false; // its body is out; the answer is awaited
    bool done = false;
    std::optional<QString> failure;
    QCoro::Task<> task;
};

QCoro::Task<> TransferQueue::upload(Upload &upload, Nudge &nudge)
{
    try {
        // The pairing may be forgotten while earlier files were sent.
        if (!m_state.pairedTv)
            throw AppError::state(QStringLiteral("no paired TV"));
        co_await m_controller.api()->sendFile(*m_state.pairedTv, upload.file.path, true, upload.file.relativePath,
                                              &upload.hooks);
    } catch (...) {
        upload.failure = errorText(std::current_exception());
    }
    // What the hooks hold (the file before this one) is let go.
    upload.hooks = {};
    upload.done = true;
    nudge();
}

QCoro::Task<> TransferQueue::finish(Upload &upload, Nudge &nudge)
{
    while (!upload.done) {
        FirstSignal woken = nudge.wait();
        co_await std::move(woken);
    }
}

QCoro::Task<> TransferQueue::send(Source &source, int fileCount, QString doneNotice)
{
    Run run(*this, fileCount);
    Nudge nudge;
    struct Fetched {
        std::optional<File> file;
        std::optional<QString> failure;
    };
    const auto storedName = [](const File &file) { return file.relativePath.value_or(file.name); };
    // Files are taken from the source a batch at a time, and the television
    // is asked once what it holds under the batch's names: a file it holds
    // nothing of then needs no question of its own.
    std::deque<Fetched> fetched;
    const auto fetch = [this, &source, &fetched, &storedName]() -> QCoro::Task<Fetched> {
        if (fetched.empty()) {
            QStringList names;
            while (fetched.size() < std::size_t(kAskedTogether)) {
                Fetched next;
                try {
                    next.file = source.next();
                } catch (...) {
                    next.failure = errorText(std::current_exception());
                }
                const bool last = !next.file;
                if (next.file)
                    names.append(storedName(*next.file));
                fetched.push_back(std::move(next));
                if (last)
                    break;
            }
            if (!names.isEmpty() && m_state.pairedTv)
                co_await m_controller.api()->askHeld(*m_state.pairedTv, names);
        }
        Fetched next = std::move(fetched.front());
        fetched.pop_front();
        co_return next;
    };
    // Files travel side by side, each on a connection of its own: while the
    // television finishes one file and answers for it, the next one streams,
    // and the one after it is asked about. Bodies still go one at a time and
    // in order (a body starts once the one before it is out), and files are
    // judged in order: a file's failure is reported only once every file
    // before it is known to be whole, and it stops everything after it.
    std::deque<std::shared_ptr<Upload>> underWay;
    const auto announce = [this, &run](Upload &upload) {
        if (std::exchange(upload.announced, true))
            return;
        run.startFile(upload.file.name);
        m_state.notice = upload.file.name + QStringLiteral(" gönderiliyor…");
        m_controller.notify();
    };
    // Files are shown in order: one whose body goes is shown at its turn;
    // one that ended before its body (the television had all of it, or
    // refused it) once every file before it is shown. Nothing after the
    // first failure is shown: those files never went.
    const auto announceEnded = [&underWay, &announce] {
        for (const auto &upload : underWay) {
            if (!upload->announced) {
                if (!upload->done)
                    break;
                announce(*upload);
            }
            if (upload->done && upload->failure)
                break;
        }
    };
    // What ended the run, when a failure did.
    std::optional<QString> failed;
    const auto failedFront = [&underWay, &failed, &run, &announceEnded] {
        if (!run.cancelled())
            announceEnded();
        // Done files leave from the front, in order; the first that failed
        // ends the run.
        while (!failed && !underWay.empty() && underWay.front()->done) {
            if (underWay.front()->failure)
                failed = underWay.front()->file.name + QStringLiteral(" gönderilemedi: ") + *underWay.front()->failure;
            else
                underWay.pop_front();
        }
        return bool(failed);
    };
    // One file is looked up ahead, so that its digest is made while the
    // one before it streams.
    Fetched current = co_await fetch();
    for (;;) {
        if (run.cancelled() || failedFront())
            break;
        // Two names the television could store in one place never travel
        // side by side: the later one's question must see the earlier one
        // stored, so it is asked once the earlier one is answered. A
        // missing file, the end, and a later file that failed wait for the
        // files before them too.
        const QString key = current.file ? storedKey(storedName(*current.file)) : QString();
        bool wait = !current.file || underWay.size() >= kSideBySide;
        for (const auto &earlier : underWay)
            wait = wait || (earlier->done && earlier->failure) || keysMeet(earlier->key, key);
        if (wait && !underWay.empty()) {
            // Not done, or failedFront() would have taken it.
            co_await finish(*underWay.front(), nudge);
            continue;
        }
        // A file that cannot be found is shown like a failed upload: left
        // unshown, the user would read the last "… gönderiliyor…" notice as
        // a transfer still running.
        if (current.failure) {
            failed = source.failedName() + QStringLiteral(" gönderilemedi: ") + *current.failure;
            break;
        }
        if (!current.file)
            break;
        auto sending = std::make_shared<Upload>(*current.file, key, QFileInfo(current.file->path).size());
        Upload &now = *sending;
        // Held here too: the one before may leave the queue while this one waits for it.
        std::shared_ptr<const Upload> before = underWay.empty() ? nullptr : underWay.back();
        underWay.push_back(std::move(sending));
        // The body waits until the one before it is out; after one that
        // failed (and so stops the run) it never goes, so the television is
        // left nothing of it.
        now.hooks.beforeBody = [&now, before, &nudge, &announce, &announceEnded]() -> QCoro::Task<> {
            while (before && !before->handedOver && !before->done) {
                FirstSignal woken = nudge.wait();
                co_await std::move(woken);
            }
            if (before && before->failure)
                throw AppError::platform(PinnedUpload::cancelledText());
            announceEnded();
            announce(now);
            now.streaming = true;
            nudge();
        };
        now.hooks.handedOver = [&now, &nudge] {
            now.handedOver = true;
            nudge();
        };
        now.task = upload(now, nudge);
        // The next file is asked about before this one's body is out when
        // the files waiting for their turn are few and short (kAskAhead); a
        // long one would leave that answer stale by the time its body may
        // go, so after it the next is asked once this body is out.
        const auto mayAskNext = [&underWay, &now] {
            if (now.size > kAskAheadBytes)
                return false;
            int files = 0;
            qint64 bytes = 0;
            for (const auto &waiting : underWay) {
                if (!waiting->streaming && !waiting->done) {
                    ++files;
                    bytes += waiting->size;
                }
            }
            return files < kAskAhead && bytes <= kAskAheadBytes;
        };
        for (;;) {
            const bool moved = now.done || now.handedOver || mayAskNext();
            if (moved || failedFront() || run.cancelled())
                break;
            FirstSignal woken = nudge.wait();
            co_await std::move(woken);
        }
        // Looked up once this file is asked about, as the walk would have
        // found it right after. Its question goes on a connection of its
        // own, not behind a body.
        Fetched ahead = co_await fetch();
        if (ahead.file)
            m_controller.api()->prepareFile(ahead.file->path, ahead.file->relativePath, false);
        current = std::move(ahead);
    }
    // What is still under way after a failure or a cancel stops where it is:
    // the television keeps what it has of each file, and a later send
    // resumes there. Otherwise the last files' answers are awaited.
    for (const auto &upload : underWay) {
        if ((failed || run.cancelled()) && !upload->done && upload->hooks.cancel)
            upload->hooks.cancel();
        co_await finish(*upload, nudge);
        if (!run.cancelled())
            announceEnded();
        if (!failed && upload->failure)
            failed = upload->file.name + QStringLiteral(" gönderilemedi: ") + *upload->failure;
    }
    run.finish();
    if (failed && !run.cancelled())
        m_state.error = *failed;
    else
        m_state.notice = run.cancelled() ? cancelledNotice() : doneNotice;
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
