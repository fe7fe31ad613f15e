/*
 * Fetches a registrar under each plug-in's name and passes it on to attach a channel handler.
 */
#include "native_plugins.h"

#include "embedding/engine_client.h"
#include "plugins/native_plugins_api.h"

void RegisterNativePlugins(Engine *engine)
{
    SecureStoragePluginRegister(engine->GetRegistrarForPlugin(SECURE_STORAGE_PLUGIN_NAME));
    WebRtcPluginRegister(engine->GetRegistrarForPlugin(WEBRTC_PLUGIN_NAME));
}
