#pragma once

#include <QString>

#include <functional>

// An answer worked out from the machine's network addresses, kept until the
// kernel reports that an IPv4 address or a network interface changed. Where
// the kernel's notifications cannot be had, or off the main thread, it is
// worked out anew at every call.
QString addressDependent(const std::function<QString()> &compute);
// The same for one of several answers, told apart by `key`; a change of the
// routes drops them too (the default route's interface is one of them).
QString addressDependent(const char *key, const std::function<QString()> &compute);
