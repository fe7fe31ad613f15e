/*
 * Walks a folder tree one file at a time, using a stack of listed folders instead of recursion.
 * next() advances the top level, enter() pushes a subfolder, and a finished level is popped so
 * that its parent continues. A folder that cannot be listed empties the stack and throws.
 */
#include "controller/folder_walk.h"

#include "domain/app_error.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

QString relativePathWithin(const QString &folder, const QString &file, QStringView separators)
{
    // Assumes that file starts with folder; this is not checked. For "/a/b" and "/a/b/c/d.txt" the
    // rest is "/c/d.txt", which becomes "c/d.txt". For "/" and "/x" it is already "x".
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

} // namespace

FolderWalk::FolderWalk(QString folder) : m_folder(std::move(folder)) {}

void FolderWalk::enter(const QString &path)
{
    try {
        m_levels.emplace_back(path, listFolder(path));
    } catch (...) {
        const QString name =
            path == m_folder ? QFileInfo(QDir::cleanPath(m_folder)).fileName() : relativePathWithin(m_folder, path);
        // A root such as "/" has no file name even after cleanPath(), so its full path stands in.
        m_failedName = name.isEmpty() ? m_folder : name;
        // With no levels left, a later next() returns nullopt instead of resuming after the
        // failure.
        m_levels.clear();
        throw;
    }
}

std::optional<QString> FolderWalk::next()
{
    if (!m_started) {
        m_started = true;
        enter(m_folder);
    }
    while (!m_levels.empty()) {
        Level &level = m_levels.back();
        if (level.next == level.entries.size()) {
            m_levels.pop_back();
            continue;
        }
        // The entry is copied and the index advanced before enter() runs, since growing m_levels
        // can invalidate level.
        const QFileInfo info = level.entries.at(level.next++);
        const QString path = childPath(level.path, info.fileName());
        // Tested before isDir(), which is also true for a link to a folder; following one could
        // loop forever.
        if (info.isSymLink() || info.isJunction())
            continue;
        if (info.isDir()) {
            enter(path);
            continue;
        }
        if (info.isFile())
            return path;
    }
    return std::nullopt;
}

int FolderWalk::countFiles() const
{
    int count = 0;
    QDirIterator walk(m_folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        ++count;
    }
    return count;
}
