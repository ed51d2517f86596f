#include <asio.hpp>
#include <atomic>
#include <future>
#include <vector>

#include "apoio.hpp"
#include "runtime/runtime.hpp"

using namespace kelvora;

template <class F>
void rodar_ate_fim(Runtime& rt, F&& f) {
  std::promise<void> p;
  asio::co_spawn(rt.tarefas(), std::forward<F>(f), [&p](std::exception_ptr e) {
    if (e) p.set_exception(e); else p.set_value();
  });
  p.get_future().get();
}

TEST(Trava, EsperaSuspendeATarefaSemBloquearAThread) {
  // One task thread only: if waiting blocked the thread, the second task could never run.
  Runtime rt(1, 1);
  TravaAssincrona trava;
  std::atomic<bool> outra_terminou{false};
  std::promise<void> fim;
  asio::co_spawn(
      rt.tarefas(),
      [&]() -> awaitable<void> {
        auto g = co_await trava.travar();
        // Hold the lock until the independent task has run to completion.
        asio::co_spawn(
            rt.tarefas(),
            [&]() -> awaitable<void> {
              auto g2 = co_await trava.travar();  // waits for the holder
              fim.set_value();
              co_return;
            },
            asio::detached);
        asio::co_spawn(
            rt.tarefas(), [&]() -> awaitable<void> { outra_terminou = true; co_return; },
            asio::detached);
        while (!outra_terminou) co_await dormir(std::chrono::milliseconds(1));
        g.liberar();
      },
      asio::detached);
  ASSERT_EQ(fim.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(outra_terminou);
}

TEST(Trava, AtendeNaOrdemEmQuePediram) {
  Runtime rt(2, 1);
  TravaAssincrona trava;
  std::vector<int> ordem;
  rodar_ate_fim(rt, [&]() -> awaitable<void> {
    auto g = co_await trava.travar();
    std::vector<std::future<void>> fs;
    std::vector<std::shared_ptr<std::promise<void>>> ps;
    for (int i = 0; i < 20; ++i) {
      auto p = std::make_shared<std::promise<void>>();
      fs.push_back(p->get_future());
      asio::co_spawn(
          rt.tarefas(),
          [&, i, p]() -> awaitable<void> {
            auto gi = co_await trava.travar();
            ordem.push_back(i);
            p->set_value();
          },
          asio::detached);
      // Give each waiter time to queue before the next asks.
      co_await dormir(std::chrono::milliseconds(2));
    }
    g.liberar();
    co_await em_bloqueio(rt, [&] { for (auto& f : fs) f.get(); });
  });
  std::vector<int> esperado(20);
  for (int i = 0; i < 20; ++i) esperado[i] = i;
  EXPECT_EQ(ordem, esperado);
}

TEST(Runtime, TrabalhoBloqueanteRodaForaDasThreadsDeTarefa) {
  Runtime rt(1, 2);
  std::thread::id tarefa, bloqueio;
  rodar_ate_fim(rt, [&]() -> awaitable<void> {
    tarefa = std::this_thread::get_id();
    bloqueio = co_await em_bloqueio(rt, [] { return std::this_thread::get_id(); });
  });
  EXPECT_TRUE(tarefa != bloqueio);
}

TEST(Runtime, BloqueioComCapturasQueTemMemoria) {
  // Captures that own memory must survive the trip to the blocking pool intact.
  Runtime rt(1, 2);
  std::string resultado;
  rodar_ate_fim(rt, [&]() -> awaitable<void> {
    std::string texto(1000, 'k');
    std::vector<std::string> lista{texto, texto};
    auto f = [texto, lista] { return texto + lista[1]; };
    resultado = co_await em_bloqueio(rt, std::move(f));
  });
  EXPECT_EQ(resultado, std::string(2000, 'k'));
}
