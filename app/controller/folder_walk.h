#pragma once

#include <QFileInfoList>
#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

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

// The regular files below a chosen folder, depth first, each folder's entries
// in the order the file system lists them. Links are neither given nor
// followed. Each folder is listed when the walk reaches it.
class FolderWalk {
public:
    explicit FolderWalk(QString folder);

    // The next file's full path; nullopt once the walk is done. A folder that
    // cannot be listed ends the walk with its error; failedName() then names
    // that folder.
    std::optional<QString> next();
    // The folder that could not be listed: its path within the chosen folder,
    // or the chosen folder by its own name.
    const QString &failedName() const { return m_failedName; }
    // How many files a walk will give, for a progress display only: what
    // cannot be listed is left out here, and the walk itself reports it.
    int countFiles() const;

private:
    struct Level {
        Level(QString path, QFileInfoList entries) : path(std::move(path)), entries(std::move(entries)) {}
        QString path;
        QFileInfoList entries;
        qsizetype next = 0;
    };
    void enter(const QString &path);

    QString m_folder;
    std::vector<Level> m_levels;
    bool m_started = false;
    QString m_failedName;
};
