// Stand-in for the native secure-storage plug-in: it takes its channel the
// way the real one does and answers every call as not implemented.
#define NATIVE_PLUGIN_IMPLEMENTATION
#include "plugins/native_plugins_api.h"

namespace {

void HandleMessage(UiEmbedMessengerRef messenger, const char *, const uint8_t *, size_t,
                   UiEmbedResponseHandleRef response_handle, void *)
{
    UiEmbedMessengerSendResponse(messenger, response_handle, nullptr, 0);
}

} // namespace

extern "C" void SecureStoragePluginRegister(UiEmbedPluginRegistrarRef registrar)
{
    UiEmbedMessengerSetCallback(UiEmbedPluginRegistrarGetMessenger(registrar), "pirve.secure_storage", &HandleMessage,
                                nullptr);
}
