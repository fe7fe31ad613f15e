#pragma once

#include <QMetaType>
#include <QString>

#include <optional>

// What happened on the television's local API.
enum class ReceiverEventType { paired, file, text, remote, mirror };

inline constexpr ReceiverEventType kAllReceiverEventTypes[] = {
    ReceiverEventType::paired, ReceiverEventType::file,   ReceiverEventType::text,
    ReceiverEventType::remote, ReceiverEventType::mirror,
};

// Something that happened on the television's local API. Immutable value.
struct ReceiverEvent {
    ReceiverEventType type;
    QString message;
    // For "file": where the television stored it. Only for the television's
    // own pages, which would otherwise have to search "Received" for the
    // name on every arrival; never sent or shown, and not part of what the
    // event says (equality is on type and message).
    QString storedPath = {};

    bool operator==(const ReceiverEvent &other) const { return type == other.type && message == other.message; }
};

// The type's name wherever it is written out ("paired"); the program itself
// compares the enum.
QString receiverEventTypeName(ReceiverEventType type);
std::optional<ReceiverEventType> receiverEventTypeFromName(const QString &name);

Q_DECLARE_METATYPE(ReceiverEvent)
Q_DECLARE_METATYPE(ReceiverEventType)
