// The launcher's process entry: start-up and nothing else.
#include <unistd.h>

#include <cstdio>

#include "alocacao.hpp"
#include "bridge.hpp"
#include "shell.hpp"

int main() {
  kelvora::ajustar_alocacao();
  // One shared state for the whole process; never destroyed, because work that
  // the closed window abandoned may still hold it.
  auto* app = new kelvora::App();
  const int status = kelvora::rodar_shell(*app, kelvora::despachar);
  // End at once: a download or request still running is abandoned, not joined.
  std::fflush(nullptr);
  ::_exit(status);
}
