/*
 * Builds a bare SSR generation control with a values-only filter and a track-fix set, the way a
 * correction input would, so tests can fill it and hand it to the core. The ionosphere model goes
 * in first, then groups are declared, which re-runs the filter's model setup. Slot and Complete
 * then fill and check epochs, and Snapshot copies the store into the next use state of a core
 * control's ring. The control only links to the filter and track-fix set; this object frees each
 * of them itself.
 */
#include "obsgen_testing/ssr_gen_store.h"

#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_usestate.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"
#include "ssr_filter/kx_states.h"

namespace obsgen_testing {

SsrGenStore::SsrGenStore(Eph_Gnss_Ctls* eph) {
    // As the correction input makes them: no locks of their own (the input's
    // mutex serialises), a store of values only (with a covariance the
    // states conversion would start every set at zero), a model-parameter
    // holder, one track-fix site.
    if (GnssrSSRGenNewControl(&c_) != 0 || !c_) return;
    if (KXFilterNewFilterX(&f_, nullptr, nullptr, 1) != 0) return;
    KXStatesSetValuesOnly(f_->states);
    // After an early return ok_ stays false, and the destructor still releases whatever was
    // already created.
    if (KXFilterNewModelParametersX(&f_->model_params, 1) != 0 || KXTrackFixNewSetX(&tf_, 1, 1) != 0) return;
    tf_->flags |= 1;
    c_->filter = f_;
    c_->trackfix = tf_;
    // The ephemeris collection may be null and is stored as an integer context; the destructor
    // does not free it.
    c_->eph_context = reinterpret_cast<uint64_t>(eph);
    ok_ = true;
}

SsrGenStore::~SsrGenStore() {
    if (c_) {
        // The control's links are cleared first, and the filter and track-fix set are freed
        // separately below.
        c_->filter = nullptr;
        c_->trackfix = nullptr;
    }
    GnssrSSRGenFreeControl(&c_);
    KXFilterFreeFilter(&f_);
    KXTrackFixFreeSet(&tf_);
}

int SsrGenStore::SetSatIonoModel(int degree, int update_interval, double height_km) {
    if (!ok_) return SSRGEN_NULL_CONTROL;
    KXMDL_Model* m = nullptr;
    int rc = KXMDL_NewGlobalSVIono(&m, 1);
    if (rc == 0)
        rc = KXMDL_SetupGlobalSVIono(KXMDL_GlobalSVIonoOf(m), degree, update_interval, nullptr, nullptr, height_km);
    // This is the number of terms of a two-variable polynomial up to the degree: degree 3 gives
    // 4·5/2 = 10.
    const int32_t coefs = (degree + 1) * (degree + 2) / 2;
    if (rc == 0) rc = KXFilterSetSatGlobalIonoModelParameters(&f_->model_params, 1, 0, 1, &coefs, 0, nullptr, nullptr);
    // On any failure the model object is released. On success it is attached to the filter's
    // satellite ionosphere parameters instead and is not released here.
    if (rc != 0) {
        KXMDL_Release(&m);
        return rc;
    }
    KXFilterAttachModelObject(f_->model_params->sat[KXF_SATMODEL_IONO], m);
    return 0;
}

int SsrGenStore::AddGroup(uint16_t interval, uint16_t offset, uint8_t key,
                          std::initializer_list<GnssrSSRGenStateType> types) {
    if (!ok_) return -1;
    GnssrSSRGenGroupDef d{};
    d.interval = interval;
    d.offset = offset;
    d.key = key;
    for (const GnssrSSRGenStateType& t : types) d.types[d.count++] = t;
    uint32_t number = 0;
    int created = 0;
    // A zero group number counts as a failure just like a non-zero result. The filter's models are
    // set up again so that the kinds the new group registers get their models. The 1-based number
    // becomes the index, so number 1 returns 0.
    if (GnssrSSRGenAddGroup(c_, &d, f_->flags, &number, &created) != 0 || number == 0) return -1;
    if (KXFilterSetupModels(f_) != 0) return -1;
    return int(number) - 1;
}

GnssrSSRGenEpoch* SsrGenStore::Slot(uint32_t group, uint16_t week, uint32_t seconds, GnssrSSRGenKey* key) {
    if (!ok_ || group >= GnssrSSRGenGroupCount(c_)) return nullptr;
    GnssrSSRGenEpoch* e = nullptr;
    // A negative result means there is no slot for that time. A new slot is made and cleared, so
    // the caller starts from an empty epoch, while an existing slot is returned with its contents
    // for further filling.
    if (GnssrSSRGenGetEpoch(c_, group, &e, week, seconds) < 0) {
        if (GnssrSSRGenNewEpoch(c_, &e, group, week, seconds) < 0 || !e) return nullptr;
        GnssrSSRGenClearEpoch(e);
    }
    const GnssrSSRGenTiming* tm = c_->groups[group]->timing;
    *key = GnssrSSRGenKey{GnssrSSRGenEpochNumber(seconds, tm->interval, tm->offset), uint8_t(group), {}};
    return e;
}

bool SsrGenStore::Complete(uint16_t week, uint32_t seconds) {
    uint32_t groups = 0, required = 0;
    // The check must return zero and report at least one group, so a store without groups is never
    // complete.
    return ok_ && GnssrSSRGenCheckGroupsForCompleteness(c_, week, seconds, &groups, &required) == 0 && groups > 0;
}

int SsrGenStore::Snapshot(KXMVO_Control* ctl, int week, double sec, KXMVO_UseState** us) {
    *us = nullptr;
    // This fills the control's next ring slot, which is then found through cur_idx.
    int rc = KXMVOGen2UseSt(ctl, c_, week, nullptr, nullptr, sec);
    if (rc != 0) return rc;
    if (!ctl->slots || ctl->cur_idx < 0 || !ctl->slots[ctl->cur_idx]) return KXMVO_NO_STATES;
    KXMVO_UseState* u = ctl->slots[ctl->cur_idx];
    // A use state without a filter gets a new one over its copied states. The ID index is then
    // rebuilt so that lookups match the copied sets. *us is set only when every step succeeds and
    // stays null otherwise.
    if (!u->filter && (rc = KXFilterNewFilterX(&u->filter, nullptr, u->states, 1)) != 0) return rc;
    if ((rc = KXFilterFilterIDsFromStatesX(u->filter, 1, nullptr)) != 0) return rc;
    *us = u;
    return 0;
}

}  // namespace obsgen_testing
