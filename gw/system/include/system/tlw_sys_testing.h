// Test seam of the system layer: lets a test see how code copes with a lock
// that cannot be taken. The service never calls it.
#pragma once

// The next `count` lock attempts on `object` (a TLWHandle* or a
// TLWLocalMutex*; null: any object) fail with 3001 without locking: the
// blocking, timed and try forms of mutexes, read/write locks and the checked
// local-mutex locks. 0 ends it.
void TLWTestFailLocks(const void* object, int count);
