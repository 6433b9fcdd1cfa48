// The diagnostics archive: an 8-byte header (file signature, version,
// big-endian keystream seed) and entries of a 263-byte header and their
// data, everything after the header scrambled with an xorshift keystream.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t DIAGAR_HEADER_SIZE = 8;
constexpr size_t DIAGAR_NAME_SIZE = 255;
constexpr size_t DIAGAR_ENTRY_HEADER_SIZE = DIAGAR_NAME_SIZE + 4 + 4;
constexpr int DIAGAR_FILE_TYPE = 2;
constexpr int DIAGAR_VERSION = 2;

// Writes the 3-byte signature of the file type and the version byte.
int crypt_file_write_header(uint8_t* destination, int type, int version);
// type -1 when no signature matches; data holds at least 4 bytes.
void crypt_file_read_header(const uint8_t* data, int* type, int* version);

struct prng_crypt_t {
    uint32_t state;
};
// A zero seed would stay zero for ever: it is replaced by a fixed value.
void prng_crypt_init(prng_crypt_t* prng, uint32_t seed);
uint8_t prng_crypt_next(prng_crypt_t* prng);
// XORs every byte with the next keystream byte; the same call undoes it.
void prng_crypt_apply(prng_crypt_t* prng, uint8_t* data, size_t size);

struct diagar_buffer_t {
    uint8_t* base;
    uint8_t* cursor;
    size_t remaining;
};

struct diagar_file_t {
    uint8_t* header;
    uint8_t* data;
    size_t written;
    diagar_buffer_t* buffer;
};

// Writers return 0, or -1 when the bytes do not fit (nothing is written then).
void diagar_buffer_init(diagar_buffer_t* buffer, uint8_t* memory, size_t size);
int diagar_create_header(diagar_buffer_t* buffer);
// An empty entry: name "", size 0, status 0.
int diagar_create_file(diagar_buffer_t* buffer, diagar_file_t* file);
// At most 254 characters; the name field's last byte stays 0.
void diagar_file_write_name(diagar_file_t* file, const char* name);
void diagar_file_write_size(diagar_file_t* file, uint32_t size);
void diagar_file_write_status(diagar_file_t* file, uint32_t status);
int diagar_file_append_data(diagar_file_t* file, const void* data, size_t length);
int diagar_file_append_fmt(diagar_file_t* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
size_t diagar_file_get_bytes_written(const diagar_file_t* file);
// Only the newest entry can be taken back; -1 for another.
int diagar_remove_last_file(diagar_file_t* file);
size_t diagar_buffer_get_size(const diagar_buffer_t* buffer);
// Draws the seed from the system's random source, stores it and scrambles
// every byte after the header.
void diagar_finalize(diagar_buffer_t* buffer);
