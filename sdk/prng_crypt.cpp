// The archive's keystream: a 32-bit xorshift generator (shifts 13, 17, 5)
// yielding the low 8 bits of each state.
#include "diag_archive.h"

namespace {

constexpr uint32_t PRNG_ZERO_SEED_REPLACEMENT = 0x9E3779B9u;

}  // namespace

void prng_crypt_init(prng_crypt_t* prng, uint32_t seed) {
    prng->state = seed != 0 ? seed : PRNG_ZERO_SEED_REPLACEMENT;
}

uint8_t prng_crypt_next(prng_crypt_t* prng) {
    uint32_t x = prng->state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    prng->state = x;
    return static_cast<uint8_t>(x);
}

void prng_crypt_apply(prng_crypt_t* prng, uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) data[i] ^= prng_crypt_next(prng);
}
