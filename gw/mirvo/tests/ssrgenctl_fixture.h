// Test support for the SSR generator control: a TESK handle with metadata and
// message handles the group-type slots read, codec routines that record
// their calls and mark the epoch slot's components present, and a decoded
// record with a time.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mirvo/mirvo_ssrgenctl.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_idbits.h"
#include "tesk/tesk_timing.h"

namespace ssrgentest {

// A decoder handle that owns its metadata and message handles.
class Handle {
public:
    // Allocates the handle first and then its metadata, because tesk_handle_malloc_meta works on
    // the handle that the first call fills in.
    Handle() {
        tesk_handle_malloc_handle(&h);
        tesk_handle_malloc_meta(h);
    }
    ~Handle() { tesk_handle_free_handle(&h); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Message n with one timing (4, 6, 7, 8).
    TESK_MSG_HANDLE* Single(int n, int interval, int offset) {
        // Creates message n on first use or reuses it, so a later call for the same n overwrites
        // the earlier interval and offset.
        TESK_MSG_HANDLE* mh = Msg(n);
        mh->interval = interval;
        mh->offset = offset;
        return mh;
    }
    struct Entry {
        uint32_t bits;
        int interval;
        int offset;
    };
    // Message n with a list of timing entries (1, 2, 3, 5).
    TESK_MSG_HANDLE* List(int n, const std::vector<Entry>& entries) {
        TESK_MSG_HANDLE* mh = Msg(n);
        // Any earlier list on this message is released, so calling List twice for the same n
        // replaces the entries instead of adding to them.
        std::free(mh->entries);
        // Allocates one entry more than given, which leaves a zeroed entry after the last counted
        // one.
        mh->entries = static_cast<TESK_SV_MSG_HANDLE*>(std::calloc(entries.size() + 1, sizeof(TESK_SV_MSG_HANDLE)));
        // The count is stored as uint8_t, so 256 entries would be recorded as 0.
        mh->NoOfSvMsgHdl = static_cast<uint8_t>(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            mh->entries[i].group_mask = entries[i].bits;
            mh->entries[i].interval = entries[i].interval;
            mh->entries[i].offset = entries[i].offset;
        }
        return mh;
    }
    TESK_META_LOWRATE* Lowrate(int slot) {
        // Allocates the low-rate slot in the handle's metadata and returns the pointer from the
        // metadata's slot table.
        tesk_meta_malloc_lowrate(h->meta, slot);
        return h->meta->lowrate.slots[slot];
    }
    // A current gridded-iono record with one timing entry listing the ids.
    void IonoGridTiming(uint32_t interval, uint32_t offset, const std::vector<int>& ids) {
        // Slot 0 is created and made current only when no record is current yet, so repeated calls
        // add timing sets to the same record.
        if (!h->meta->ionogrid.current) {
            tesk_meta_malloc_ionogrid(h->meta, 0);
            h->meta->ionogrid.current = h->meta->ionogrid.slots[0];
        }
        AddSet(&h->meta->ionogrid.current->timing, interval, offset, ids, true);
    }
    void RegSvIonoTiming(uint32_t interval, uint32_t offset, const std::vector<int>& ids) {
        if (!h->meta->regsviono.current) {
            tesk_meta_malloc_regsviono(h->meta, 0);
            h->meta->regsviono.current = h->meta->regsviono.slots[0];
        }
        AddSet(&h->meta->regsviono.current->timing, interval, offset, ids, false);
    }

    TESK_HANDLE* h = nullptr;

private:
    TESK_MSG_HANDLE* Msg(int n) {
        // Message numbers are 1-based: n = 1 uses msg_handles[0]. Binding a reference stores the
        // new allocation in the handle's own table.
        TESK_MSG_HANDLE*& mh = h->msg_handles[n - 1];
        // calloc zeroes the new message, so its entries start null and the free in List is a no-op
        // on first use.
        if (!mh) mh = static_cast<TESK_MSG_HANDLE*>(std::calloc(1, sizeof(TESK_MSG_HANDLE)));
        return mh;
    }
    static void AddSet(TESK_TIMING_LIST** list, uint32_t interval, uint32_t offset, const std::vector<int>& ids,
                       bool grids) {
        TESK_BITS* bits = nullptr;
        // The bit set holds 1024 bits, and ids are 1-based: id 5 sets bit 4.
        tesk_bits_malloc(&bits, 1024);
        for (int id : ids) tesk_bits_set(bits, id - 1);
        TESK_TIMING_SET key{};
        key.interval = interval;
        key.offset = offset;
        key.id_lists = grids ? TESK_IDL_GRIDS : TESK_IDL_REGIONS;
        (grids ? key.grids : key.regions) = bits;
        tesk_AddTimingParametersX(list, &key, nullptr);
        // Each call builds and frees its own bit set after the timing parameters have been added.
        tesk_bits_free(&bits);
    }
};

// Codec routines that record their calls, answer a set code and mark the
// component they stand for present in the slot.
struct BridgeLog {
    // Routine names in the order they were called.
    std::vector<std::string> calls;
    // A copy of every non-null key passed in, in call order.
    std::vector<GnssrSSRGenKey> keys;
    // Zero by default, so every routine answers 0 unless a test sets its entry.
    int answer[16] = {};  // by routine index below
    // The last exclusion pointer passed to hrClocks. It is the only routine that stores it.
    const uint64_t* excl = nullptr;
};
inline BridgeLog g_log;

// Indexes answer. The 12 routines fit in its 16 slots.
enum Routine { kHr, kClk, kOrb, kCb, kPb, kGrdIono, kGrdTropo, kGloIono, kRegSvIono, kRegTropo, kGridMeta, kMeta };

// Sets the flag only when both an epoch and a flag are given, so the metadata routines, which pass
// nulls, mark nothing.
inline int record(int r, const char* name, GnssrSSRGenEpoch* e, const GnssrSSRGenKey* key, uint8_t* flag) {
    g_log.calls.push_back(name);
    if (key) g_log.keys.push_back(*key);
    if (e && flag) *flag = 1;
    return g_log.answer[r];
}

inline mirvo::TeskStateBridges FakeBridges() {
    mirvo::TeskStateBridges b;
    b.hrClocks = [](const TLW_TESK_USE_STATES*, GnssrSSRGenEpoch* e, GnssrSSRGenControl*, const GnssrSSRGenKey* k,
                    const uint64_t* x) {
        g_log.excl = x;
        return record(kHr, "hr", e, k, e ? &e->hr_clock_present : nullptr);
    };
    b.clocks = [](const TLW_TESK_USE_STATES*, GnssrSSRGenEpoch* e, GnssrSSRGenControl*, const GnssrSSRGenKey* k,
                  const uint64_t*) { return record(kClk, "clk", e, k, e ? &e->clock_present : nullptr); };
    b.orbits = [](const TLW_TESK_USE_STATES*, GnssrSSRGenEpoch* e, GnssrSSRGenControl*, const GnssrSSRGenKey* k,
                  const uint64_t*) { return record(kOrb, "orb", e, k, e ? &e->orbit_present : nullptr); };
    b.cbs = [](const TLW_TESK_USE_STATES*, GnssrSSRGenEpoch* e, GnssrSSRGenControl*, const GnssrSSRGenKey* k,
               const uint64_t*) { return record(kCb, "cb", e, k, e ? &e->code_bias_present : nullptr); };
    b.pbs = [](const TLW_TESK_USE_STATES*, GnssrSSRGenEpoch* e, GnssrSSRGenControl*, const GnssrSSRGenKey* k,
               Eph_Gnss_Ctls*, TLW_TESK_PB_SAT****, int, const uint64_t*) {
        // Phase biases also mark ra_present, so one pb call sets two components.
        const int rc = record(kPb, "pb", e, k, e ? &e->phase_bias_present : nullptr);
        if (e) e->ra_present = 1;
        return rc;
    };
    b.grdSvIono = [](const TLW_TESK_USE_STATES*, GnssrSSRGenEpoch* e, GnssrSSRGenControl*, const GnssrSSRGenKey* k,
                     const uint64_t*) {
        return record(kGrdIono, "grdiono", e, k, e ? &e->site_sv_iono_present : nullptr);
    };
    b.grdTropo = [](const TLW_TESK_USE_STATES*, TESK_HANDLE*, GnssrSSRGenEpoch* e, GnssrSSRGenControl*,
                    const GnssrSSRGenKey* k) {
        return record(kGrdTropo, "grdtropo", e, k, e ? &e->site_tropo_present : nullptr);
    };
    b.gloIono = [](const TLW_TESK_USE_STATES*, GnssrSSRGenEpoch* e, GnssrSSRGenControl*, const GnssrSSRGenKey* k) {
        return record(kGloIono, "gloiono", e, k, e ? &e->global_iono_present : nullptr);
    };
    b.regSvIono = [](const TLW_TESK_USE_STATES*, GnssrSSRGenEpoch* e, GnssrSSRGenControl*, const GnssrSSRGenKey* k,
                     TESK_HANDLE*, const uint64_t*) {
        return record(kRegSvIono, "regsviono", e, k, e ? &e->sv_regional_iono_present : nullptr);
    };
    b.regTropo = [](const TLW_TESK_USE_STATES*, GnssrSSRGenEpoch* e, GnssrSSRGenControl*, const GnssrSSRGenKey* k,
                    TESK_HANDLE*) {
        return record(kRegTropo, "regtropo", e, k, e ? &e->regional_tropo_present : nullptr);
    };
    b.gridMeta = [](TESK_HANDLE*, GnssrSSRGenControl*) {
        return record(kGridMeta, "gridmeta", nullptr, nullptr, nullptr);
    };
    // One lambda serves four metadata bridges. All of them log "meta" and share the kMeta answer.
    auto meta = [](TESK_HANDLE*, GnssrSSRGenControl*) { return record(kMeta, "meta", nullptr, nullptr, nullptr); };
    b.gloIonoMeta = meta;
    b.siteTropoMeta = meta;
    b.regSvIonoMeta = meta;
    b.regTropoMeta = meta;
    // Always reports PCV mode 2 and answers with kMeta's value, while logging under its own name
    // "atx".
    b.atxPcvMode = [](TESK_HANDLE*, int* mode, uint32_t*) {
        *mode = 2;
        return record(kMeta, "atx", nullptr, nullptr, nullptr);
    };
    return b;
}

// Replaces the whole log, which also clears the answers and the stored exclusion pointer.
inline void ResetLog() { g_log = BridgeLog{}; }

// A decoded record with a time and the low-rate and high-rate sections
// marked present.
inline TLW_TESK_USE_STATES States(int week, double sec) {
    // Zero-initialises the record, so every section not set below reads as absent. The week is
    // narrowed to uint16_t.
    TLW_TESK_USE_STATES st{};
    st.time.week = static_cast<uint16_t>(week);
    st.time.sec = sec;
    st.clock.present = 1;
    st.highrate.present = 1;
    return st;
}

}  // namespace ssrgentest
