// Private part of the TESK decoder object: the stream's library handle, the
// per-satellite message handle, one decoded-state container per message kind,
// the time tag, the metadata version table, and the stream's counters,
// IODs, ids and selections.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "mirvo/mirvo_time.h"
#include "tesk/tesk_types.h"
#include "tesk_bits/tesk_bitbuf.h"

namespace mirvo {

struct TeskDecoderInternal {
    TeskDecoderInternal();
    virtual ~TeskDecoderInternal();
    TeskDecoderInternal(const TeskDecoderInternal&) = delete;
    TeskDecoderInternal& operator=(const TeskDecoderInternal&) = delete;

    TESK_HANDLE* handle = nullptr;  // created at the first message
    std::shared_ptr<TESK_SV_MSG_HANDLE> msgHandle;
    std::shared_ptr<TLW_TESK_USE_STATES> lowrate;    // ZM002
    std::shared_ptr<TLW_TESK_USE_STATES> highrate;   // ZM001
    std::shared_ptr<TLW_TESK_USE_STATES> tropoGrid;  // ZM004
    std::shared_ptr<TLW_TESK_USE_STATES> ionoGrid;   // ZM003
    std::shared_ptr<TLW_TESK_USE_STATES> regSvIono;  // ZM005
    std::shared_ptr<TLW_TESK_USE_STATES> gloIono;    // ZM006
    std::shared_ptr<TLW_TESK_USE_STATES> regTropo;   // ZM007
    std::shared_ptr<TLW_TESK_USE_STATES> timeTag;    // ZM009
    GpsTime lastTimeTag;                             // time of the last time tag
    GpsTime timeTagDecodedAt;                        // system time when it was decoded
    // One record of 16 tag flags per message number.
    std::array<std::array<uint8_t, 16>, 26> versions{};
    int32_t lowrateCount = 0;
    int32_t lowrateIod = -1;  // IOD of the last decoded low-rate body
    uint8_t lbandInput = 0;
    uint8_t storageFailed = 0;  // enabling the metadata storage failed once
    uint8_t storageEnabled = 0;
    int32_t lowrateBlockCount = 0;
    int32_t providerId = -1;
    int32_t streamId = -1;
    int32_t regionId = -1;  // the selected region, -1 none
};

// A bit buffer over a message of end bytes with its cursor at the position.
inline BITBUF TeskMessageBuffer(const uint8_t* data, int end, int bytePos, int bitPos) {
    BITBUF b{};
    b.data = const_cast<uint8_t*>(data);
    b.size = end;
    b.capacity = 8 * end;
    b.used = 8 * bytePos + bitPos;
    b.byte_pos = bytePos;
    b.bit_pos = bitPos;
    return b;
}

}  // namespace mirvo
