#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QFuture>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <optional>

class QFile;

// "The same file" is judged on every byte the television holds for a name,
// not on its length: a photo whose EXIF was edited keeps its size, and a
// file that grew keeps its old start. A companion that asks ("x-file-digest:
// sha-256" on its HEAD) is told the SHA-256 of all held bytes
// ("x-file-sha256", 64 lowercase hexadecimal digits) and compares it with
// the same prefix of its own file. On its POST it names the whole file's
// SHA-256 ("x-file-sha256"), which the television checks before it reports
// the file stored. Clients that do not ask see the plain answers.
inline constexpr char kDigestRequest[] = "x-file-digest";
inline constexpr char kDigestRequestValue[] = "sha-256";
inline constexpr char kDigestHeader[] = "x-file-sha256";
// Hashing a big file before its first byte may go cost a second per 1.6 GB.
// A television that can take the digest after the body says so on the
// answer to a HEAD that asked for digests ("x-file-digest-trailer:
// sha-256"); the companion then sends the body chunked, announces the
// digest ("trailer: x-file-sha256") and names it in the trailer, hashing
// while the bytes stream. The whole file's size ("x-file-size") stands in
// for the content length in the free-space check. Without the offer the
// digest goes in the header as before.
inline constexpr char kDigestTrailerOffer[] = "x-file-digest-trailer";
inline constexpr char kFileSizeHeader[] = "x-file-size";

// A SHA-256 under way that can be copied, so the digest of a prefix can be
// read off while hashing goes on, and kept to continue later (a resumed file
// is hashed on from where its held part ended).
class Sha256State {
public:
    Sha256State();
    Sha256State(const Sha256State &other);
    Sha256State &operator=(const Sha256State &other);
    Sha256State(Sha256State &&) noexcept;
    Sha256State &operator=(Sha256State &&) noexcept;
    ~Sha256State();

    void add(const char *data, qint64 size);
    void add(const QByteArray &bytes) { add(bytes.constData(), bytes.size()); }
    // The digest of everything added so far, as lowercase hexadecimal; the
    // state itself goes on.
    QByteArray hex() const;
    // Bytes added so far.
    qint64 length() const { return m_length; }

private:
    struct Context;
    std::unique_ptr<Context> m_context;
    qint64 m_length = 0;
};

// `state` continued over bytes [state.length(), end) of `file` (open for
// reading); nullopt when they cannot all be read. Runs where it is called.
std::optional<Sha256State> hashOn(QFile &file, Sha256State state, qint64 end);

// The same on a pool thread, for files of any size, so the event loop is
// never held up by a long file: the file at `path` is opened there.
QCoro::Task<std::optional<Sha256State>> hashOnElsewhere(QString path, Sha256State state, qint64 end);
// Starts that work and returns at once; the future holds the result.
QFuture<std::optional<Sha256State>> startHashing(QString path, Sha256State state, qint64 end);

// Whether `value` is 64 hexadecimal digits (either case).
bool isSha256Hex(const QByteArray &value);
