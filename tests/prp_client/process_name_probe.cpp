// Prints the process name as the PRP client reads it: its size in bytes and
// each 32-bit character in hex. Tests start it under a chosen first argument.
#include <cstdint>
#include <cstdio>

#include "prp_client_internal.h"

int main() {
    uint32_t name[128];
    uint8_t path[512];
    size_t name_size = 0;
    size_t path_size = 99;
    if (!prp_client_platform::platform_get_process_name(name, sizeof name, &name_size, path, sizeof path,
                                                        &path_size)) {
        std::printf("FAILED\n");
        return 1;
    }
    std::printf("SIZE %zu PATH %zu", name_size, path_size);
    for (size_t i = 0; i < name_size / 4; ++i) std::printf(" %x", name[i]);
    std::printf("\n");
    return 0;
}
