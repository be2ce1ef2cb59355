// Fuzz target: arbitrary set records of an ephemeris day file through the
// database intake into a collection: the checks of table and record sizes,
// of the time and of Tchebycheff sets, then the add path of the table's kind
// and an evaluation of what was stored.
// Input: byte 0 gnss (0..7), 1 eph_type (0..4), 2 be_type (0..2), 3 rep_type
// (0..2), 4 flags (bit 0: cut or pad the record to the table's set size),
// 5-6 w_appr, 7-14 t_appr (double), 15-16 sv_idx, the rest the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_ephdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 17) return 0;
    Eph_Gnss_Ctls* ctls = nullptr;
    if (kx_eph_gnss_new_ctls(&ctls, 0, "fuzz", "fuzz", 4) != 0) return 0;
    auto* day = static_cast<KXEPHDB_DayDb*>(std::calloc(1, sizeof(KXEPHDB_DayDb)));
    auto* t = static_cast<KXEPHDB_Table*>(std::calloc(1, sizeof(KXEPHDB_Table)));
    if (!day || !t) std::abort();
    day->tables[0] = t;
    day->n_tables = 1;
    std::strcpy(t->name, "KX_EPH_FUZZ");
    t->gnss = data[0] % 8;
    t->eph_type = data[1] % 5;
    t->be_type = data[2] % 3;
    t->rep_type = data[3] % 3;
    t->version = 1;
    t->has_clock = 1;
    std::strcpy(t->origin, "ORB");
    std::strcpy(t->datum, "ITRF");
    KXEPHDB_AttachTables(day, ctls);

    KXEPHDB_Row row{};
    row.w_appr = data[5] | data[6] << 8;
    std::memcpy(&row.t_appr, data + 7, sizeof row.t_appr);
    row.sv_idx = data[15] | data[16] << 8;
    std::vector<unsigned char> rec(data + 17, data + size);
    if (t->ctl) {
        t->sz_of_set = static_cast<int16_t>(t->ctl->hdr->sz_of_set);
        if (data[4] & 1) rec.resize(static_cast<size_t>(t->ctl->hdr->sz_of_set), 0);
    }
    // The row owns its copy, as one read from a file does.
    row.eph_set_len = static_cast<int32_t>(rec.size());
    if (!rec.empty()) {
        row.eph_set = static_cast<unsigned char*>(std::malloc(rec.size()));
        std::memcpy(row.eph_set, rec.data(), rec.size());
    }
    const int rc = KXEPHDB_AddRow(t, ctls, &row);
    if (rc == 0) (void)KXEPHDB_AddRow(t, ctls, &row);  // the same again: known
    // Evaluate every stored set of the collection's controls at its time.
    for (uint32_t i = 0; i < ctls->n_ctls; ++i) {
        Eph_Control* c = ctls->ctls[i];
        if (!c || !c->m.eval) continue;
        for (int sv = 0; sv < c->hdr->max_sv; ++sv) {
            Eph_Set* s = kx_eph_node(c, sv, c->hdr->sv[sv].newest);
            if (!s) continue;
            Eph_SvState st{};
            (void)c->m.eval(c, s->week_from, 1, s->set, &st, nullptr, s->tow_from);
        }
    }
    std::free(row.eph_set);
    KXEPHDB_CloseDay(&day);
    kx_eph_gnss_free_fit_ws(ctls);
    kx_eph_gnss_free_ctls(&ctls);
    return 0;
}
