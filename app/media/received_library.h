#pragma once

#include "media/media_kind.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// What lies in the receiving folder, as the gallery lists it: every file
// sent on its own, and every folder that was sent as one album. Only reads.
struct ReceivedItem {
    QString path;  // the file, or the album's folder
    QString title; // its name
    MediaKind kind = MediaKind::Other;
    bool album = false;
    QStringList members; // an album's photos, videos and songs, in name order
    QDateTime time;      // the latest change (inside an album: of any member)
    // The file whose thumbnail stands for it (an album's first photo).
    QString cover;
};

// Files the predicate refuses (one still arriving) are left out.
using ReadyFile = std::function<bool(const QString &path, const QDateTime &modified)>;

// Newest first.
QList<ReceivedItem> scanReceived(const QString &folder, const ReadyFile &ready);
// The media files below an album's folder, in name order (sub-folders flattened).
QStringList albumMembers(const QString &albumFolder, const ReadyFile &ready);
// The file called `name` below `folder` that changed last; empty when none.
// (A received file is reported by its name only.)
QString locateReceived(const QString &folder, const QString &name);
// The folder directly below `folder` that `path` lies in (the album a folder
// send made), or empty for a file sent on its own.
QString albumOf(const QString &folder, const QString &path);
