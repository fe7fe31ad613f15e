#pragma once

#include <QString>

#include <filesystem>
#include <optional>
#include <system_error>

// When a file last changed, as its file system keeps it; nullopt when that
// cannot be told (no such file). For telling whether a file changed since it
// was last looked at: QFileInfo gives the time as local time, and the
// conversion reads the time zone's file again at every call, which costs
// something when it is done for every file of a folder.
inline std::optional<std::filesystem::file_time_type> fileChangedAt(const QString &path)
{
    std::error_code error;
    const auto time = std::filesystem::last_write_time(std::filesystem::path(path.toStdU16String()), error);
    if (error)
        return std::nullopt;
    return time;
}
