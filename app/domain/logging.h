#pragma once

#include <QLoggingCategory>

// Diagnostics by area, silent unless enabled (QT_LOGGING_RULES="pirve.*=true").
// They say what failed and where; never a stored value, key or token.
Q_DECLARE_LOGGING_CATEGORY(lcServer)
Q_DECLARE_LOGGING_CATEGORY(lcClient)
Q_DECLARE_LOGGING_CATEGORY(lcMirror)
Q_DECLARE_LOGGING_CATEGORY(lcStorage)
