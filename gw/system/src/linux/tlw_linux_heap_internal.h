// Internal seam of the guarded blocks: the free path with a chosen release
// function, so that the guard rewrite can be observed before the memory goes.
#pragma once

// Checks and rewrites the guards like TLWGuardedFree, then hands the head
// address to release. Returns 1 when released, 0 when a guard was corrupt.
int TLWGuardedRelease(void* data, void (*release)(void* head));
