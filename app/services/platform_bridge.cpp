/*
 * Routes each call by method name to the handler installed for it and awaits the result; without
 * one the caller gets an exception. The bridge answers two queries with false itself, so only
 * opening the settings needs a handler.
 */
#include "services/platform_bridge.h"

#include "domain/app_error.h"

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments)
{
    // Counted before the lookup, so a call that throws counts too.
    ++m_callsSent;
    auto it = m_handlers.constFind(method);
    if (it == m_handlers.constEnd())
        throw AppError::platform(
            QStringLiteral("MissingPluginException(No implementation found for method %1 on channel %2)")
                .arg(method, m_name));
    // Copy: the handler may replace itself while it runs.
    Handler handler = *it;
    co_return co_await handler(std::move(arguments));
}

void MethodChannel::setMethodHandler(const QString &method, Handler handler)
{
    // An empty std::function uninstalls the method, so later calls to it throw.
    if (handler)
        m_handlers.insert(method, std::move(handler));
    else
        m_handlers.remove(method);
}

PlatformBridge::PlatformBridge() : m_channel(QString::fromLatin1(kChannelName)) {}

QCoro::Task<bool> PlatformBridge::isTelevision() { co_return false; }

QCoro::Task<bool> PlatformBridge::executeRemoteCommand(QString) { co_return false; }

QCoro::Task<> PlatformBridge::openAccessibilitySettings()
{
    co_await m_channel.invokeMethod(QStringLiteral("openAccessibilitySettings"));
}
