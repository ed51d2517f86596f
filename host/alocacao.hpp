#pragma once
// How the process's allocator holds and hands back memory, set once at start by
// each program that updates the game.
#include <malloc.h>

namespace kelvora {

inline void ajustar_alocacao() {
  // glibc raises its mmap threshold each time a large block is freed (up to 32
  // MiB), so the large buffers of a big file's chunk index, freed and allocated
  // again per step and per thread, then come from the arenas and stay resident
  // after they are freed: a 2 GiB file's update peaked at 105 MiB where 62 MiB
  // were ever in use. A fixed threshold (glibc's own starting value) keeps every
  // block of 128 KiB or more in its own mapping, returned when freed.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // One arena for all the threads (pools, transfers, hashing): one per thread
  // leaves each holding its own freed memory, about 7 MB more at the end of
  // installing 100,000 files. The hashing threads reuse their buffers, so they
  // do not contend on it.
  ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace kelvora
