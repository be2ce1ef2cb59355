// Signal copy table of the virtual station.
#include "obsgen/kxmvo_sigcopy.h"

#include <cstdlib>

#include "gnss_base/gnss_tables.h"

// The zeroed table is allocated before the old one is freed, so a failed allocation leaves the
// current table in place.
int KXMVONewSigCopy(KXMVO_Control* ctl) {
    if (!ctl) return KXMVO_NO_CONTROL;
    auto* t = static_cast<KXMVO_SigCopy*>(std::calloc(1, sizeof(KXMVO_SigCopy)));
    if (!t) return KXMVO_NO_MEMORY;
    KXMVOFreeSigCopy(ctl);
    ctl->sig_copy = t;
    return 0;
}

void KXMVOFreeSigCopy(KXMVO_Control* ctl) {
    if (!ctl) return;
    std::free(ctl->sig_copy);
    ctl->sig_copy = nullptr;
}

// Returns the other signals on the same frequency that the code or phase copy list names for this
// satellite; the source bit is masked out. Example: listed bits {1,3,5} and bit 3, where bit 1
// shares its frequency and bit 5 does not, give bit 1 only. Returns 0 when copying is off, an
// index is out of range or the bit maps to no signal.
uint32_t KXMVOSigCopyTargets(const KXMVO_Control* ctl, int gnss, int slot, int bit, int code) {
    if (!ctl || !ctl->sig_copy || !ctl->sig_copy_on || gnss < 0 || gnss >= KXMVO_SV_SYS || slot < 0 ||
        slot >= KXMVO_SV_SLOTS)
        return 0;
    int frq = 0, sig = 0;
    if (bit < 0 || bit >= KXMVO_SIG_BITS || !GnssSigOfBit(gnss, bit, &frq, &sig)) return 0;
    const uint32_t listed = (code ? ctl->sig_copy->code : ctl->sig_copy->phase)[gnss][slot] & ~(1u << bit);
    uint32_t out = 0;
    for (uint32_t m = listed; m; m &= m - 1) {
        const int b = __builtin_ctz(m);
        int f = 0, s = 0;
        if (GnssSigOfBit(gnss, b, &f, &s) && f == frq) out |= 1u << b;
    }
    return out;
}

// Adds the offset for this system and bit only when offsets of that kind are enabled. Otherwise,
// and on bad indices, the value comes back unchanged. Unlike the targets, this ignores
// sig_copy_on.
double KXMVOSigCopyValue(const KXMVO_Control* ctl, int gnss, int bit, int code, double value) {
    if (!ctl || !ctl->sig_copy || gnss < 0 || gnss >= KXMVO_SV_SYS || bit < 0 || bit >= KXMVO_SIG_BITS) return value;
    if (code ? !ctl->sig_copy_code_offsets : !ctl->sig_copy_phase_offsets) return value;
    return value + (code ? ctl->sig_copy->code_offset : ctl->sig_copy->phase_offset)[gnss][bit];
}
