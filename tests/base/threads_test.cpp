// The thread map's checks: which threads may block, and a broken rule stopping
// the program in the builds that carry the checks.
#include <thread>

#include "apoio_atualizacao.hpp"
#include "processo.hpp"
#include "threads.hpp"

using namespace kelvora;

TEST(Threads, QuemPodeBloquear) {
  Runtime rt;
  EXPECT_TRUE(pode_bloquear());
  EXPECT_FALSE(no_pool_de_tarefas());
  auto na_tarefa = teste::esperar_tarefa(rt, []() -> awaitable<std::pair<bool, bool>> {
    co_return std::pair{pode_bloquear(), no_pool_de_tarefas()};
  });
  EXPECT_EQ(na_tarefa, std::pair(false, true));
  auto no_bloqueio = teste::esperar_tarefa(rt, [&rt]() -> awaitable<std::pair<bool, bool>> {
    co_return co_await em_bloqueio(rt, [] { return std::pair{pode_bloquear(), no_pool_de_tarefas()}; });
  });
  EXPECT_EQ(no_bloqueio, std::pair(true, false));
  // A thread marked as the UI's or a transfer's may not block either.
  for (Papel papel : {Papel::ui, Papel::transferencia}) {
    bool pode = true;
    std::thread([&] {
      marcar_thread(papel);
      pode = pode_bloquear();
    }).join();
    EXPECT_FALSE(pode);
  }
}

#if !defined(NDEBUG) || defined(KELVORA_TESTE)
TEST(ThreadsDeathTest, RegraQuebradaParaOPrograma) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Waiting for a process on a task thread.
  EXPECT_DEATH(
      {
        Runtime rt;
        teste::esperar_tarefa(rt, []() -> awaitable<void> {
          (void)esperar_com_limite(::getpid(), std::chrono::milliseconds(0));
          co_return;
        });
      },
      "thread map broken at .*processo.cpp:[0-9]+: waiting for a process never on the UI, task or transfer threads");
}
#endif
