/*
 * Keeps one pairing in step between m_state and secure storage. pair() obtains it from the
 * television and stores it as JSON, restore() reads it back at start-up and has the television
 * confirm it, and forget() clears both places.
 */
#include "controller/pairing_session.h"

#include "app_controller.h"
#include "domain/app_error.h"
#include "domain/logging.h"
#include "services/local_network/tv_api_client.h"
#include "services/secure_storage.h"

#include <QHostInfo>

PairingSession::PairingSession(AppController &controller, ControllerState &state)
    : m_controller(controller),
      m_state(state)
{}

QCoro::Task<> PairingSession::restore()
{
    const std::optional<QString> stored = co_await m_controller.storage()->read(QString::fromLatin1(kPairedTvKey));
    if (!stored)
        co_return;
    bool forget = false;
    bool readable = false;
    try {
        const QByteArray utf8 = stored->toUtf8();
        const Json object = Json::parse(utf8.constData(), utf8.constData() + utf8.size());
        if (!object.is_object())
            throw AppError::format(QStringLiteral("stored pairing is not a JSON object"));
        m_state.pairedTv = PairedTv::fromJson(object);
        // Separates the two kinds of failure for the log: before this the stored text was bad,
        // after it status() threw. Either way the pairing is forgotten.
        readable = true;
        co_await m_controller.api()->status(*m_state.pairedTv);
    } catch (...) {
        forget = true;
        // Which step failed, and the television's or platform's answer; a
        // parser's message would quote the stored pairing, token included.
        if (readable)
            qCDebug(lcClient) << "stored pairing forgotten: the television did not confirm it:"
                              << errorText(std::current_exception());
        else
            qCDebug(lcClient) << "stored pairing forgotten: it could not be read";
    }
    // The removal waits until after the handler because C++ does not allow co_await inside a catch
    // block.
    if (forget) {
        m_state.pairedTv.reset();
        co_await m_controller.storage()->remove(QString::fromLatin1(kPairedTvKey));
    }
}

QString PairingSession::clientName()
{
    const QString host = QHostInfo::localHostName();
    return host.isEmpty() ? QStringLiteral("Kişisel cihaz") : host;
}

QCoro::Task<> PairingSession::pair(TvDevice device, QString code)
{
    m_state.error.reset();
    // Brings up the loading page for the whole attempt; it is reset below on success and failure
    // alike.
    m_state.isLoading = true;
    m_controller.notify();
    try {
        const QString name = clientName();
        const PairedTv paired = co_await m_controller.api()->pair(device, code, name);
        m_state.pairedTv = paired;
        co_await store(paired);
        co_await m_controller.api()->status(paired);
        // Set only once storing and the status check have both succeeded, so a failed attempt
        // shows an error without this notice.
        m_state.notice = device.name + QStringLiteral(" bağlandı.");
    } catch (...) {
        m_state.error = errorText(std::current_exception());
    }
    m_state.isLoading = false;
    m_controller.notify();
}

QCoro::Task<> PairingSession::store(const PairedTv &paired)
{
    co_await m_controller.storage()->write(QString::fromLatin1(kPairedTvKey), qs(paired.toJson().dump()));
}

QCoro::Task<> PairingSession::forget()
{
    // Memory is cleared first, so the pairing is already gone for the screens while the storage
    // works, and even if the removal throws.
    m_state.pairedTv.reset();
    co_await m_controller.storage()->remove(QString::fromLatin1(kPairedTvKey));
}
