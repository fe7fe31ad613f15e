/*
 * Splits a sent name at its separators, then cleans each piece on its own: "a/../b:c" gives "a"
 * and "b_c".
 */
#include "domain/stored_name.h"

#include <QRegularExpression>

QStringList storedNamePieces(const QString &name)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]+"));
    QStringList pieces;
    for (const QString &piece : name.split(separators, Qt::SkipEmptyParts)) {
        // Testing before the cleaning is enough, since that only writes '_' and cannot produce a
        // new "..".
        if (piece == QLatin1String(".") || piece == QLatin1String(".."))
            continue;
        QString clean = piece;
        for (QChar &unit : clean) {
            const char16_t c = unit.unicode();
            const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'
                                 || c == '_' || c == ' ' || c == '-';
            if (!allowed)
                unit = QLatin1Char('_');
        }
        pieces.append(clean);
    }
    return pieces;
}
