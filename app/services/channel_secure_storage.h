#pragma once

#include "services/secure_storage.h"

#include <QByteArray>
#include <QJsonObject>

#include <functional>
#include <optional>

// The secure store kept by native code on the other end of a byte channel
// (on Windows the host's secure-storage plug-in, on Credential Manager).
//
// A request is one compact JSON object {"method":"read"|"write"|"delete",
// "key":…[,"value":…]}; the answer is {"value":text|null} for a read, {} for
// the others, or {"error":text} when the store failed. An absent answer means
// no native side listens.
class ChannelSecureStorage final : public SecureStorage {
public:
    // Runs `reply` exactly once, later, on the event loop's thread.
    using Reply = std::function<void(std::optional<QByteArray> answer)>;
    // Sends one request; false when it could not be sent at all.
    using Send = std::function<bool(const QByteArray &request, Reply reply)>;

    explicit ChannelSecureStorage(Send send);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QCoro::Task<QJsonObject> call(QJsonObject request);
    Send m_send;
};
