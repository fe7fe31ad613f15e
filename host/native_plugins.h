#ifndef PIRVE_HOST_NATIVE_PLUGINS_H_
#define PIRVE_HOST_NATIVE_PLUGINS_H_

class Engine;

// Registers the app's native plug-ins with `engine`: secure storage, then WebRTC.
void RegisterNativePlugins(Engine *engine);

#endif // PIRVE_HOST_NATIVE_PLUGINS_H_
