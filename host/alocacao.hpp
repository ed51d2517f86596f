#pragma once
// How the process's allocator hands memory back, set once at start by each
// program that updates the game.
#include <malloc.h>

namespace kelvora {

// glibc raises its mmap threshold each time a large block is freed (up to 32
// MiB), so the large buffers of a big file's chunk index, freed and allocated
// again per step and per thread, then come from the arenas and stay resident
// after they are freed: a 2 GiB file's update peaked at 105 MiB where 62 MiB
// were ever in use. A fixed threshold (glibc's own starting value) keeps every
// block of 128 KiB or more in its own mapping, returned when freed.
inline void devolver_blocos_grandes() { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

}  // namespace kelvora
