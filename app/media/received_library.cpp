/*
 * Reads the receiving folder afresh on each call and keeps nothing between calls. scanReceived
 * looks at the top level and hands each directory to albumMembers, which gathers media files at
 * any depth and sorts them with naturalLess. The same predicate filters lone files and album
 * members; an empty one refuses nothing. locateReceived and albumOf work the other way, from a
 * bare name to a path and from a path to its album's folder.
 */
#include "media/received_library.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace {

bool isMedia(MediaKind kind) { return kind != MediaKind::Other; }

// Names as people number them: IMG_2 before IMG_10 (runs of digits compare
// by value, the rest by character, case aside).
bool naturalLess(const QString &a, const QString &b)
{
    // Two positions, because runs of equal value can differ in length: 007 and 7 match, then i has
    // moved by three and j by one.
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit())
                ++ei;
            while (ej < b.size() && b[ej].isDigit())
                ++ej;
            // Without leading zeros the longer run is the larger number, so 10 sorts after 9 with
            // no conversion that could overflow. Runs of equal length compare digit by digit.
            const QString na = a.mid(i, ei - i).remove(QRegularExpression(QStringLiteral("^0+")));
            const QString nb = b.mid(j, ej - j).remove(QRegularExpression(QStringLiteral("^0+")));
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
            continue;
        }
        const QChar ca = a[i].toCaseFolded(), cb = b[j].toCaseFolded();
        if (ca != cb)
            return ca < cb;
        ++i;
        ++j;
    }
    // One name is used up, and the one with nothing left sorts first.
    return a.size() - i < b.size() - j;
}

} // namespace

QStringList albumMembers(const QString &albumFolder, const ReadyFile &ready)
{
    QStringList members;
    QDirIterator it(albumFolder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (isMedia(mediaKindByName(info.fileName())) && (!ready || ready(info.filePath(), info.lastModified())))
            members.append(info.filePath());
    }
    // Whole paths are compared, so the names of sub-folders take part in the order.
    std::sort(members.begin(), members.end(), naturalLess);
    return members;
}

QList<ReceivedItem> scanReceived(const QString &folder, const ReadyFile &ready)
{
    QList<ReceivedItem> items;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        ReceivedItem item;
        item.path = entry.filePath();
        item.title = entry.fileName();
        if (entry.isDir()) {
            item.album = true;
            // A folder without a single ready media file is left out of the list.
            item.members = albumMembers(item.path, ready);
            if (item.members.isEmpty())
                continue;
            // The folder's own time changes with anything made inside it.
            for (const QString &member : std::as_const(item.members)) {
                const QFileInfo info(member);
                // The first member sets the time and later ones can only raise it: 10:00, 10:05,
                // 10:02 gives 10:05.
                item.time = item.time.isValid() ? std::max(item.time, info.lastModified()) : info.lastModified();
                if (item.cover.isEmpty() && mediaKindByName(member) == MediaKind::Photo)
                    item.cover = member;
            }
            // One photo makes the whole album a Photo, even if a video sorts first. Without one
            // the cover stays empty and the first member decides.
            item.kind = item.cover.isEmpty() ? mediaKindByName(item.members.first()) : MediaKind::Photo;
        } else {
            if (ready && !ready(item.path, entry.lastModified()))
                continue;
            item.kind = mediaKindByName(item.title);
            item.time = entry.lastModified();
            if (item.kind == MediaKind::Photo)
                item.cover = item.path;
        }
        items.append(item);
    }
    // Stable, so entries with equal times stay in the order of the directory listing.
    std::stable_sort(items.begin(), items.end(),
                     [](const ReceivedItem &a, const ReceivedItem &b) { return a.time > b.time; });
    return items;
}

QString locateReceived(const QString &folder, const QString &name)
{
    QString found;
    QDateTime newest;
    QDirIterator it(folder, QStringList{name}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QDateTime modified = it.fileInfo().lastModified();
        // The first match is taken whatever its time; after that only a strictly newer one
        // replaces it.
        if (found.isEmpty() || modified > newest) {
            found = it.filePath();
            newest = modified;
        }
    }
    return found;
}

QString albumOf(const QString &folder, const QString &path)
{
    // With folder /r, /r/Trip/day1/a.jpg becomes Trip/day1/a.jpg and gives /r/Trip, while /r/a.jpg
    // has no slash left and gives an empty string.
    const QString relative = QDir(folder).relativeFilePath(path);
    if (relative.startsWith(QLatin1String("..")) || !relative.contains(QLatin1Char('/')))
        return {};
    return folder + QLatin1Char('/') + relative.section(QLatin1Char('/'), 0, 0);
}
