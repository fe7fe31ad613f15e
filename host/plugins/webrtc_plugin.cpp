// The WebRTC plug-in of the desktop: a desktop is a companion and never
// receives screen mirroring, so every request on its channel is answered
// with that, as a compact JSON object {"error":…}.
#define NATIVE_PLUGIN_IMPLEMENTATION
#include "plugins/native_plugins_api.h"

namespace {

constexpr char kChannel[] = "pirve.webrtc";
constexpr char kNotReceived[] = "{\"error\":\"Screen mirroring is received only by a television.\"}";

void HandleMessage(UiEmbedMessengerRef messenger, const char *, const uint8_t *, size_t,
                   UiEmbedResponseHandleRef response, void *)
{
    UiEmbedMessengerSendResponse(messenger, response, reinterpret_cast<const uint8_t *>(kNotReceived),
                                 sizeof(kNotReceived) - 1);
}

} // namespace

extern "C" void WebRtcPluginRegister(UiEmbedPluginRegistrarRef registrar)
{
    UiEmbedMessengerSetCallback(UiEmbedPluginRegistrarGetMessenger(registrar), kChannel, &HandleMessage, nullptr);
}
