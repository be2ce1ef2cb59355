// Internal seam of the guarded blocks: the free path with a chosen release
// function, so that the guard rewrite can be observed before the memory goes.
#pragma once

#include <cstddef>

// Checks and rewrites the guards like TLWGuardedFree, then hands the head
// address to release. capacity, when given, tells how many bytes the block
// really has from its head, so that a length field damaged by an underrun
// is reported instead of sending the tail check outside the block.
// Returns 1 when released, 0 when a guard was corrupt.
int TLWGuardedRelease(void* data, void (*release)(void* head), size_t (*capacity)(void* head) = nullptr);
