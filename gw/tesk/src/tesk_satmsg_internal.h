// Pieces shared by the satellite message codecs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tesk/tesk_types.h"
#include "tesk_rw.h"

namespace tesk_detail {

// Frequency and signal index of a signal bit; false outside the tables.
bool sig_of_bit(int sys, int bit, int* frq, int* sig);
// Signal bits of a mask in wire-slot order (at most 32); their count.
int slot_signals(int sys, uint32_t mask, int8_t* bits);
// Signal-mask sets and 16-bit system masks (bit = system index in memory,
// wire order G R E J S C I on the wire).
void read_signal_masks(Rd& rd, uint32_t* masks);
void write_signal_masks(Wr& wr, const uint32_t* masks);
uint16_t read_system_mask(Rd& rd);
void write_system_mask(Wr& wr, const bool* announced);
int msg_sats(const TESK_SV_META* sv, int sys);
// Per-thread value array of at least n doubles, reused between messages.
double* scratch_values(size_t n);
// Values of an entry of signals per system for the satellites of masks.
size_t entry_value_count(const uint64_t* masks, const uint32_t* signals);
// Visits the (system, satellite, signal bit) places of an entry in wire
// order: systems G R E J S C I, satellites, signals in slot order.
template <class Fn>
void each_entry_place(const uint64_t* masks, const uint32_t* signals, Fn fn) {
    int8_t bits[32];
    for (int w = 0; w < GNSS_SYS_COUNT; ++w) {
        const int sys = TESK_WIRE_SYS[w];
        if (!signals[sys]) continue;
        const int ns = slot_signals(sys, signals[sys], bits);
        for (int k = 0; k < GNSS_SAT_COUNT[sys]; ++k) {
            if (!(masks[sys] >> k & 1)) continue;
            for (int j = 0; j < ns; ++j) fn(sys, k, bits[j]);
        }
    }
}
// Rice-coded array of n values into the writer's buffer; its Rice statistics
// into `stats` when given.
void put_rice_values(Wr& wr, const double* values, size_t n, const TESK_RICE_PARAMS* params, int exponent,
                     TESK_RICE_STATS* stats = nullptr);
// Satellite ionosphere part of the low-rate metadata of a slot (tag 1).
int read_lowrate_sv_iono(TESK_HANDLE* handle, int slot, Rd& rd);

}  // namespace tesk_detail
