#pragma once

#include <QMetaType>
#include <QString>

// Something that happened on the television's local API. Immutable value.
struct ReceiverEvent {
    QString type; // "paired", "file", "text", "remote", "mirror"
    QString message;

    bool operator==(const ReceiverEvent &) const = default;
};

Q_DECLARE_METATYPE(ReceiverEvent)
