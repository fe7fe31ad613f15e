/*
 * Fills the parts with a bridge maker, one shared receiver factory and a page maker; a bridge or
 * page comes into being only when its callable runs.
 */
#include "ui/tv/television_parts.h"

#include "receiver/receiver_start.h"
#include "receiver/television_bridge.h"
#include "ui/tv/tv_receiver_screen.h"

TelevisionParts televisionParts()
{
    TelevisionParts parts;
    parts.bridge = [] { return std::unique_ptr<PlatformBridge>(std::make_unique<TelevisionPlatformBridge>()); };
    parts.receiver = std::make_shared<TelevisionReceiverFactory>();
    parts.receiverPage = [](AppController *controller) -> BasePage * { return new TvReceiverScreen(controller); };
    return parts;
}
