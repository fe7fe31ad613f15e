#include "services/local_network/tv_api_client.h"

#include "domain/app_error.h"

#include <QNetworkAccessManager>

TvApiClient::TvApiClient(QObject *parent) : QObject(parent), _client(new QNetworkAccessManager(this)) {}

TvApiClient::~TvApiClient() = default;

void TvApiClient::_allow(const TvDevice &device)
{
    _pinnedFingerprints.insert(device.host + QLatin1Char(':') + QString::number(device.port), device.tlsFingerprint);
}

// TODO(client): the requests below are being written.
QCoro::Task<PairedTv> TvApiClient::pair(TvDevice, QString, QString)
{
    throw AppError::state(QStringLiteral("not implemented"));
    co_return PairedTv{};
}
QCoro::Task<> TvApiClient::status(PairedTv)
{
    throw AppError::state(QStringLiteral("not implemented"));
    co_return;
}
QCoro::Task<> TvApiClient::_post(PairedTv, QString, Json)
{
    throw AppError::state(QStringLiteral("not implemented"));
    co_return;
}
QCoro::Task<> TvApiClient::sendText(PairedTv pairedTv, QString value)
{
    Json body = Json::object();
    body["value"] = ss(value);
    co_await _post(pairedTv, QStringLiteral("/v1/text"), std::move(body));
}
QCoro::Task<> TvApiClient::remote(PairedTv pairedTv, RemoteCommand command)
{
    Json body = Json::object();
    body["command"] = ss(remoteCommandName(command));
    co_await _post(pairedTv, QStringLiteral("/v1/remote"), std::move(body));
}
QCoro::Task<> TvApiClient::sendFile(PairedTv, QString, bool, std::optional<QString>)
{
    throw AppError::state(QStringLiteral("not implemented"));
    co_return;
}
