// Test seam of the receiver-stream inputs: lets a test wake a waiting taker
// without a frame. The service never calls it.
#pragma once

#include <cstdint>

// Called by KXRCVR_MsgGet, without the input's lock, each time just before
// it waits for the frame event; null: no call.
using kxrcvr_wait_hook = void (*)(int32_t handle);
void kxrcvr_test_set_wait_hook(kxrcvr_wait_hook hook);

// Sets the input's frame event without queuing a frame. 0, or 3007.
int kxrcvr_test_signal_frame_event(int32_t handle);
