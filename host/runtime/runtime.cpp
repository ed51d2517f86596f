#include "runtime/runtime.hpp"

#include <algorithm>
#include <vector>

namespace kelvora {

namespace {

// The live runtimes, for no_pool_de_tarefas; never destroyed, as detached
// threads may still ask while the program exits.
std::mutex& vivos_m() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<Runtime*>& vivos() {
  static auto* v = new std::vector<Runtime*>;
  return *v;
}

}  // namespace

Runtime::Runtime(unsigned tarefas, unsigned bloqueio) : tarefas_(tarefas), bloqueio_(bloqueio) {
  std::lock_guard lk(vivos_m());
  vivos().push_back(this);
}

Runtime::~Runtime() {
  parar();
  std::lock_guard lk(vivos_m());
  std::erase(vivos(), this);
}

bool no_pool_de_tarefas() {
  std::lock_guard lk(vivos_m());
  return std::any_of(vivos().begin(), vivos().end(),
                     [](Runtime* r) { return r->tarefas().running_in_this_thread(); });
}

void Runtime::parar() {
  tarefas_.join();
  bloqueio_.join();
}

awaitable<void> dormir(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

awaitable<TravaAssincrona::Guarda> TravaAssincrona::travar() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock lk(m_);
        if (!ocupada_) {
          ocupada_ = true;
          lk.unlock();
          // Resume through the handler's executor, never inline in the initiation.
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
          return;
        }
        // std::function needs a copyable callable; the handler is move-only.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        espera_.push_back([h]() {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, std::move(*h));
        });
      },
      asio::use_awaitable);
  co_return Guarda(this);
}

void TravaAssincrona::soltar() {
  std::function<void()> proximo;
  {
    std::lock_guard lk(m_);
    if (espera_.empty()) {
      ocupada_ = false;
      return;
    }
    // Ownership passes straight to the first waiter, so no one can overtake it.
    proximo = std::move(espera_.front());
    espera_.pop_front();
  }
  proximo();
}

}  // namespace kelvora
