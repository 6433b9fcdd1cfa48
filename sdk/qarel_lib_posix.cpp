// Run-time loading of a shared library (the firmware-upgrade library).
#include <dlfcn.h>

#include "qarel_threads.h"

qarel_lib_t* qarel_lib_load(const char* path) {
    if (path == nullptr) return nullptr;
    // RTLD_NOW resolves every symbol at load time and RTLD_LOCAL keeps them out of later symbol
    // lookups; a failed load returns null.
    return static_cast<qarel_lib_t*>(dlopen(path, RTLD_NOW | RTLD_LOCAL));
}

void* qarel_lib_function(qarel_lib_t* lib, const char* name) {
    if (lib == nullptr || name == nullptr) return nullptr;
    return dlsym(lib, name);
}

void qarel_lib_free(qarel_lib_t* lib) {
    // A null handle is ignored.
    if (lib != nullptr) dlclose(lib);
}
