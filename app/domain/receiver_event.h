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

    bool operator==(const ReceiverEvent &) const = default;
};

// The type's name wherever it is written out ("paired"); the program itself
// compares the enum.
QString receiverEventTypeName(ReceiverEventType type);
std::optional<ReceiverEventType> receiverEventTypeFromName(const QString &name);

Q_DECLARE_METATYPE(ReceiverEvent)
Q_DECLARE_METATYPE(ReceiverEventType)
