// The secure-storage plug-in: the app's secrets in Windows Credential Manager
// through QtKeychain, one credential per key. Requests and answers are the
// compact JSON objects of the app's channel store: {"method":"read"|"write"|
// "delete","key":…[,"value":…]} → {"value":text|null}, {} or {"error":text}.
#define NATIVE_PLUGIN_IMPLEMENTATION
#include "plugins/native_plugins_api.h"
#include "services/storage_key.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <qt6keychain/keychain.h>

namespace {

constexpr char kChannel[] = "pirve.secure_storage";
// The name the app's credentials are filed under. Credential Manager files a
// generic credential by its key alone, so the key carries the app's name too:
// another program's "paired_tv_v1" is never ours.
const QString kService = QStringLiteral("pirve");

QString CredentialKey(const QString &key) { return kService + QLatin1Char('/') + key; }

void Answer(UiEmbedMessengerRef messenger, UiEmbedResponseHandleRef response, const QJsonObject &answer)
{
    const QByteArray bytes = QJsonDocument(answer).toJson(QJsonDocument::Compact);
    UiEmbedMessengerSendResponse(messenger, response, reinterpret_cast<const uint8_t *>(bytes.constData()),
                                 static_cast<size_t>(bytes.size()));
}

QJsonObject Failure(const QString &message) { return QJsonObject{{QStringLiteral("error"), message}}; }

// Runs `job` and answers from its result once it finished.
void RunJob(QKeychain::Job *job, UiEmbedMessengerRef messenger, UiEmbedResponseHandleRef response, bool read)
{
    QObject::connect(job, &QKeychain::Job::finished, [messenger, response, read](QKeychain::Job *done) {
        if (done->error() == QKeychain::EntryNotFound) {
            Answer(messenger, response,
                   read ? QJsonObject{{QStringLiteral("value"), QJsonValue::Null}} : QJsonObject{});
            return;
        }
        if (done->error() != QKeychain::NoError) {
            Answer(messenger, response, Failure(done->errorString()));
            return;
        }
        if (read) {
            auto *reader = static_cast<QKeychain::ReadPasswordJob *>(done);
            Answer(messenger, response, QJsonObject{{QStringLiteral("value"), reader->textData()}});
        } else {
            Answer(messenger, response, QJsonObject{});
        }
    });
    job->start();
}

void HandleMessage(UiEmbedMessengerRef messenger, const char *, const uint8_t *message, size_t message_size,
                   UiEmbedResponseHandleRef response, void *)
{
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(reinterpret_cast<const char *>(message), static_cast<qsizetype>(message_size)));
    const QJsonObject request = document.object();
    const QString method = request.value(QStringLiteral("method")).toString();
    const QString key = request.value(QStringLiteral("key")).toString();
    if (!isStorageKey(key)) {
        Answer(messenger, response, Failure(QStringLiteral("invalid storage key")));
        return;
    }
    if (method == QLatin1String("read")) {
        auto *job = new QKeychain::ReadPasswordJob(kService);
        job->setKey(CredentialKey(key));
        RunJob(job, messenger, response, true);
    } else if (method == QLatin1String("write")) {
        const QJsonValue value = request.value(QStringLiteral("value"));
        if (!value.isString()) {
            Answer(messenger, response, Failure(QStringLiteral("a write needs a text value")));
            return;
        }
        auto *job = new QKeychain::WritePasswordJob(kService);
        job->setKey(CredentialKey(key));
        job->setTextData(value.toString());
        RunJob(job, messenger, response, false);
    } else if (method == QLatin1String("delete")) {
        auto *job = new QKeychain::DeletePasswordJob(kService);
        job->setKey(CredentialKey(key));
        RunJob(job, messenger, response, false);
    } else {
        // Not a method of this channel: declined, as by a missing handler.
        UiEmbedMessengerSendResponse(messenger, response, nullptr, 0);
    }
}

} // namespace

extern "C" void SecureStoragePluginRegister(UiEmbedPluginRegistrarRef registrar)
{
    UiEmbedMessengerSetCallback(UiEmbedPluginRegistrarGetMessenger(registrar), kChannel, &HandleMessage, nullptr);
}
