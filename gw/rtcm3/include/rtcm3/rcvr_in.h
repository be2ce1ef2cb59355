// rcvr_in: receiver-stream framing. An input cuts an arbitrary byte stream,
// fed in blocks of any size, into checked frames of the protocols started on
// it and queues them; callers take the frames out, waiting if they wish.
//
// Handles are keys of a process-wide table (2000, 2001, ... in creation
// order; -1 is no input). Results are the system layer's codes: 0, 3001
// failed wait, 3002 out of memory, 3003 invalid parameter or protocol, 3007
// unknown handle, 3010 time-out (no frame, or queue full), and -10002 /
// -10004 when a parser context cannot be had while feeding.
#pragma once

#include <cstdint>

// Protocol ids 1..18; the service starts only RTCM 3.
inline constexpr int KXRCVR_PROTO_MIN = 1;
inline constexpr int KXRCVR_PROTO_MAX = 18;
inline constexpr int KXRCVR_PROTO_RTCM3 = 14;

inline constexpr int KXRCVR_ERR_CTX_PHASE1 = -10002;
inline constexpr int KXRCVR_ERR_CTX_PHASE2 = -10004;

struct KXRCVR_CTX;
struct KXRCVR_PARSER;

// One received frame, filled by KXRCVR_MsgGet and owned by the caller until
// KXRCVR_MsgRelease; it stays valid after its input is released.
struct KXRCVR_MSG {
    int32_t protocol_id = -1;        // -1: holds no frame
    int32_t msg_no = 0;              // RTCM 3: 12-bit message number
    int32_t sub_id = 0;              // RTCM 3: sub-type word
    int32_t frame_len = 0;           // bytes of the whole frame
    const uint8_t* frame = nullptr;  // first byte of the frame (sync bytes included)
    KXRCVR_PARSER* entry = nullptr;  // queue entry that carried the frame
    KXRCVR_CTX* ctx = nullptr;       // context holding the frame bytes
};

int KXRCVR_CreateInput(int32_t* handle);
// Frees everything the input holds; *handle becomes -1 in every case.
void KXRCVR_ReleaseInput(int32_t* handle);
int KXRCVR_StartProtocol(int32_t handle, int32_t protocol_id);
void KXRCVR_StopProtocol(int32_t handle, int32_t protocol_id);
// wait_ms: 0 do not wait for room in a full queue, negative wait as long as
// it takes. A queue full on entry (3010) leaves the whole block unused. With
// wait_ms 0 the limit also holds while the block is parsed: a frame that
// finds the queue full is refused, counted and reported, the rest of the
// block is parsed and the call returns 3010. A call that waits for room
// checks the limit once, on entry.
int KXRCVR_FeedInput(int32_t handle, const uint8_t* bytes, int64_t count, int32_t wait_ms);
// Queue limit; below 1 means unlimited. 100 after creation.
int KXRCVR_SetMaxMsgs(int32_t handle, int32_t limit);
// mode 0: frames queued; KXRCVR_COUNT_REFUSED: frames refused for a full
// queue since the input was created.
inline constexpr int KXRCVR_COUNT_REFUSED = 1;
int KXRCVR_MsgCount(int32_t handle, int32_t* count, int mode);
// *wait_ms: -1 wait as long as it takes, 0 do not wait; the remaining time is
// written back. A wake that finds no frame does not end the wait: -1 returns
// only with a frame, or 3007 when the input is released meanwhile; a timed
// wait returns 3010 at its deadline.
int KXRCVR_MsgGet(int32_t handle, KXRCVR_MSG* msg, int32_t* wait_ms);
int KXRCVR_MsgFlush(int32_t handle);
// Frees the frame of the record; handle -1 needs no input.
void KXRCVR_MsgRelease(int32_t handle, KXRCVR_MSG* msg);
// Message id text by the protocol's formatter; 0, or 3001 (empty text).
int KXRCVR_MsgIdString(const KXRCVR_MSG* msg, char* buf, int size);

// Checksum helpers. KXRCVR_CrcUpdate: reflected table row 0 (CRC-16,
// 0x8408) or 1 (CRC-32, 0xEDB88320), no initial or final XOR of its own;
// each byte bit-reversed first when bit_reverse is set. 0, or -1.
int KXRCVR_CrcUpdate(uint32_t* crc, const uint8_t* bytes, int64_t count, int row, int bit_reverse);
int KXRCVR_SumBytes(uint32_t* sum, const uint8_t* bytes, int64_t count);
int KXRCVR_SumWords16(uint32_t* sum, const uint8_t* bytes, int64_t count);
int KXRCVR_XorBytes(uint32_t* value, const uint8_t* bytes, int64_t count);
uint32_t KXRCVR_Crc24q(const uint8_t* bytes, int64_t count);
