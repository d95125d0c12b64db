// SPDX-License-Identifier: MIT
//
// Names for temporary files that no one can foresee, and the tries of
// one name after another until one is free.
#include "quadflip.h"

#include <chrono>
#include <random>

bool tempname_try(const std::function<bool(const std::string &)> &make)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // The system's source of randomness, and the clock where it has none.
    std::mt19937_64 bits(static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    try {
        std::random_device source;
        bits.seed((static_cast<std::uint64_t>(source()) << 32) ^ source());
    } catch (...) {
    }
    for (int tries = 0; tries < 100; ++tries) {
        std::string name = ".quadflip.";
        for (int i = 0; i < 12; ++i)
            name += digits[bits() % 36];
        if (make(name))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}
