// The name of a received file comes from the sender: whatever it holds, the
// path it becomes must lie inside the receiving folder and be a clean,
// relative descent into it. Only that: what the cleaning makes of each
// character is for the unit tests (tst_server), not written twice.
#include "domain/app_error.h"
#include "fuzz_support.h"
#include "receiver/file_receiver.h"

#include <QDir>
#include <QStandardPaths>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzing::application();
    static const QString folder = [] {
        qputenv("HOME", "/nonexistent-fuzz-home");
        return FileReceiver::receivedFolder();
    }();
    const QString encoded = QString::fromLatin1(reinterpret_cast<const char *>(data), qsizetype(size));
    QString path;
    try {
        path = FileReceiver::_receivedFile(encoded);
    } catch (const AppError &) {
        return 0;
    }
    if (!path.startsWith(folder + QLatin1Char('/')))
        fuzzing::broken("a received name left the receiving folder");
    const QString inside = path.mid(folder.size() + 1);
    if (inside.isEmpty() || QDir::cleanPath(path) != path)
        fuzzing::broken("a received name is not a clean path below the folder");
    for (const QString &piece : inside.split(QLatin1Char('/')))
        if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String(".."))
            fuzzing::broken("a received name holds an empty, '.' or '..' piece");
    return 0;
}
