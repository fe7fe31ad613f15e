/*
 * Hashes the end of an open file in pieces of at most 64 KiB, so a larger window takes no more
 * memory.
 */
#include "domain/file_tail.h"

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>

std::optional<QByteArray> tailDigest(QFile &file, qint64 end)
{
    const qint64 start = end - std::min(end, kTailDigestWindow);
    if (start < 0 || !file.seek(start))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray piece(64 * 1024, Qt::Uninitialized);
    qint64 left = end - start;
    while (left > 0) {
        const qint64 read = file.read(piece.data(), std::min<qint64>(left, piece.size()));
        // A file that ends before `end` also stops here, so no digest is given over fewer bytes.
        if (read <= 0)
            return std::nullopt;
        hash.addData(QByteArrayView(piece.constData(), read));
        left -= read;
    }
    return hash.result().toHex();
}
