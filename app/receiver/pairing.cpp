// The pairing half of the receiver: codes, tokens, the limit on wrong codes
// and the description the television gives of itself.

#include "receiver/local_tv_server.h"

#include "domain/app_error.h"
#include "receiver/device_identity.h"
#include "receiver/http_connection.h"
#include "receiver/tls_identity.h"

#include <QNetworkInterface>

#include <openssl/rand.h>

namespace {

constexpr qint64 kPairingWindowSeconds = 60;
constexpr int kPairingFailuresToLock = 5;
constexpr qint64 kTokenLifetimeSeconds = 365LL * 24 * 60 * 60;

} // namespace

// Draws 32 random bits until they fall below kLimit, then maps the remainder onto 100000…999999,
// so a code has six digits and no leading zero.
QString LocalTvServer::_newPairCode()
{
    // Uniform over 0…899,999 by rejection, so no code is likelier than another.
    constexpr quint32 kRange = 900000;
    // 4,294,967,295 / 900,000 gives 4,772, so kLimit is 4,294,800,000. Without the cut, remainders
    // 0…167,295 would each have one more value leading to them than the rest.
    constexpr quint32 kLimit = (0xFFFFFFFFu / kRange) * kRange;
    quint32 value = 0;
    do {
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&value), sizeof value) != 1)
            throw AppError::platform(QStringLiteral("The secure random generator failed"));
    } while (value >= kLimit);
    return QString::number(100000 + value % kRange);
}

// Takes the first IPv4 address, in the order the system lists them, that is neither loopback nor
// link-local; with none, the loopback address stands in.
QString LocalTvServer::_localIpv4()
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback())
                continue;
            const QString text = ip.toString();
            if (text.startsWith(QLatin1String("169.254.")))
                continue;
            return text;
        }
    }
    return QStringLiteral("127.0.0.1");
}

// Without a host the address is looked up on each call, so it follows a change of network. An
// identity without an id gives an empty string, not a missing member.
QCoro::Task<Json> LocalTvServer::_devicePayload(std::optional<QString> host)
{
    const QString address = host ? *host : _localIpv4();
    const QString publicKey = co_await identity->publicKey();
    co_return Json{{"id", ss(identity->id().value_or(QString()))},
                   {"name", ss(name)},
                   {"host", ss(address)},
                   {"port", int(kApiPort)},
                   {"publicKey", ss(publicKey)},
                   {"tlsFingerprint", ss(m_tlsIdentity->fingerprint())}};
}

QCoro::Task<QString> LocalTvServer::pairingQrPayload()
{
    const Json device = co_await _devicePayload(_localIpv4());
    const Json payload = Json{{"v", 1}, {"device", device}, {"code", ss(pairCode())}};
    co_return qs(payload.dump());
}

void LocalTvServer::_recordPairingFailure(const QString &address)
{
    _pairingFailures[address].append(QDateTime::currentDateTimeUtc());
}

// Old failures are dropped before counting, so a lock ends by itself. With failures at 0, 10, 20,
// 30 and 40 s the address stays locked until the first is more than 60 s old; then four are left.
bool LocalTvServer::_pairingRateLimited(const QString &address)
{
    const QDateTime windowStart = QDateTime::currentDateTimeUtc().addSecs(-kPairingWindowSeconds);
    auto it = _pairingFailures.find(address);
    if (it == _pairingFailures.end())
        return false;
    it->removeIf([&](const QDateTime &time) { return time < windowStart; });
    if (it->isEmpty()) {
        _pairingFailures.erase(it);
        return false;
    }
    return it->size() >= kPairingFailuresToLock;
}

QCoro::Task<> LocalTvServer::_pair(HttpConnection *connection, HttpRequest &request)
{
    // Peers without a known address share one entry and are locked out together.
    const QString address = request.peerAddress.isEmpty() ? QStringLiteral("unknown") : request.peerAddress;
    // An attempt refused here is not recorded, so trying on during a lock does not lengthen it.
    if (_pairingRateLimited(address)) {
        _json(connection, 429, Json{{"error", "pairing_rate_limited"}});
        co_return;
    }

    const Json body = co_await _readJson(connection, request);
    auto code = body.find("code");
    // is_string() has to come before get<std::string>(), which throws on other types. A missing or
    // non-string code thus counts as a wrong guess.
    if (code == body.end() || !code->is_string() || qs(code->get<std::string>()) != pairCode()) {
        _recordPairingFailure(address);
        _json(connection, 401, Json{{"error", "pair_code_invalid"}});
        co_return;
    }

    _pairingFailures.remove(address);
    const QString token = DeviceIdentity::randomToken();
    _tokens.insert(token, QDateTime::currentDateTimeUtc().addSecs(kTokenLifetimeSeconds));
    // The code just used is spent; the next device needs the new one.
    m_pairCode = _newPairCode();

    QString clientName = QStringLiteral("Yeni cihaz");
    if (auto member = body.find("clientName"); member != body.end() && !member->is_null()) {
        if (!member->is_string())
            throw AppError::format(QStringLiteral("member \"clientName\": expected a string, got %1")
                                       .arg(QLatin1String(member->type_name())));
        clientName = qs(member->get<std::string>());
    }
    _emit({QStringLiteral("paired"), clientName});

    const Json device = co_await _devicePayload();
    _json(connection, 200, Json{{"token", ss(token)}, {"device", device}});
}
