// The 4-byte file header: a 3-byte signature naming the file type and a
// version byte.
#include <cstring>

#include "diag_archive.h"

namespace {

// Pairs a type number with the three signature bytes written for it.
struct file_type_t {
    int type;
    uint8_t signature[3];
};

constexpr file_type_t file_type_table[] = {
    {0, {0x0F, 0x21, 0x04}},
    {1, {0x02, 0x9A, 0x1C}},
    {2, {0xF4, 0x87, 0xD3}},
};

}  // namespace

// Needs room for 4 bytes at destination; returns 0 after writing, or -1 without touching
// destination when the type is not in the table.
int crypt_file_write_header(uint8_t* destination, int type, int version) {
    for (const file_type_t& entry : file_type_table) {
        if (entry.type != type) continue;
        std::memcpy(destination, entry.signature, sizeof entry.signature);
        // Only the low 8 bits of version survive, so 300 is stored as 44.
        destination[3] = static_cast<uint8_t>(version);
        return 0;
    }
    return -1;
}

// Needs 4 readable bytes; the version is read whatever the signature, and type stays -1 when no
// signature matches.
void crypt_file_read_header(const uint8_t* data, int* type, int* version) {
    *type = -1;
    *version = data[3];
    for (const file_type_t& entry : file_type_table) {
        if (std::memcmp(data, entry.signature, sizeof entry.signature) == 0) *type = entry.type;
    }
}
