/*
 * Makes a network namespace with unshare, brings lo up through interface ioctls and can add a veth
 * pair by running ip(8). enterOwnNetwork takes these steps in that order and skips the rest after
 * a failure, whose text it returns; an empty string means success. The later steps act on
 * whichever namespace the process is in, so they must follow the first.
 */
#include "support/network_namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace testing {

namespace {

QString systemError(const char *what, int error)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error)));
}

// A proc map file takes its text in a single write, so a short write counts as a failure.
bool writeProcFile(const char *path, const QByteArray &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return ok;
}

// Tries the network namespace alone first, which needs privilege. When that is refused, a user
// namespace made in the same call supplies the capabilities for it.
QString enterNamespace(bool userNamespaceToo)
{
    if (::unshare(CLONE_NEWNET) == 0)
        return {};
    const int refused = errno;
    if (!userNamespaceToo)
        return systemError("unshare(CLONE_NEWNET)", refused);
    // Read before the second unshare: in a user namespace without a mapping both calls report the
    // overflow id.
    const QByteArray uid = QByteArray::number(::getuid());
    const QByteArray gid = QByteArray::number(::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return systemError("unshare(CLONE_NEWUSER | CLONE_NEWNET)", errno);
    // Without privilege the kernel refuses gid_map until setgroups is denied, so this comes first.
    writeProcFile("/proc/self/setgroups", "deny");
    // Maps one id to itself: uid 1000 gives "1000 1000 1", the last number being the length.
    if (!writeProcFile("/proc/self/uid_map", uid + ' ' + uid + " 1")
        || !writeProcFile("/proc/self/gid_map", gid + ' ' + gid + " 1"))
        return QStringLiteral("could not map the user into its own user namespace");
    return {};
}

// A new namespace has only lo, and it is down.
QString loopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return systemError("socket", errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    // Saved before close, which may overwrite errno.
    const int failure = errno;
    ::close(fd);
    return up ? QString() : systemError("bringing lo up", failure);
}

// ip(8) without a shell, waited for; no thread is started.
bool ip(std::initializer_list<const char *> arguments)
{
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        std::vector<char *> argv{const_cast<char *>("ip")};
        for (const char *argument : arguments)
            argv.push_back(const_cast<char *>(argument));
        argv.push_back(nullptr);
        ::execvp("ip", argv.data());
        ::_exit(127);
    }
    int status = 0;
    // Waits again when a signal interrupted the call.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

QString addVeth(const Veth &veth)
{
    const char *name = veth.name.constData();
    const char *peer = veth.peer.constData();
    const bool ok = ip({"link", "add", name, "type", "veth", "peer", "name", peer})
                    && ip({"addr", "add", veth.address.constData(), "dev", name}) && ip({"link", "set", name, "up"})
                    && ip({"link", "set", peer, "up"}) && ip({"route", "add", "default", "dev", name});
    return ok ? QString() : QStringLiteral("could not set up the veth pair with ip(8)");
}

} // namespace

QString enterOwnNetwork(const NetworkOptions &options)
{
    QString problem = enterNamespace(options.userNamespaceToo);
    if (problem.isEmpty())
        problem = loopbackUp();
    if (problem.isEmpty() && options.veth)
        problem = addVeth(*options.veth);
    return problem;
}

} // namespace testing
