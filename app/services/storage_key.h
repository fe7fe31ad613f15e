#pragma once

#include <QRegularExpression>
#include <QString>

// Keys of the secret stores are the program's own constants: lowercase
// letters, digits and "_", at most 64 of them. Anything else must never name
// a file or a credential. The whole text is matched: a plain "$" would also
// let a key end in a line break.
inline bool isStorageKey(const QString &key)
{
    static const QRegularExpression allowed(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9_]{1,64}")));
    return allowed.match(key).hasMatch();
}
