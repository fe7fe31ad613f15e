#pragma once

#include "domain/file_digest.h"
#include "domain/models.h"

#include <QCoroTask>
#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class PinnedUpload;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// The companion's side of a television's local HTTPS API. Trust comes from
// pinning: a connection is accepted only when the certificate's SHA-256 equals
// the fingerprint registered for its host and port.
class TvApiClient : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kRequestLimit{6};
    static constexpr std::chrono::seconds kFileOffsetLimit{6};
    static constexpr std::chrono::seconds kFileAnswerLimit{7200};
    // The television answers an offer once its candidates are gathered (up
    // to 5 s) and its WebRTC steps are done.
    static constexpr std::chrono::seconds kMirrorOfferLimit{15};

    explicit TvApiClient(QObject *parent = nullptr);
    ~TvApiClient() override;

    QCoro::Task<PairedTv> pair(TvDevice device, QString code, QString clientName);
    // Pairs with a television known only by its address (typed by the user,
    // not found): its certificate is taken for this one request, and the
    // pairing stands only when that very certificate is the one the answer
    // names; from then on it is pinned like any other.
    QCoro::Task<PairedTv> pairAt(QString host, int port, QString code, QString clientName);
    // "192.168.1.40" or "192.168.1.40:45873" as host and port (45873 when
    // none is given); nothing for anything else.
    static std::optional<std::pair<QString, int>> parseAddress(const QString &typed);
    QCoro::Task<> status(PairedTv pairedTv);
    QCoro::Task<> sendText(PairedTv pairedTv, QString value);
    QCoro::Task<> remote(PairedTv pairedTv, RemoteCommand command);
    // Screen mirroring: hands the sender's complete WebRTC offer
    // {"sdp", "type"} to the television and gives back its complete answer.
    // A refusal carries the television's own reason.
    QCoro::Task<Json> mirrorOffer(PairedTv pairedTv, Json offer);
    QCoro::Task<> mirrorStop(PairedTv pairedTv);
    // What the caller of one sendFile() hears of it and may do to it alone,
    // for files that travel side by side. Must outlive the send.
    struct UploadHooks {
        // Set by the caller: awaited once the television has answered the
        // question and before the first byte of the body (which is not sent
        // for a file already held whole).
        std::function<QCoro::Task<>()> beforeBody;
        // Set by the caller: the whole body is with the connection, and only
        // the television's answer is awaited (not called for a file already
        // held whole, or one that fails before).
        std::function<void()> handedOver;
        // Set by sendFile while its connection is open: ends this upload
        // alone, as cancelUploads() ends all of them.
        std::function<void()> cancel;
    };

    // Completes when the television holds the whole file; resumes from the
    // length it already holds when `resume` is set.
    QCoro::Task<> sendFile(PairedTv pairedTv, QString filePath, bool resume,
                           std::optional<QString> relativePath = std::nullopt, UploadHooks *hooks = nullptr);

    // Announces the file to be sent after the one about to be sent (a
    // folder's next file, under `relativePath` as sendFile would take it).
    // Its whole-file digest is made while the current one streams, and
    // sendFile takes it when it is for the same path, size and time of
    // change (it is made again otherwise). The current file's POST carries,
    // pipelined behind its body, the first question the next file's send
    // will ask (how much of it is held), so that no round trip separates two
    // files. Only sends with `resume` set ask it, and only with `askAhead`:
    // a file that goes on a connection of its own beside the current one
    // asks there.
    void prepareFile(const QString &filePath, std::optional<QString> relativePath = std::nullopt, bool askAhead = true);

    // Asks the television at once what it holds under each of these names
    // (as sendFile would take them: a folder's next files). A name it holds
    // nothing of is then sent without a question of its own, on condition
    // that this still holds when its body goes. Fails never: a television
    // that does not answer leaves every file to its own question.
    QCoro::Task<> askHeld(PairedTv pairedTv, QStringList names);

    // Ends every file upload under way at once; each fails with the text
    // PinnedUpload::cancelledText(). The television keeps what it received,
    // so sending the file again resumes from there.
    void cancelUploads() { Q_EMIT uploadsCancelled(); }

    // The name a file is sent under when the television holds another file
    // under `name`: "a (2).txt", "a (3).txt" … (the number before the last
    // extension; a name without one, or a dotfile such as ".bashrc", gets it
    // at the end). In a relative path only the last component changes.
    // `number` 1 is the name itself.
    static QString candidateName(const QString &name, int number);
    // Names tried for one file before giving up.
    static constexpr int kNameCandidates = 1000;

    // The "x-file-name" form of a name: UTF-8, percent-encoded except for
    // A-Z a-z 0-9 and - _ . ! ~ * ' ( ).
    static QByteArray encodeFileName(const QString &name);

    // A 200 answer to a pairing request, read as the pairing it grants; the
    // device is kept at `host`, where this companion reached it. Throws
    // AppError when the answer is not one.
    static PairedTv readPairingAnswer(const QByteArray &body, const QByteArray &contentType, const QString &host);

    // The text of the error a request fails with when its time limit passes.
    static QString timeoutText();

Q_SIGNALS:
    // Bytes of the current upload handed to the connection so far (offset
    // included) out of the file's size; for progress displays.
    void uploadProgress(QString name, qint64 sent, qint64 total);
    // Asks the uploads under way to stop (cancelUploads()).
    void uploadsCancelled();

private:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    void _allow(const TvDevice &device);
    // "content-type: application/json" always; "authorization: Bearer …"
    // only with a token.
    static Headers _headers(const std::optional<QString> &token);
    QNetworkRequest _request(const TvDevice &device, const QString &path, const std::optional<QString> &token) const;
    QCoro::Task<> _post(PairedTv pairedTv, QString path, Json object);
    bool _pinMatches(QNetworkReply *reply) const;
    void _keepIdle(std::unique_ptr<PinnedUpload> connection);
    // A kept connection that may carry the next request to `device`, else a new one.
    std::unique_ptr<PinnedUpload> _uploadConnection(const TvDevice &device);
    // The address and pin the answers of askHeld() hold for.
    QString _heldKey(const TvDevice &device) const;
    // The HEAD that asks how much the television holds under `name`, and
    // what it is.
    static QList<QPair<QByteArray, QByteArray>> _heldQuestion(const QByteArray &authorization, const QString &name);

    QNetworkAccessManager *_client;
    QHash<QString, QString> _pinnedFingerprints;
    // The file connections left open by the last uploads, for the next files
    // of a folder: one handshake for each of the (at most eight) that travel
    // side by side. An upload takes one for itself and gives it back only
    // when it is idle and may carry another request.
    static constexpr std::size_t kIdleKept = 8;
    std::vector<std::unique_ptr<PinnedUpload>> m_idleUploads;
    // Digests made ahead by prepareFile(), with what each was made of: a
    // folder's files are announced a few ahead of their turn (see the send
    // loop's kAskAhead), and each one's is kept until its upload takes it.
    struct PreparedDigest {
        QString path;
        qint64 size = -1;
        std::optional<std::filesystem::file_time_type> modified;
        QFuture<std::optional<Sha256State>> digest;
    };
    static constexpr int kPreparedKept = 5;
    QList<PreparedDigest> m_prepared;
    // Names askHeld() was told the television holds nothing under (each
    // taken by its send), for the address and pin in m_nothingHeldAt; and
    // where the question was not understood.
    QSet<QString> m_nothingHeld;
    QString m_nothingHeldAt;
    QSet<QString> m_heldNotAnswered;
    // The name the announced next file is sent under.
    std::optional<QString> m_nextName;
    // The whole file's digest, continued from `own`: the one made ahead
    // when it still describes the file, else started now on a pool thread.
    QFuture<std::optional<Sha256State>> _digestOf(const QString &filePath, Sha256State own, qint64 size);
};
