#pragma once

#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <optional>

using Json = nlohmann::ordered_json;

inline constexpr int kDefaultApiPort = 45873;

// One television that runs the receiver. Immutable value.
struct TvDevice {
    QString id;
    QString name;
    QString host;
    int port = kDefaultApiPort;
    QString publicKey;
    QString tlsFingerprint;

    Json toJson() const;
    // `host`, when given, wins over the object's own "host" member, which is
    // then not looked at. Throws AppError (format) for a missing required
    // member or a member of the wrong JSON type.
    static TvDevice fromJson(const Json &object, const std::optional<QString> &host = std::nullopt);
    // "https://" + host + ":" + port + path
    QUrl uri(const QString &path) const;

    bool operator==(const TvDevice &) const = default;
};

// A television together with the bearer token it issued to this companion.
struct PairedTv {
    TvDevice device;
    QString token;

    Json toJson() const;
    static PairedTv fromJson(const Json &object);

    bool operator==(const PairedTv &) const = default;
};

enum class RemoteCommand { up, down, left, right, select, back, home, volumeUp, volumeDown, playPause };

inline constexpr RemoteCommand kAllRemoteCommands[] = {
    RemoteCommand::up,         RemoteCommand::down,      RemoteCommand::left, RemoteCommand::right,
    RemoteCommand::select,     RemoteCommand::back,      RemoteCommand::home, RemoteCommand::volumeUp,
    RemoteCommand::volumeDown, RemoteCommand::playPause,
};

// The wire name, exactly as it travels ("volumeUp").
QString remoteCommandName(RemoteCommand command);
std::optional<RemoteCommand> remoteCommandFromName(const QString &name);

inline QString qs(const std::string &utf8) { return QString::fromStdString(utf8); }
inline std::string ss(const QString &text) { return text.toStdString(); }
