// The launcher's process entry: start-up and nothing else.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "bridge.hpp"
#include "shell.hpp"

int main() {
  // One malloc arena for all the threads (pools, transfers, hashing): one
  // arena per thread leaves each holding its own freed memory, about 7 MB more
  // at the end of installing 100,000 files.
  mallopt(M_ARENA_MAX, 1);
  // One shared state for the whole process; never destroyed, because work that
  // the closed window abandoned may still hold it.
  auto* app = new kelvora::App();
  const int status = kelvora::rodar_shell(*app, kelvora::despachar);
  // End at once: a download or request still running is abandoned, not joined.
  std::fflush(nullptr);
  ::_exit(status);
}
