// Satellite ionosphere coefficients of ZM002 and their metadata.
#include "tesk/tesk_satmsg.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_rw.h"
#include "tesk_satmsg_internal.h"

using namespace tesk_detail;

namespace tesk_detail {

int read_lowrate_sv_iono(TESK_HANDLE*, int, Rd&) { return TESK_ERR_MODEL; }

}  // namespace tesk_detail

int tesk_dataz2lowrate_sv_iono(TLW_TESK_USE_STATES*, TESK_HANDLE*, const uint8_t*, int, int*, int*) {
    return TESK_ERR_META_SV_IONO;
}

int tesk_meta_dataz2lowrate_sv_iono(TESK_HANDLE*, int, int, const uint8_t*, int, int*, int*) { return TESK_ERR_MODEL; }

int tesk_lowrate_sv_iono2dataz(const TLW_TESK_USE_STATES*, TESK_HANDLE*, BITBUF*, int) { return 0; }

int tesk_meta_lowrate_sv_iono2dataz(TESK_HANDLE*, int, BITBUF* buf) {
    Wr wr(buf);
    wr.u(1, 0);
    return wr.finish();
}

bool tesk_lowrate_has_sv_iono(const TESK_HANDLE*) { return false; }
