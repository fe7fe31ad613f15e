/*
 * Remembers, per path, a hash state together with a stamp of the file's metadata. A lookup stamps
 * the file again and hands the state out only if both stamps agree; otherwise the entry is
 * dropped. All calls share one process-wide table without a lock, so they must come from one
 * thread.
 */
#include "receiver/held_digests.h"

#include <QFile>
#include <QHash>

#include <sys/stat.h>

namespace {

struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    qint64 size = -1;
    timespec modified{};
    // Moves on even when a writer sets the modification time back, so such an edit still shows.
    timespec changed{};

    bool operator==(const Stamp &other) const
    {
        return device == other.device && inode == other.inode && size == other.size
               && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
               && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

std::optional<Stamp> stampOf(const QString &path)
{
    struct stat status {};
    // lstat does not follow a link, so a symlink at the path itself gets no stamp.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return Stamp{status.st_dev, status.st_ino, qint64(status.st_size), status.st_mtim, status.st_ctim};
}

struct Entry {
    Stamp stamp;
    Sha256State state;
};

QHash<QString, Entry> &entries()
{
    static QHash<QString, Entry> kept;
    return kept;
}

} // namespace

std::optional<Sha256State> HeldDigests::find(const QString &path)
{
    const auto it = entries().constFind(path);
    if (it == entries().constEnd())
        return std::nullopt;
    const std::optional<Stamp> now = stampOf(path);
    if (!now || !(*now == it->stamp) || it->state.length() != now->size) {
        entries().remove(path);
        return std::nullopt;
    }
    return it->state;
}

void HeldDigests::keep(const QString &path, const Sha256State &state)
{
    const std::optional<Stamp> now = stampOf(path);
    // A state over 700 bytes does not describe a file of 900; the older entry goes too.
    if (!now || now->size != state.length()) {
        entries().remove(path);
        return;
    }
    // At 4096 entries a new path empties the whole table; replacing a present path adds nothing,
    // so the others stay.
    if (entries().size() >= kLimit && !entries().contains(path))
        entries().clear();
    entries().insert(path, Entry{*now, state});
}

void HeldDigests::forget(const QString &path) { entries().remove(path); }

QCoro::Task<std::optional<Sha256State>> HeldDigests::of(QString path, qint64 size)
{
    if (std::optional<Sha256State> kept = find(path); kept && kept->length() == size)
        co_return kept;
    // Taken before suspending, as the file may change while the hash is awaited.
    const std::optional<Stamp> before = stampOf(path);
    std::optional<Sha256State> hashed = co_await hashOnElsewhere(path, Sha256State(), size);
    // Kept only when nothing wrote to the file while it was read.
    const std::optional<Stamp> after = stampOf(path);
    if (hashed && before && after && *before == *after && after->size == size)
        keep(path, *hashed);
    co_return hashed;
}
