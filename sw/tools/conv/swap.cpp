// SPDX-License-Identifier: MIT
//
// Reversing the bytes of every word of a buffer: a portable loop, and on
// x86 the SSSE3 shuffle where the processor has it, four times as fast.
// (AVX2 measured no faster: the loop is bound by memory.)
#include "swap.h"

#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) &&                              \
    (defined(__GNUC__) || defined(__clang__))
#define QUADFLIP_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace
{

// Any processor, either byte order: each word is loaded and stored in the
// host's order and reversed in between, so the file sees the same effect.
void swap_portable(unsigned char *p, std::size_t n)
{
    for (; n != 0; --n, p += 4) {
        word value;
        std::memcpy(&value, p, 4);
        word byte_swapped = swap_word(value);
        std::memcpy(p, &byte_swapped, 4);
    }
}

#ifdef QUADFLIP_X86

__attribute__((target("ssse3"))) void swap_ssse3(unsigned char *p,
                                                 std::size_t n)
{
    const __m128i order =
        _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    for (; n >= 4; n -= 4, p += 16) {
        auto *v = reinterpret_cast<__m128i *>(p);
        _mm_storeu_si128(v, _mm_shuffle_epi8(_mm_loadu_si128(v), order));
    }
    swap_portable(p, n);
}

// Whether the processor has SSSE3, as cpuid tells.
bool has_ssse3()
{
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_SSSE3) != 0;
}

#endif

} // namespace

const std::vector<swap_routine> &swap_routines()
{
    static const std::vector<swap_routine> usable = [] {
        std::vector<swap_routine> v{{"portable", swap_portable}};
#ifdef QUADFLIP_X86
        if (has_ssse3())
            v.push_back({"ssse3", swap_ssse3});
#endif
        return v;
    }();
    return usable;
}

void swap_words(unsigned char *p, std::size_t n)
{
    static const swapper best = swap_routines().back().run;
    best(p, n);
}
