// Regional troposphere ZM007: component records of the regional part of the
// troposphere metadata, the message reader and the message writer.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tesk/tesk_atmo.h"
#include "tesk/tesk_fields.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_poly.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_stats.h"
#include "tesk/tesk_timing.h"
#include "tesk_atmo_internal.h"
#include "tesk_satmsg_internal.h"

using namespace tesk_detail;

namespace {

// Coded as number minus one, so message 7 is stored as 6; the reader and the writer share this
// constant.
constexpr uint32_t kZM007 = 6;  // coded message number (number - 1)
// reg_bits is a uint16_t with one bit per component, so component indexes run from 0 to 15.
constexpr int kComps = 16;
constexpr int kWork = 32;  // coefficients a component can hold

// Gives nullptr unless the slot is in range, the slot array exists and the slot's bit is set in
// the mask, so callers need only one null check.
TESK_META_TROPO* slot_record(const TESK_META* meta, int slot) {
    if (!meta || slot < 0 || slot >= TESK_IOD_SLOTS || !meta->tropo.slots) return nullptr;
    if (!(meta->tropo.mask >> slot & 1)) return nullptr;
    return meta->tropo.slots[slot];
}

// Returns the current record only while the metadata reports regional troposphere for that
// record's own iod.
TESK_META_TROPO* current_record(const TESK_HANDLE* handle) {
    const TESK_META* m = handle ? handle->meta : nullptr;
    if (!m || !m->tropo.current || !tesk_meta_have_regionaltropo(m, m->tropo.current->iod)) return nullptr;
    return m->tropo.current;
}

// Index of the lowest set bit, e.g. mask 0b0100 gives 2; an empty mask gives -1, because ctz of 0
// is undefined.
int first_component(uint16_t mask) { return mask ? __builtin_ctz(mask) : -1; }

// Every coefficient bit of a component's blocks must fit its list.
bool blocks_within(const TESK_REG_TROPO_COMP* c) {
    // The count is clamped to kWork, and a count of 0 means kWork; with ncoeff 10, any block bit
    // at 10 or higher rejects the component.
    const int limit = c->ncoeff > 0 && c->ncoeff < kWork ? c->ncoeff : kWork;
    for (int i = 0; c->groups && i < c->groups->count; ++i)
        if (c->groups->entries[i].mask >> limit) return false;
    return true;
}

// Length of a component's stored list: its coefficient count, else the
// highest coefficient bit of its blocks + 1.
int list_length(const TESK_REG_TROPO_COMP* c) {
    // With ncoeff 0 and block masks 0b101 and 0b1000, all is 0b1101, clzll gives 60, and the
    // length is 4.
    if (c->ncoeff > 0) return c->ncoeff < kWork ? c->ncoeff : kWork;
    uint64_t all = 0;
    for (int i = 0; c->groups && i < c->groups->count; ++i) all |= c->groups->entries[i].mask;
    return all ? 64 - __builtin_clzll(all) : 0;
}

// The component's blocks; the list keeps every coefficient at its place and
// has the component's full count, unsent coefficients 0.0.
void read_component(Rd& rd, TLW_TESK_USE_STATES* st, const TESK_REG_TROPO_COMP* c, int comp) {
    // A reader that has already failed is left as is, so callers can chain components without
    // checking in between.
    if (!rd.ok()) return;
    // Blocks are checked before any decoding, so a block's popcount never exceeds kWork and fits
    // vals.
    if (!c || !blocks_within(c)) return rd.fail(TESK_ERR_META_REG_TROPO);
    // Zeroed so that coefficient places no block sends come out as 0.0 in the stored list.
    double work[kWork] = {};
    double vals[kWork];
    int stored = 0;
    for (int i = 0; c->groups && i < c->groups->count && rd.ok(); ++i) {
        const uint64_t mask = c->groups->entries[i].mask;
        const int m = __builtin_popcountll(mask);
        if (m == 0) continue;
        rd.rice(vals, m, &c->groups->entries[i].params);
        if (!rd.ok()) return;
        int vi = 0;
        // Decoded values map onto set bits in rising order: mask 0b1010 puts vals[0] into work[1]
        // and vals[1] into work[3].
        for (int bit = 0; bit < kWork; ++bit) {
            if (!(mask >> bit & 1)) continue;
            const double v = vals[vi++];
            // A NODATA value keeps its 0.0 and is not counted as stored.
            if (v == TESK_NODATA) continue;
            work[bit] = v;
            ++stored;
        }
    }
    // The list is stored only when at least one real value arrived; an all-NODATA component leaves
    // the states unchanged.
    if (stored > 0) rd.fail(tesk_states_set_reg_tropo(st, comp, list_length(c), work));
}

// Components go in rising index order, the same order write_components uses, so both sides agree
// on the bit layout; a set bit with no record fails the read.
void read_components(Rd& rd, TLW_TESK_USE_STATES* st, const TESK_META_TROPO* rec) {
    for (int c = 0; c < kComps && rd.ok(); ++c) {
        if (!(rec->reg_bits >> c & 1)) continue;
        if (!rec->reg[c]) return rd.fail(TESK_ERR_META_REG_TROPO);
        read_component(rd, st, rec->reg[c], c);
    }
}

// Each pass reads a region id, a region iod for tag 5, every component and, for tags 4 and 5,
// three optional residual stats, then a one-bit flag that says whether another region follows.
void read_regions(Rd& rd, TLW_TESK_USE_STATES* st, const TESK_META_TROPO* rec, int tag, int* region_id) {
    const int first = first_component(rec->reg_bits);
    const TESK_REG_TROPO_COMP* fc = first >= 0 ? rec->reg[first] : nullptr;
    for (;;) {
        // The id is sent minus one, matching the writer's id - 1 with the same escape width.
        const int32_t id = static_cast<int32_t>(rd.esc_max(INT32_MAX - 1, 8) + 1);
        // The tag-5 region iod is consumed here but not kept.
        if (tag == 5) rd.esc(3);
        // With several regions, region_id ends up holding the id of the last one read.
        if (rd.ok() && region_id) *region_id = id;
        read_components(rd, st, rec);
        if (!rd.ok()) return;
        if (tag == 4 || tag == 5) {
            // The residual store is allocated on first use, and a nonzero result from the
            // allocator is reported as out of memory.
            if (!st->residuals && tesk_states_malloc_regional_residuals(&st->residuals))
                return rd.fail(TESK_ERR_NO_MEMORY);
            if (st->residuals->region_id && st->residuals->region_id != id)
                std::fprintf(stderr, "ERROR: BUG, TODO: tropo residuals for multiple regions!\n");
            // The store holds a single region id, so each region read overwrites it.
            st->residuals->region_id = id;
            // Each of the three stats sits behind its own presence bit; an absent stat leaves its
            // earlier state untouched.
            for (int k = 0; k < 3 && rd.ok(); ++k) {
                if (!rd.u(1)) continue;
                double mean = 0, spread = 0;
                via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_small_signed(&mean, b); });
                via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_log_scale(&spread, b); });
                if (!rd.ok()) return;
                // The scale comes from the first component: mean 0.5, spread 2 and s 0.01 store a
                // mean of 0.005 and a variance of (2·0.01)² = 0.0004.
                const double s = fc ? fc->res_scale[k] : 0.0;
                rd.fail(tesk_states_set_residual_stats(st, k, &st->time, mean * s, (spread * s) * (spread * s)));
            }
        }
        // The writer always sends 0 here, so messages it produces carry one region.
        const uint32_t more = rd.u(1);
        if (!rd.ok() || !more) return;
    }
}

}  // namespace

// ------------------------------------------------------------ records

uint16_t tesk_reg_tropo_comp_mask(const TESK_META* meta, int slot) {
    // A missing or hidden slot gives the empty mask 0.
    const TESK_META_TROPO* r = slot_record(meta, slot);
    return r ? r->reg_bits : 0;
}

TESK_REG_TROPO_COMP* tesk_reg_tropo_component(TESK_HANDLE* handle, int slot, int comp) {
    const TESK_META_TROPO* r = slot_record(handle ? handle->meta : nullptr, slot);
    // Null unless the component's bit is set in the slot's mask.
    if (!r || comp < 0 || comp >= kComps || !(r->reg_bits >> comp & 1)) return nullptr;
    return r->reg[comp];
}

int tesk_meta_free_reg_tropo_component(TESK_META* meta, int slot, int comp) {
    TESK_META_TROPO* r = slot_record(meta, slot);
    if (!r || comp < 0 || comp >= kComps) return TESK_ERR_META_TROPO;
    // Taken by reference so that nulling it also clears the record's pointer.
    TESK_REG_TROPO_COMP*& c = r->reg[comp];
    int rc = 0;
    if (c) {
        tesk_group_list_free(&c->groups);
        rc = tesk_model_record_free(&c->model);
        std::free(c);
        c = nullptr;
    }
    // The bit is cleared even when no component was allocated; rc is the model free's result, or
    // 0.
    r->reg_bits = static_cast<uint16_t>(r->reg_bits & ~(1u << comp));
    return rc;
}

int tesk_meta_new_reg_tropo_component(TESK_META* meta, int slot, int comp) {
    if (!meta) return TESK_ERR_META;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    if (comp < 0 || comp >= kComps) return TESK_ERR_META_TROPO;
    // The slot's record is allocated on demand, then looked up again because it is reachable only
    // through slot_record.
    if (!slot_record(meta, slot)) {
        const int rc = tesk_meta_malloc_tropo(meta, slot);
        if (rc) return rc;
    }
    TESK_META_TROPO* r = slot_record(meta, slot);
    if (!r) return TESK_ERR_NO_MEMORY;
    // Any old component is freed first, so calling this twice gives a fresh record and leaks
    // nothing.
    tesk_meta_free_reg_tropo_component(meta, slot, comp);
    // calloc zeroes the record, so it starts with ncoeff 0 and no groups.
    r->reg[comp] = static_cast<TESK_REG_TROPO_COMP*>(std::calloc(1, sizeof(TESK_REG_TROPO_COMP)));
    if (!r->reg[comp]) return TESK_ERR_NO_MEMORY;
    r->reg_bits = static_cast<uint16_t>(r->reg_bits | 1u << comp);
    return 0;
}

// ------------------------------------------------------------ reader

int tesk_dataz2reg_tropo_header(TESK_HANDLE* handle, BITBUF* buf, int* tag, int* region_id, int* region_iod,
                                TESK_TIME* t) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    const TESK_META_TROPO* rec = current_record(handle);
    if (!rec) return TESK_ERR_META_TROPO;
    // The reader works on its own copy; buf is advanced by store only after every read succeeds.
    Rd rd = Rd::of(buf);
    const uint32_t number = rd.esc(2, 1, 5);
    // A wrong number gives TESK_ERR_GENERIC here, whereas the full reader reports
    // TESK_ERR_META_REG_TROPO for the same case.
    if (rd.ok() && number != kZM007) return TESK_ERR_GENERIC;
    const TESK_TIME time = read_time2(rd);
    if (rec->reg_tag > 5) return TESK_ERR_META_TROPO;
    // Tags up to 2 carry no region fields, so id 1 and iod 0 are returned.
    int id = 1, iod = 0;
    if (rec->reg_tag > 2) id = static_cast<int>(rd.esc_max(INT32_MAX - 1, 8) + 1);
    if (rec->reg_tag == 5) iod = static_cast<int>(rd.esc_max(INT32_MAX, 3));
    if (!rd.ok()) return rd.err;
    rd.r.store(buf);
    if (tag) *tag = rec->reg_tag;
    if (region_id) *region_id = id;
    if (region_iod) *region_iod = iod;
    if (t) *t = time;
    return 0;
}

// Decodes one component and returns the bit count from rd.bits().
int tesk_dataz2reg_tropo_component(TLW_TESK_USE_STATES* states, const TESK_REG_TROPO_COMP* c, int comp, BITBUF* buf) {
    if (!states || comp < 0 || comp >= kComps) return TESK_ERR_STATES;
    Rd rd = Rd::of(buf);
    read_component(rd, states, c, comp);
    if (!rd.ok()) return rd.err;
    rd.r.store(buf);
    return rd.bits();
}

int tesk_dataz2reg_tropo_regions(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, int slot, int tag, int* region_id,
                                 BITBUF* buf) {
    if (!states) return TESK_ERR_STATES;
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    // Reads against the given slot's record instead of the current one.
    const TESK_META_TROPO* rec = slot_record(handle->meta, slot);
    if (!rec) return TESK_ERR_META_TROPO;
    Rd rd = Rd::of(buf);
    read_regions(rd, states, rec, tag, region_id);
    if (!rd.ok()) return rd.err;
    rd.r.store(buf);
    return rd.bits();
}

int tesk_dataz2regionaltropo(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, BITBUF* buf) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    const TESK_META_TROPO* rec = current_record(handle);
    if (!rec) return TESK_ERR_META_TROPO;
    if (!states) return TESK_ERR_STATES;
    Rd rd = Rd::of(buf);
    const uint32_t number = rd.esc(2, 1, 5);
    if (rd.ok() && number != kZM007) return TESK_ERR_META_REG_TROPO;
    // The time is set before the body, so the residual stats read below are stamped with this
    // message's time.
    states->time = read_time2(rd);
    const int tag = rec->reg_tag;
    // Tags 0 and 1, and tag 5 with skip[0] set, read only the number and the time.
    if (tag == 2)
        read_components(rd, states, rec);
    else if (tag == 3 || tag == 4 || (tag == 5 && !rec->skip[0]))
        read_regions(rd, states, rec, tag, nullptr);
    if (!rd.ok()) return rd.err;
    rd.r.store(buf);
    return rd.bits();
}

// ------------------------------------------------------------ writer

namespace {

// Mirrors read_component: each set bit takes list->values at that bit, or NODATA when there is no
// list or the bit is past its count.
void write_component(Wr& wr, const TESK_COUNTED_LIST* list, const TESK_REG_TROPO_COMP* c, int exponent) {
    if (!wr.ok()) return;
    if (!c || !blocks_within(c)) return wr.fail(TESK_ERR_META_REG_TROPO);
    double vals[kWork];
    for (int i = 0; c->groups && i < c->groups->count && wr.ok(); ++i) {
        const uint64_t mask = c->groups->entries[i].mask;
        size_t n = 0;
        for (int bit = 0; bit < kWork; ++bit)
            if (mask >> bit & 1) vals[n++] = list && bit < list->count ? list->values[bit] : TESK_NODATA;
        if (n) put_rice_values(wr, vals, n, &c->groups->entries[i].params, exponent);
    }
}

void write_components(Wr& wr, const TLW_TESK_USE_STATES* st, const TESK_META_TROPO* rec, int exponent) {
    for (int c = 0; c < kComps && wr.ok(); ++c) {
        if (!(rec->reg_bits >> c & 1)) continue;
        // The states list is used only when its bit is set; otherwise every value of the component
        // is written as NODATA.
        const TESK_COUNTED_LIST* l = st->reg_tropo_bits >> c & 1 ? st->reg_tropo[c] : nullptr;
        write_component(wr, l, rec->reg[c], exponent);
    }
}

}  // namespace

int tesk_reg_tropo_component2dataz(const TESK_COUNTED_LIST* list, const TESK_REG_TROPO_COMP* c, BITBUF* buf,
                                   int exponent) {
    Wr wr(buf);
    write_component(wr, list, c, exponent);
    return wr.finish();
}

namespace {

int regionaltropo_put(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, BITBUF* buf, int exponent) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    const TESK_META_TROPO* rec = current_record(handle);
    if (!rec) return TESK_ERR_META_TROPO;
    // Returns 0 bits, writing nothing, when there is no regional troposphere data to send.
    if (!states || !states->reg_tropo_present || !states->reg_tropo_bits) return 0;
    const int tag = rec->reg_tag;
    if (tag < 2 || tag > 5) return TESK_ERR_META_TROPO;
    if (tag > 2 && !rec->reg_bits) return TESK_ERR_META_TROPO;
    Wr wr(buf);
    wr.esc(kZM007, 2, 1, 5);
    if (wr.ok()) wr.fail(tesk_put_time_tag_buf(2, &states->time, buf));
    if (tag == 2) {
        write_components(wr, states, rec, exponent);
        return wr.finish();
    }
    // The region of the definition, else that of the metadata.
    const TESK_REGION_DEF* def = handle->meta->region;
    // The definition's region id wins; otherwise a positive metadata id is used, else 1.
    const int id = def && def->tropo ? def->tropo->region_id : (rec->region_id > 0 ? rec->region_id : 1);
    // Written minus one so that the reader's +1 restores it; a non-positive id is written as 0.
    wr.esc(id > 0 ? id - 1 : 0, 8);
    if (tag == 5) wr.esc(def && def->tropo ? def->tropo->region_iod : 0, 3);
    write_components(wr, states, rec, exponent);
    if (tag == 4 || tag == 5) {
        const int first = first_component(rec->reg_bits);
        const TESK_REG_TROPO_COMP* fc = rec->reg[first];
        const TESK_REGIONAL_RESIDUALS* res = states->residuals;
        for (int k = 0; k < 3 && wr.ok(); ++k) {
            const double s = fc ? fc->res_scale[k] : 0.0;
            const TESK_RESIDUAL_STATS* r = res && res->stats_mask >> k & 1 ? res->stats[k] : nullptr;
            // The presence bit is 1 only when a stat exists and the scale is positive; dividing by
            // s undoes the reader's scaling, e.g. variance 0.0004 with s 0.01 gives sqrt 0.02 /
            // 0.01 = 2.
            wr.u(1, r && s > 0 ? 1 : 0);
            if (!r || s <= 0) continue;
            if (wr.ok()) wr.fail(tesk_field_put_small_signed(r->mean / s, buf));
            if (wr.ok()) wr.fail(tesk_field_put_log_scale(r->variance > 0 ? std::sqrt(r->variance) / s : 0.0, buf));
        }
    }
    // Continuation bit 0: exactly one region is written.
    wr.u(1, 0);
    return wr.finish();
}

}  // namespace

int tesk_regionaltropo2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, BITBUF* buf, int exponent,
                             TESK_MSG_LOG* log) {
    const int bits = regionaltropo_put(states, handle, buf, exponent);
    // Errors and empty writes return before any stats or log update.
    if (bits <= 0) return bits;
    const TESK_META_TROPO* rec = current_record(handle);
    if (handle->stats && handle->stats->comp_a) {
        int n = 0;
        // n totals the coefficient counts of components set in both the metadata mask and the
        // states mask.
        for (int c = 0; c < kComps; ++c)
            if ((rec->reg_bits & states->reg_tropo_bits) >> c & 1 && states->reg_tropo[c])
                n += states->reg_tropo[c]->count;
        tesk_stats_set_size(&handle->stats->comp_a->size, bits, static_cast<uint16_t>(n));
    }
    if (!log) return bits;
    tesk_msg_log_note(log, rec->reg_tag, states->time.week, states->time.sec, bits);
    // The region is logged only for tags above 2, chosen by the same rule as the written id.
    if (rec->reg_tag > 2) {
        const TESK_REGION_DEF* def = handle->meta->region;
        tesk_msg_log_set_region(log,
                                def && def->tropo ? def->tropo->region_id : (rec->region_id > 0 ? rec->region_id : 1),
                                def && def->tropo ? def->tropo->region_iod : 0);
    }
    return bits;
}
