// Whether a text has a shape, character by character: 'x' stands for a
// lower-case hexadecimal digit, 'y' for one of "89ab" (a random identifier's
// variant), any other character for itself. Generated identifiers are
// checked with it.
#pragma once

#include <string_view>

inline bool has_shape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        const bool matches = shape[i] == 'x'   ? hex
                             : shape[i] == 'y' ? c == '8' || c == '9' || c == 'a' || c == 'b'
                                               : c == shape[i];
        if (!matches) return false;
    }
    return true;
}

// A random (version 4) identifier and any identifier, as text.
constexpr std::string_view RANDOM_UUID_SHAPE = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
constexpr std::string_view UUID_SHAPE = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
