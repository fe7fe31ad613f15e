// The two native plug-ins the app needs on Windows. Each is a DLL that exports
// one registration function taking the registrar the engine hands out for the
// plug-in's name.
#ifndef PIRVE_HOST_PLUGINS_NATIVE_PLUGINS_API_H_
#define PIRVE_HOST_PLUGINS_NATIVE_PLUGINS_API_H_

#include "embedding/ui_embedding.h"

#ifdef NATIVE_PLUGIN_IMPLEMENTATION
#define NATIVE_PLUGIN_EXPORT __declspec(dllexport)
#else
#define NATIVE_PLUGIN_EXPORT __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define SECURE_STORAGE_PLUGIN_NAME "SecureStoragePlugin"
#define WEBRTC_PLUGIN_NAME "WebRtcPlugin"

// secure_storage_plugin.dll
NATIVE_PLUGIN_EXPORT void SecureStoragePluginRegister(UiEmbedPluginRegistrarRef registrar);
// webrtc_plugin.dll
NATIVE_PLUGIN_EXPORT void WebRtcPluginRegister(UiEmbedPluginRegistrarRef registrar);

#ifdef __cplusplus
}
#endif

#endif // PIRVE_HOST_PLUGINS_NATIVE_PLUGINS_API_H_
