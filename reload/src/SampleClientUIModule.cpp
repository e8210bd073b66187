// Sample user-interface module: the smallest shared object the hot-reload host can load.
// Copy it to start a UI module of your own: keep the four C entry points, grow the panel.
// The host owns the module object between create_module and destroy_module.
#include <new>

// The texts the host prints; a build may set its own to tell two builds apart.
#ifndef CLIENT_UI_MODULE_TYPE
#define CLIENT_UI_MODULE_TYPE "SampleClientUI"
#endif
#ifndef CLIENT_UI_MODULE_VERSION
#define CLIENT_UI_MODULE_VERSION "1.0.0"
#endif

#define CLIENT_UI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Everything the module keeps lives in this object, so that destroy_module releases it all
// and nothing outlives the shared object once the host closes it.
struct SamplePanel {
    int openWindows = 1;
};

}  // namespace

CLIENT_UI_EXPORT void* create_module() {
    return new (std::nothrow) SamplePanel();
}

CLIENT_UI_EXPORT void destroy_module(void* module) {
    delete static_cast<SamplePanel*>(module);
}

CLIENT_UI_EXPORT const char* get_module_type() {
    return CLIENT_UI_MODULE_TYPE;
}

CLIENT_UI_EXPORT const char* get_module_version() {
    return CLIENT_UI_MODULE_VERSION;
}
