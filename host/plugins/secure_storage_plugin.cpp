// The secure-storage plug-in: the app's secrets in Windows Credential Manager,
// kept by the app's own KeychainSecureStorage (QtKeychain), one credential per
// key. Requests and answers are the compact JSON objects of the app's channel
// store: {"method":"read"|"write"|"delete","key":…[,"value":…]} →
// {"value":text|null}, {} or {"error":text}.
#define NATIVE_PLUGIN_IMPLEMENTATION
#include "plugins/native_plugins_api.h"
#include "services/secure_storage.h"
#include "services/storage_key.h"

#include "domain/app_error.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <exception>

namespace {

constexpr char kChannel[] = "pirve.secure_storage";

// Credential Manager files a generic credential by its key alone, so the key
// carries the app's name too: another program's "paired_tv_v1" is never ours.
// Credentials already stored are named so; the name must not change.
KeychainSecureStorage &Store()
{
    static KeychainSecureStorage store(QStringLiteral("pirve"), QStringLiteral("pirve/"));
    return store;
}

void Answer(UiEmbedMessengerRef messenger, UiEmbedResponseHandleRef response, const QJsonObject &answer)
{
    const QByteArray bytes = QJsonDocument(answer).toJson(QJsonDocument::Compact);
    UiEmbedMessengerSendResponse(messenger, response, reinterpret_cast<const uint8_t *>(bytes.constData()),
                                 static_cast<size_t>(bytes.size()));
}

QJsonObject Failure(const QString &message) { return QJsonObject{{QStringLiteral("error"), message}}; }

// One request, answered once its keychain job finished. Called and left to
// run: the frame owns its arguments and lives until it has answered.
QCoro::Task<> Serve(UiEmbedMessengerRef messenger, UiEmbedResponseHandleRef response, QString method, QString key,
                    QJsonValue value)
{
    QJsonObject answer;
    try {
        if (method == QLatin1String("read")) {
            const std::optional<QString> held = co_await Store().read(key);
            answer.insert(QStringLiteral("value"), held ? QJsonValue(*held) : QJsonValue(QJsonValue::Null));
        } else if (method == QLatin1String("write")) {
            const QString text = value.toString();
            co_await Store().write(key, text);
        } else {
            co_await Store().remove(key);
        }
    } catch (const AppError &error) {
        answer = Failure(error.message());
    } catch (const std::exception &error) {
        answer = Failure(QString::fromUtf8(error.what()));
    }
    Answer(messenger, response, answer);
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
    const QJsonValue value = request.value(QStringLiteral("value"));
    if (method == QLatin1String("write") && !value.isString()) {
        Answer(messenger, response, Failure(QStringLiteral("a write needs a text value")));
        return;
    }
    if (method != QLatin1String("read") && method != QLatin1String("write") && method != QLatin1String("delete")) {
        // Not a method of this channel: declined, as by a missing handler.
        UiEmbedMessengerSendResponse(messenger, response, nullptr, 0);
        return;
    }
    Serve(messenger, response, method, key, value);
}

} // namespace

extern "C" void SecureStoragePluginRegister(UiEmbedPluginRegistrarRef registrar)
{
    UiEmbedMessengerSetCallback(UiEmbedPluginRegistrarGetMessenger(registrar), kChannel, &HandleMessage, nullptr);
}
