#pragma once

#include <QString>
#include <QStringList>

// The folders and file name a sent name is stored under on the television,
// one piece each: separators of either kind split it, "." and ".." pieces
// are dropped, and every character but ASCII letters, digits, '.', '_',
// ' ' and '-' becomes '_' (per UTF-16 unit: a surrogate pair becomes "__").
// Empty when nothing is left. The television stores by it; a companion that
// sends several files at once reads by it which of them may meet there.
QStringList storedNamePieces(const QString &name);
