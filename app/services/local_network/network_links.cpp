/*
 * Finds the IPv4 networks of this machine and sorts their interfaces by kind. localNetworks() asks
 * Qt for the interfaces, has classifyLink() judge each one, and makes one record per usable
 * address; networkHolding() then searches such a list for a host. classifyLink() prefers what
 * sysfs says and falls back to Qt's type where sysfs has no answer. defaultRouteInterface() stands
 * apart and reads the kernel's route table. Nothing is cached, so each call sees the current
 * system state.
 */
#include "services/local_network/network_links.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <limits>

namespace {

// ARPHRD_* of <linux/if_arp.h>, as /sys/class/net/<if>/type gives them.
constexpr int kArpEther = 1;
constexpr int kArpLoopback = 772;
constexpr int kArpTunnelTypes[] = {
    512,   // PPP
    768,   // IP-in-IP
    769,   // IPv6-in-IPv6
    776,   // SIT
    778,   // GRE
    823,   // IPv6 GRE
    65534, // none: tun, WireGuard and other layer-3 devices
};

// A file that cannot be opened reads as empty, which callers treat as the attribute being absent.
QByteArray readSmall(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(4096);
}

// The file holds KEY=value lines: "DEVTYPE=wlan" gives "wlan", the 8 being the length of the
// prefix. Without such a line the result is empty and matches no kind.
QByteArray ueventDevtype(const QString &linkDir)
{
    for (const QByteArray &line : readSmall(linkDir + QLatin1String("/uevent")).split('\n')) {
        if (line.startsWith("DEVTYPE="))
            return line.mid(8).trimmed();
    }
    return {};
}

// Qt's types do not tell bridges apart, so neither bridge kind can come from this fallback.
LinkKind fromQt(QNetworkInterface::InterfaceType type)
{
    switch (type) {
    case QNetworkInterface::Ethernet:
        return LinkKind::Ethernet;
    case QNetworkInterface::Wifi:
        return LinkKind::Wifi;
    case QNetworkInterface::Loopback:
        return LinkKind::Loopback;
    case QNetworkInterface::Virtual:
    case QNetworkInterface::Ppp:
    case QNetworkInterface::Slip:
        return LinkKind::Tunnel;
    default:
        return LinkKind::Other;
    }
}

// A bridge that joins at least one piece of hardware is the LAN bridged (a
// home server's br0); one whose ports are all virtual (veth, tap) or that has
// none serves containers or virtual machines.
LinkKind bridgeKind(const QString &root, const QString &linkDir)
{
    // Each entry in brif is named after a port; a missing directory gives an empty list and so a
    // virtual bridge.
    const QStringList ports = QDir(linkDir + QLatin1String("/brif")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QString &port : ports) {
        if (QFileInfo::exists(root + QLatin1Char('/') + port + QLatin1String("/device")))
            return LinkKind::LanBridge;
    }
    return LinkKind::VirtualBridge;
}

} // namespace

// The checks run from certain to vague: the kernel's numeric type first, then markers for devices
// that pose as Ethernet, and plain Ethernet only when nothing else matched. Moving the last return
// up would hide Wi-Fi, bridges and taps, which can all report type 1.
LinkKind classifyLink(const QString &name, QNetworkInterface::InterfaceType qtType, const QString &sysfsRoot)
{
    const QString linkDir = sysfsRoot + QLatin1Char('/') + name;
    bool known = false;
    const int arpType = readSmall(linkDir + QLatin1String("/type")).trimmed().toInt(&known);
    if (!known)
        return fromQt(qtType); // no sysfs here: the platform's account
    if (arpType == kArpLoopback)
        return LinkKind::Loopback;
    for (int tunnel : kArpTunnelTypes) {
        if (arpType == tunnel)
            return LinkKind::Tunnel;
    }
    if (arpType != kArpEther)
        return LinkKind::Other;
    // tap devices are Ethernet to the kernel; their tun_flags give them away.
    if (QFileInfo::exists(linkDir + QLatin1String("/tun_flags")))
        return LinkKind::Tunnel;
    const QByteArray devtype = ueventDevtype(linkDir);
    if (devtype == "wlan")
        return LinkKind::Wifi;
    // The bridge directory identifies a bridge even when uevent gives no DEVTYPE.
    if (devtype == "bridge" || QFileInfo::exists(linkDir + QLatin1String("/bridge")))
        return bridgeKind(sysfsRoot, linkDir);
    // Several of these carry Ethernet frames and report the Ethernet type, so the numeric check
    // above lets them through.
    if (devtype == "wireguard" || devtype == "vxlan" || devtype == "geneve" || devtype == "gretap"
        || devtype == "ip6gretap" || devtype == "l2tp")
        return LinkKind::Tunnel;
    // Catches wireless interfaces whose uevent does not say wlan.
    if (QFileInfo::exists(linkDir + QLatin1String("/wireless"))
        || QFileInfo::exists(linkDir + QLatin1String("/phy80211")))
        return LinkKind::Wifi;
    return LinkKind::Ethernet;
}

bool probedByDefault(LinkKind kind)
{
    return kind == LinkKind::Ethernet || kind == LinkKind::Wifi || kind == LinkKind::LanBridge;
}

QString linkKindName(LinkKind kind)
{
    switch (kind) {
    case LinkKind::Ethernet:
        return QStringLiteral("ethernet");
    case LinkKind::Wifi:
        return QStringLiteral("wifi");
    case LinkKind::LanBridge:
        return QStringLiteral("lan bridge");
    case LinkKind::VirtualBridge:
        return QStringLiteral("virtual bridge");
    case LinkKind::Tunnel:
        return QStringLiteral("tunnel");
    case LinkKind::Loopback:
        return QStringLiteral("loopback");
    case LinkKind::Other:
        break;
    }
    return QStringLiteral("other");
}

bool LinkNetwork::contains(const QHostAddress &host) const
{
    bool ok = false;
    const QHostAddress v4(host.toIPv4Address(&ok));
    // An IPv6 host fails the conversion and is on no network, unless it is an IPv4-mapped address.
    // With prefix 32 only the address itself matches.
    return ok && v4.isInSubnet(address, prefixLength);
}

QString LinkNetwork::describe() const
{
    return QStringLiteral("%1 %2/%3").arg(interfaceName, address.toString()).arg(prefixLength);
}

std::vector<LinkNetwork> localNetworks()
{
    std::vector<LinkNetwork> networks;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const auto flags = interface.flags();
        // Up is the administrative setting and running means the link is operational, so an
        // unplugged port is left out.
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning))
            continue;
        const LinkKind kind = classifyLink(interface.name(), interface.type());
        if (kind == LinkKind::Loopback)
            continue;
        // An interface with several IPv4 addresses yields one record for each, all sharing its
        // kind.
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() || ip.isLinkLocal())
                continue;
            LinkNetwork network;
            network.interfaceName = interface.name();
            network.interfaceIndex = interface.index();
            network.kind = kind;
            network.address = ip;
            // Qt gives a negative length when it is unknown; 32 then limits the network to its own
            // address and rules out a computed broadcast below.
            network.prefixLength = entry.prefixLength() >= 0 ? entry.prefixLength() : 32;
            network.broadcast = entry.broadcast();
            if (network.broadcast.isNull() && network.prefixLength < 31
                && flags.testFlag(QNetworkInterface::CanBroadcast)) {
                const quint32 hostBits =
                    network.prefixLength == 0 ? 0xffffffffu : (1u << (32 - network.prefixLength)) - 1;
                network.broadcast = QHostAddress(ip.toIPv4Address() | hostBits);
            }
            networks.push_back(network);
        }
    }
    return networks;
}

// The first match wins, not the longest prefix, so the list's order decides between overlapping
// networks.
std::optional<LinkNetwork> networkHolding(const std::vector<LinkNetwork> &networks, const QHostAddress &host)
{
    for (const LinkNetwork &network : networks) {
        if (network.contains(host))
            return network;
    }
    return std::nullopt;
}

std::optional<QString> defaultRouteInterface(const QString &routeTable)
{
    // Iface Destination Gateway Flags RefCnt Use Metric Mask …, in hex.
    QFile file(routeTable);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    std::optional<QString> best;
    long bestMetric = std::numeric_limits<long>::max();
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Starts at 1 to skip the column headings; the empty piece after the final newline fails the
    // field count.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        if (fields.size() < 8)
            continue;
        bool ok = false;
        const uint flags = fields[3].toUInt(&ok, 16);
        if (!ok || !(flags & 0x1)) // RTF_UP
            continue;
        if (fields[1] != "00000000" || fields[7] != "00000000")
            continue;
        const long metric = fields[6].toLong();
        // The lowest metric wins, so 100 beats 600; on a tie the earlier line stays.
        if (metric < bestMetric) {
            bestMetric = metric;
            best = QString::fromLatin1(fields[0]);
        }
    }
    return best;
}
