/*
 * Maps event types to names and back, the way back by trying the names of kAllReceiverEventTypes
 * in turn: a type left out of that list would have a name but could not be read back.
 */
#include "domain/receiver_event.h"

QString receiverEventTypeName(ReceiverEventType type)
{
    switch (type) {
    case ReceiverEventType::paired:
        return QStringLiteral("paired");
    case ReceiverEventType::file:
        return QStringLiteral("file");
    case ReceiverEventType::text:
        return QStringLiteral("text");
    case ReceiverEventType::remote:
        return QStringLiteral("remote");
    case ReceiverEventType::mirror:
        return QStringLiteral("mirror");
    }
    return {};
}

std::optional<ReceiverEventType> receiverEventTypeFromName(const QString &name)
{
    for (ReceiverEventType type : kAllReceiverEventTypes)
        if (receiverEventTypeName(type) == name)
            return type;
    return std::nullopt;
}
