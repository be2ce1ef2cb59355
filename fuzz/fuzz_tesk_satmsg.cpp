// Fuzz target: the TESK metadata walk (ZM012), the readers of ZM002, ZM001
// and ZM008, and the model description reader on untrusted bytes. Each input
// is read by a fresh decoder handle that knows the metadata of a valid
// stream; the first byte picks the reader and whether the bytes are the
// message itself or flips applied to a valid message of that kind. A result
// outside the documented codes or a cursor outside the data aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../gw/tesk/tests/satmsg_setup.h"
#include "fuzz_tesk_input.h"
#include "tesk/tesk_fields.h"

using namespace tesk_test;

namespace {

struct Valid {
    SatMsgSetup setup;
    std::vector<uint8_t> zm012, zm002, zm001, zm008;
};

const Valid& valid() {
    static Valid* v = [] {
        auto* x = new Valid;
        if (!x->setup.build() || !x->setup.add_sv_iono(6)) std::abort();
        x->zm012 = x->setup.zm012();
        if (x->zm012.empty() || x->setup.decode_zm012(x->setup.dec, x->zm012) <= 0) std::abort();
        TLW_TESK_USE_STATES st{};
        Buf b2, b1, b8;
        if (x->setup.write_zm002(&st, 120, &b2) <= 0) std::abort();
        st.time.sec = 125;
        TESK_SV_MSG_HANDLE sel = SatMsgSetup::selection();
        if (tesk_highrate2dataz(&st, x->setup.enc, &sel, &b1.b, 0) <= 0) std::abort();
        if (tesk_qix2dataz(&st, x->setup.enc, &sel, &b8.b) <= 0) std::abort();
        tesk_states_free_all(&st);
        x->zm002 = b2.data();
        x->zm001 = b1.data();
        x->zm008 = b8.data();
        return x;
    }();
    return *v;
}

// A decoder handle that learned the valid metadata (and, for ZM001, the
// low-rate set of a valid ZM002).
TESK_HANDLE* fresh_decoder(bool with_lowrate) {
    return decoder_knowing(valid().zm012, with_lowrate ? &valid().zm002 : nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int reader = data[0] % 5;
    const bool mutate = data[0] & 0x80;
    ++data;
    --size;
    // Flips at the positions the input names, then a cut at its first two bytes.
    const Valid& v = valid();
    const std::vector<uint8_t>* base[4] = {&v.zm012, &v.zm002, &v.zm001, &v.zm008};
    std::vector<uint8_t> msg = fuzz_message(data, size, mutate && reader < 4 ? base[reader] : nullptr);
    const int n = static_cast<int>(msg.size());
    TLW_TESK_USE_STATES st{};
    int bp = 0, bit = 0;
    if (reader == 4) {
        KXFIntFloatModel m{};
        check(tesk_dataz2model(&m, msg.data(), n, &bp, &bit), msg.size());
        check_cursor(bp, bit, msg.size());
        tesk_model_block_free(&m);
        return 0;
    }
    if (reader == 0) {
        TESK_HANDLE* h = nullptr;
        if (tesk_handle_malloc_handle(&h)) std::abort();
        BITBUF b{};
        int zero = 0;
        if (n > 0 && bitbuf_attach(msg.data(), &zero, &zero, &b, n * 8) == 0) {
            uint8_t decoded[TESK_META_LOG_SIZE] = {}, failed[TESK_META_LOG_SIZE] = {};
            check(tesk_meta_tag_dataz2metadata(h, &b, nullptr, decoded, failed), msg.size());
            check_cursor(b.byte_pos, b.bit_pos, msg.size());
            // Whatever metadata the walk kept must serve the readers.
            int p = 0, q = 0;
            check(tesk_dataz2lowrate(&st, h, nullptr, valid().zm002.data(), static_cast<int>(valid().zm002.size()), &p,
                                     &q),
                  valid().zm002.size());
        }
        tesk_states_free_all(&st);
        tesk_handle_free_handle(&h);
        return 0;
    }
    TESK_HANDLE* h = fresh_decoder(reader == 2);
    if (reader == 1) {
        check(tesk_dataz2lowrate(&st, h, nullptr, msg.data(), n, &bp, &bit), msg.size());
        check_cursor(bp, bit, msg.size());
    } else if (reader == 2) {
        check(tesk_dataz2highrate(&st, h, nullptr, msg.data(), n, &bp, &bit), msg.size());
        check_cursor(bp, bit, msg.size());
    } else {
        BITBUF b{};
        int zero = 0;
        if (n > 0 && bitbuf_attach(msg.data(), &zero, &zero, &b, n * 8) == 0) {
            check(tesk_dataz2qix(&st, h, 0, &b), msg.size());
            check_cursor(b.byte_pos, b.bit_pos, msg.size());
        }
    }
    tesk_states_free_all(&st);
    tesk_handle_free_handle(&h);
    return 0;
}
