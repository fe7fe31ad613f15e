#pragma once

#include <QCoroTask>
#include <QStringList>

// Exit statuses of pirve-cli.
enum ExitStatus : int {
    kSuccess = 0,
    kFailed = 1, // the action ended with an error, or there is no pairing
    kUsage = 2,
};

// Runs one command line (without the program's name) and gives its exit
// status. Never fails: every failure is printed and becomes kFailed.
QCoro::Task<int> runCommandLine(QStringList arguments);

// The text of --help.
QString usageText();
