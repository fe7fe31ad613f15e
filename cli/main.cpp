// pirve-cli: the companion's actions for terminals and scripts, on the same
// controller and the same stored pairing as the desktop app.

#include "commands.h"

#include <QCoreApplication>
#include <QTimer>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Pirve"));
    QCoreApplication::setOrganizationName(QStringLiteral("Pirve"));

    // Started from inside the loop, so that a command that ends at once still
    // finds a running loop to leave.
    QTimer::singleShot(0, &application, [&application] {
        QCoro::connect(runCommandLine(application.arguments().mid(1)), &application,
                       [](int status) { QCoreApplication::exit(status); });
    });
    return application.exec();
}
