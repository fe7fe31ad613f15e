#pragma once

// Files the tests read and write, and the helper programs kept beside this
// header in the source tree.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <map>

namespace testing {

// `name` in tests/unit/support of the source tree (found through
// PIRVE_SOURCE_DIR, which CTest sets).
QString supportFile(const QString &name);

// Debian's own interpreter when there is one: a version-manager shim costs
// seconds per start.
QString python();

// Writes `content` to `path`, making the folders on the way; a failure fails
// the running test.
void writeFile(const QString &path, const QByteArray &content);

// Every file below `root` (hidden ones too), by its path relative to `root`,
// with its content.
std::map<QString, QByteArray> filesBelow(const QString &root);

// A loopback port free at the time of asking (TCP, or UDP when `udp`), for a
// server that must not take the fixed ones.
quint16 freePort(bool udp);

} // namespace testing
