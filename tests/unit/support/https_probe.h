#pragma once

// Drives https_probe.py, an HTTPS client written apart from the product: the
// requests go in order over one kept-alive TLS connection (see the script
// for their shape), while this thread's event loop keeps turning, so a server
// living on it answers meanwhile.

#include "domain/models.h"

#include <QString>

namespace testing {

// One answer per request, in order. Throws (so the running test fails with
// the client's own error output) when the client answered nothing.
Json httpsExchange(quint16 port, const Json &requests, const QString &host = QStringLiteral("127.0.0.1"));

} // namespace testing
