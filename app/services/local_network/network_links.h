#pragma once

#include <QHostAddress>
#include <QNetworkInterface>
#include <QString>

#include <optional>
#include <vector>

// What kind of link a network interface is, as far as finding a television
// goes: the kernel's own account where it gives one (on Linux, sysfs), the
// name never decides.
enum class LinkKind {
    Ethernet, // a wired port, and a veth end (how containers and our tests reach a LAN)
    Wifi,
    LanBridge,     // a bridge with a hardware port: the LAN itself, bridged
    VirtualBridge, // a bridge of containers or virtual machines (only virtual ports)
    Tunnel,        // tun/tap, WireGuard, IP-in-IP, GRE, PPP and other point-to-point links
    Loopback,
    Other,
};

// One IPv4 network this machine is on: the interface, its address on it and
// the network's extent.
struct LinkNetwork {
    QString interfaceName;
    int interfaceIndex = 0;
    LinkKind kind = LinkKind::Other;
    QHostAddress address;
    int prefixLength = 32;
    QHostAddress broadcast; // null on a link without one

    // Whether `host` lies on this network.
    bool contains(const QHostAddress &host) const;
    // "eth0 10.1.2.3/24"
    QString describe() const;
};

// Where a link's kind is read: /sys/class/net by default; tests give a tree
// of their own with the same files.
LinkKind classifyLink(const QString &name, QNetworkInterface::InterfaceType qtType,
                      const QString &sysfsRoot = QStringLiteral("/sys/class/net"));

// Whether a search probes a link of this kind without being told to: LAN
// links yes; tunnels, VPNs and the bridges of containers and virtual machines
// no (a television is never behind them, and a probe there may leave the
// home).
bool probedByDefault(LinkKind kind);

QString linkKindName(LinkKind kind);

// Every IPv4 network of an interface that is up, without loopback and
// link-local (169.254/16) addresses, in the order the system lists them.
std::vector<LinkNetwork> localNetworks();

// The network of `networks` that holds `host`, if any.
std::optional<LinkNetwork> networkHolding(const std::vector<LinkNetwork> &networks, const QHostAddress &host);

// The interface of the default IPv4 route (Linux: /proc/net/route), when
// there is one.
std::optional<QString> defaultRouteInterface(const QString &routeTable = QStringLiteral("/proc/net/route"));
