#include "domain/logging.h"

// Only critical messages pass by default: the app writes no diagnostics of
// its own unless asked to.
Q_LOGGING_CATEGORY(lcServer, "pirve.server", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcClient, "pirve.client", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcMirror, "pirve.mirror", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcStorage, "pirve.storage", QtCriticalMsg)
