#include "threads.hpp"

#include <cstdio>
#include <cstdlib>

#include "runtime/runtime.hpp"

namespace kelvora {

namespace {
thread_local Papel papel_atual = Papel::outro;
}  // namespace

void marcar_thread(Papel papel) { papel_atual = papel; }

Papel papel_do_thread() { return papel_atual; }

bool pode_bloquear() { return papel_atual == Papel::outro && !no_pool_de_tarefas(); }

void violou_regra_de_thread(const char* regra, const char* arquivo, int linha) {
  std::fprintf(stderr, "thread map broken at %s:%d: %s\n", arquivo, linha, regra);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kelvora
