/*
 * Keeps computed strings by key and empties the whole store when the kernel reports a network
 * change. The watch is made on first use in the application's thread, as a child of the
 * application object. Its notifier needs that thread's event loop, so a kept answer lasts until
 * the loop gets round to _drain. Where there is no watch, addressDependent simply calls compute.
 */
#include "receiver/address_watch.h"

#include <QCoreApplication>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <optional>

#ifdef Q_OS_LINUX
#include <QSocketNotifier>

#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Listens to the kernel's address, link and route notifications (rtnetlink);
// any of them drops the kept answers, which is cheaper than telling them apart.
class AddressWatch : public QObject {
public:
    QHash<QByteArray, QString> answers;

    static AddressWatch *instance()
    {
        // Turns null when the application object deletes the watch, so no dangling pointer is
        // returned.
        static QPointer<AddressWatch> watch;
        QCoreApplication *app = QCoreApplication::instance();
        if (!watch && app && QThread::currentThread() == app->thread()) {
            auto *created = new AddressWatch(app);
            // A watch that could not listen is not kept, so the next call tries again.
            if (created->listening())
                watch = created;
            else
                delete created;
        }
        return watch;
    }

    ~AddressWatch() override
    {
#ifdef Q_OS_LINUX
        if (m_fd >= 0)
            ::close(m_fd);
#endif
    }

private:
    explicit AddressWatch(QObject *parent) : QObject(parent)
    {
#ifdef Q_OS_LINUX
        m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (m_fd < 0)
            return;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // Only these groups are delivered; an answer resting on anything else outlives a change to
        // it.
        local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK | RTMGRP_IPV4_ROUTE;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            ::close(m_fd);
            // Keeps the destructor from closing the same descriptor twice.
            m_fd = -1;
            return;
        }
        auto *notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] { _drain(); });
        // Set last, as the sign that every step succeeded; it stays null off Linux.
        m_notifier = notifier;
#endif
    }

    bool listening() const { return m_notifier != nullptr; }

    void _drain()
    {
#ifdef Q_OS_LINUX
        char buffer[8192];
        // Reads until the non-blocking socket is empty, since anything left would wake the
        // notifier again.
        for (;;) {
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            // ENOBUFS: notifications were lost; the answer is dropped anyway.
            if (got < 0 && (errno == EINTR || errno == ENOBUFS))
                continue;
            if (got <= 0)
                break;
        }
#endif
        answers.clear();
    }

    int m_fd = -1;
    QObject *m_notifier = nullptr;
};

} // namespace

// Callers of this form share one key, and so one kept answer.
QString addressDependent(const std::function<QString()> &compute) { return addressDependent("", compute); }

QString addressDependent(const char *key, const std::function<QString()> &compute)
{
    AddressWatch *watch = AddressWatch::instance();
    if (!watch)
        return compute();
    const QByteArray name(key);
    if (const auto kept = watch->answers.constFind(name); kept != watch->answers.constEnd())
        return *kept;
    // Worked out first: the work may itself ask for another kept answer.
    const QString answer = compute();
    // An empty answer is kept like any other.
    watch->answers.insert(name, answer);
    return answer;
}
