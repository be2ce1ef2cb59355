// Bridge of atmosphere corrections and model metadata: copies the gridded,
// global and regional atmosphere corrections of a decoded TESK message into
// one epoch slot of the SSR generation store, turns the model metadata of
// the current IOD slot into the filter's model parameters, and hands the
// grid points to the store's grid list.
//
// The caller holds the generator control's mutex. Results: 0 (also when
// there was nothing to copy); -1 for a missing control, states or epoch;
// -46010 a missing handle; -46011 missing metadata; further TESK codes as
// each function says. Item keys and exclusion masks as in the bridge of
// satellite corrections.
#pragma once

#include <cstdint>

#include "ssr_filter/ssr_gen.h"
#include "tesk/tesk_types.h"

// Site-satellite ionosphere of ZM003: the first value of every present site.
int GnssrSSR_TESK2GrdSvIono(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                            const GnssrSSRGenKey* key, const uint64_t* excl);
// Site troposphere of ZM004, per component through its map; each site starts
// from zeros, or for a later component from the site's values stored so far.
// -46036, -46037, -46102 (no map), -46103, -46048, a model-library code.
int GnssrSSR_TESK2GrdTropo(const TLW_TESK_USE_STATES* st, TESK_HANDLE* handle, GnssrSSRGenEpoch* e,
                           GnssrSSRGenControl* c, const GnssrSSRGenKey* key);
// The wet component's map from the site model of the first component.
int GnssrSSR_SetupGrdTropoMap(TESK_META_TROPO* block);
int GnssrSSR_TESK2GloIono(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                          const GnssrSSRGenKey* key);
// Regional satellite ionosphere in power form (type 9 as sent); -46087.
int GnssrSSR_TESK2RegSvIono(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                            const GnssrSSRGenKey* key, TESK_HANDLE* handle, const uint64_t* excl);
// Regional troposphere: hydrostatic, wet and elevation parts of the type-4
// model at their places in one list (tag 2: the older layout). A clear
// section empties the epoch's regional troposphere. -46079, -46048, -46103.
int GnssrSSR_TESK2RegTropo(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                           const GnssrSSRGenKey* key, TESK_HANDLE* handle);
int GnssrSSR_TESK2RegTropoLegacy(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                                 const GnssrSSRGenKey* key, TESK_HANDLE* handle);

// Grid points of the current grids to the store: -46014, -46015.
int GnssrSSR_GridMetaTESK2SsrGenCtl(TESK_HANDLE* handle, GnssrSSRGenControl* c);
// Model metadata of the current IOD slot into the filter's model parameters.
int GnssrSSR_GloIonoMetaTESK2SsrGenCtl(TESK_HANDLE* handle, GnssrSSRGenControl* c);
int GnssrSSR_RegSvIonoMetaTESK2SsrGenCtl(TESK_HANDLE* handle, GnssrSSRGenControl* c);
int GnssrSSR_SiteTropoMetaTESK2SsrGenCtl(TESK_HANDLE* handle, GnssrSSRGenControl* c);
int GnssrSSR_RegTropoMetaTESK2SsrGenCtl(TESK_HANDLE* handle, GnssrSSRGenControl* c);
// Satellite antenna mode of the current slot (either output may be null);
// -46167 when the slot has no record.
int GnssrSSR_AtxPcvMetaTESK_GetMode(TESK_HANDLE* handle, int* mode, uint32_t* second);
