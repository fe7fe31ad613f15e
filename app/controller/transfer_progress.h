#pragma once

#include <QString>

#include <optional>

// The file or folder transfer under way, as a progress display shows it.
struct TransferProgress {
    QString name;                         // the file being sent: its name, or its path inside the folder
    int fileIndex = 0;                    // that file's place among the files of the action, from 1
    int fileCount = 0;                    // how many files the action sends (a folder's are counted first)
    qint64 sent = 0;                      // bytes of that file the television has or has been handed
    qint64 total = 0;                     // that file's size; 0 until its upload reports
    std::optional<double> bytesPerSecond; // this run's speed, once measurable
    std::optional<qint64> secondsLeft;    // for the rest of that file, at that speed

    bool operator==(const TransferProgress &) const = default;
};
