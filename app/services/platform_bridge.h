#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

// A named channel to native code: a method name with arguments goes out, a
// result or an error comes back. Whoever provides the native side installs a
// handler per method; a call to a method nobody handles fails the way a
// platform channel without a native side does.
class MethodChannel {
public:
    using Handler = std::function<QCoro::Task<QVariant>(QVariant arguments)>;

    explicit MethodChannel(QString name) : m_name(std::move(name)) {}

    const QString &name() const { return m_name; }
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {});
    void setMethodHandler(const QString &method, Handler handler);

    // How many calls went out on the channel (handled or not).
    int callsSent() const { return m_callsSent; }

private:
    QString m_name;
    QHash<QString, Handler> m_handlers;
    int m_callsSent = 0;
};

// The program's one door to native platform code.
class PlatformBridge {
public:
    static constexpr auto kChannelName = "com.vantiko.pirve/platform";

    PlatformBridge();
    virtual ~PlatformBridge() = default;

    // Desktop: not a television, answered without asking native code.
    virtual QCoro::Task<bool> isTelevision();
    // Desktop: never carries out a command, answered without native code.
    virtual QCoro::Task<bool> executeRemoteCommand(QString command);
    // Asks native code to open the system's accessibility settings.
    QCoro::Task<> openAccessibilitySettings();

    MethodChannel &channel() { return m_channel; }

private:
    MethodChannel m_channel;
};
