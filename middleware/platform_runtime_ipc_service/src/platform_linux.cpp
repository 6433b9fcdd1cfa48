// A process's name from its /proc entry, as UTF-8 or as wide characters.
#include <iconv.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform.h"

namespace pris_platform {

namespace {

// PATH_SIZE bounds both the /proc link name and the link target read from it.
constexpr size_t PATH_SIZE = 4096;
constexpr size_t UTF16_SIZE = 255;

}  // namespace

bool get_process_path(char* out, size_t size, pid_t pid) {
    if (out == nullptr) {
        return false;
    }
    char link[PATH_SIZE];
    snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char path[PATH_SIZE] = {};
    // readlink does not terminate its result, so it reads at most sizeof path - 1 bytes into a
    // zeroed buffer and a zero always follows the text. A length of size or more is rejected
    // because out must also hold that zero: with size 10, a 9-byte path passes and 10 bytes are
    // copied.
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length < 0 || static_cast<size_t>(length) >= size) {
        return false;
    }
    // Copies length + 1 bytes so the terminator left by the zeroed buffer comes along.
    memcpy(out, path, static_cast<size_t>(length) + 1);
    return true;
}

size_t platform_get_process_name_utf8(pid_t pid, char* out, size_t size) {
    if (out == nullptr || size == 0) {
        return 0;
    }
    char path[PATH_SIZE] = {};
    if (!get_process_path(path, sizeof path, pid)) {
        return 0;
    }
    const char* slash = strrchr(path, '/');
    // A path without a slash is taken whole as the name.
    const char* name = slash != nullptr ? slash + 1 : path;
    strncpy(out, name, size);
    // strncpy leaves out unterminated when the name fills size bytes, so the last byte is forced
    // to zero: size 4 and "server" give "ser" and a return of 3.
    out[size - 1] = '\0';
    return strlen(out);
}

size_t platform_get_process_name(pid_t pid, wchar_t* out, size_t size) {
    if (out == nullptr || size == 0) {
        return 0;
    }
    char name[PATH_SIZE] = {};
    if (platform_get_process_name_utf8(pid, name, sizeof name) == 0) {
        return 0;
    }
    iconv_t converter = iconv_open("UTF16LE", "UTF8");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return 0;
    }
    alignas(uint16_t) char utf16[UTF16_SIZE] = {};
    char* in = name;
    size_t in_left = strlen(name);
    char* to = utf16;
    size_t to_left = sizeof utf16;
    const size_t converted = iconv(converter, &in, &in_left, &to, &to_left);
    iconv_close(converter);
    // Fails on a conversion error, on input left over, or when two bytes or fewer of the zeroed
    // buffer remain, so at least one zero unit follows the converted text.
    if (converted == static_cast<size_t>(-1) || in_left != 0 || to_left <= 2) {
        return 0;
    }
    // UTF-16 units plus the terminator: 10 converted bytes give 5 units, so characters is 6, out
    // needs 6 slots and the function returns 5.
    const size_t characters = (sizeof utf16 - to_left) / 2 + 1;
    if (size < characters) {
        return 0;
    }
    convert_to_wchar(reinterpret_cast<const uint16_t*>(utf16), out, characters);
    return characters - 1;
}

void convert_to_wchar(const uint16_t* text, wchar_t* out, size_t count) {
    if (text == nullptr || out == nullptr || count == 0) {
        return;
    }
    size_t i = 0;
    // Each unit is widened on its own, stopping at a zero unit or after count - 1 units, and the
    // terminator goes at the stopping index.
    for (; i + 1 < count && text[i] != 0; ++i) {
        out[i] = static_cast<wchar_t>(text[i]);
    }
    out[i] = 0;
}

}  // namespace pris_platform
