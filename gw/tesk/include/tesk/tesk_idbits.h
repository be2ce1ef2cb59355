// TESK_BITS: the id bit set of the codec (grid, region and group ids).
#pragma once

#include <cstdint>

struct TESK_BITS {
    uint16_t nbits;   // ids 0 .. nbits - 1
    uint16_t nwords;  // ceil(nbits / 64)
    uint64_t* words;  // bit i = bit (i mod 64) of words[i / 64]
    uint16_t* list;   // built on request: [0] = count, then the ids ascending
    uint8_t list_base;
    uint8_t changed;
};

int tesk_bits_malloc(TESK_BITS** bits, int n);
int tesk_bits_free(TESK_BITS** bits);
int tesk_bits_resize(TESK_BITS* bits, int n);
int tesk_bits_set(TESK_BITS* bits, int i);
int tesk_bits_clear(TESK_BITS* bits, int i);
bool tesk_bits_test(const TESK_BITS* bits, int i);
int tesk_bits_zero(TESK_BITS* bits);
// The lists stay valid until the next list request, resize or free.
const uint16_t* tesk_bits_get_list0(TESK_BITS* bits);
const uint16_t* tesk_bits_get_list1(TESK_BITS* bits);
int tesk_bits_add_id(TESK_BITS* bits, int id, int grow);
