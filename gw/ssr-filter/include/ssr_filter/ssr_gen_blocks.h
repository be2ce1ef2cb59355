// Block intake of the SSR generation store: fills an epoch slot from a
// sequence of byte blocks made outside the system (a header, one block per
// component in the store's own item layouts, an end block), as a plain way
// to load epochs without the TESK bridge.
//
// All multi-byte numbers are in the byte order of the host that reads them
// (the producer and the store share a host); there is no padding.
//
// Header: byte 0 = 0, byte 1 group index (0-based), 2-3 GPS week (uint16),
// 4-9 ignored, 10-17 seconds of week (double), 18 number n of component
// blocks (at most 14), 19.. the n component types in order.
// Component block: byte 0 its type, byte 1 ignored, then the body:
//   1, 2, 12  global ionosphere, global troposphere, regional troposphere:
//             a value list: 8-byte key, uint32 count c, 4 bytes, c doubles
//   3         orbit: seven uint64 satellite masks, then per listed satellite
//             (systems in order, slots ascending) 64 bytes: key, int32
//             issue of data, 4 bytes, six doubles
//   4         clock: masks, per satellite 40 bytes: key, int32 issue of
//             data, 4 bytes, three doubles
//   6         code bias: masks, per satellite a uint32 signal mask, per set
//             signal bit (ascending) 16 bytes: key, double bias
//   7         phase bias: as 6 with 32 bytes: key, 16 indicator bytes, bias
//   8         reference ambiguity: as 6 with 24 bytes: key, uint32 sequence,
//             then with layout version above 1 net_fixed, integrator_fixed,
//             net_tracked, spare; with 0 or 1 net_fixed, integrator_fixed and
//             2 ignored bytes; then the double value
//   9, 10     satellite global / regional satellite ionosphere: masks, per
//             satellite a value list
//   11        site-satellite ionosphere: masks, per satellite an int32 site
//             count s, then ceil(s / 64) groups of a uint64 site bitmap word
//             and per set bit 16 bytes: key, double value
//   13        site troposphere: int32 site count s, then ceil(s / 64) groups
//             of a bitmap word and per set bit a value list
//   other     accepted and ignored
// End block: 0xFF 0xFF.
//
// Every body is checked against its block's length in full before any of
// it enters the slot; a body that does not fit leaves its component as it
// was. A body with satellite masks replaces the component's satellites.
#pragma once

#include <cstdint>

#include "ssr_filter/ssr_gen.h"

constexpr int SSRGEN_MAX_BLOCKS = 14;

// Bits of the flags after an end block.
enum : uint32_t {
    SSRGEN_BLOCK_ONE_DUE = 1,  // exactly one group is due at the epoch
    SSRGEN_BLOCK_ALL_DUE = 2,  // every due group has its slot
};

// Sequence in progress; made by the first call, kept by the caller across
// calls and freed with GnssrSSRGenFreeBlockState. Its buffers serve later
// sequences.
struct GnssrSSRGenBlockState {
    uint16_t week;
    double seconds;
    uint8_t group;
    uint8_t position;  // 1-based position of the next expected block; 0 = no sequence
    uint8_t count;
    uint8_t types[SSRGEN_MAX_BLOCKS];
    uint8_t** blocks;  // DynArr of `count` byte buffers (each a DynArr of bytes)
};

// Takes one block. Returns 1 after a header, 2 after a component block, and
// after the end block 0 or the first refusal of a body (27005 a body of 2
// bytes or less, 27013 a body that does not fit its block, 27003 no slot);
// 27001 (memory) ends the reading at once. Refusals of the block itself:
// 27010 fewer than 2 bytes or a header shorter than 19 + n, 27011 no
// sequence in progress and byte 0 not 0, 27012 a block out of order (the
// sequence is dropped and must start again with a header), 27013 header
// seconds not finite or outside the week, 27014 more than 14 components,
// 27025 a group index the control does not have. flags (may be null) get
// SSRGEN_BLOCK_* after an end block, 0 otherwise.
int GnssrSSRGenAddBlock(GnssrSSRGenControl* c, GnssrSSRGenBlockState** state, uint32_t length, const uint8_t* block,
                        uint32_t* flags);
void GnssrSSRGenFreeBlockState(GnssrSSRGenBlockState** state);
