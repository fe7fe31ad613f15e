#pragma once

// Moves the process into a network namespace of its own, with the loopback
// interface up and, on request, one veth pair: the fixed ports of the protocol
// are then free whatever else runs on the machine, and no test traffic leaves
// the process's own namespace.
//
// Call it first thing in main(), while the process has a single thread:
// namespaces belong to threads, and threads started later inherit the
// namespace of the thread that starts them.

#include <QByteArray>
#include <QString>

#include <optional>

namespace testing {

// Both ends up inside the namespace; `address` (with its prefix length) on
// `name`, and the default route through it, so that a limited broadcast has
// a way out and ICE finds an interface that is not loopback.
struct Veth {
    QByteArray name;
    QByteArray peer;
    QByteArray address; // e.g. "10.61.0.1/24"
};

struct NetworkOptions {
    // Without root: a user namespace of our own around the network
    // namespace, where the kernel allows one.
    bool userNamespaceToo = true;
    std::optional<Veth> veth;
};

// Empty when the process now has its own network; otherwise why not.
QString enterOwnNetwork(const NetworkOptions &options = {});

} // namespace testing
