#pragma once
// The asynchronous runtime: worker threads for tasks, a separate pool for
// blocking work, timers and a fair asynchronous lock.
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

namespace kelvora {

using asio::awaitable;

class Runtime {
 public:
  explicit Runtime(unsigned tarefas = 2, unsigned bloqueio = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::thread_pool::executor_type tarefas() { return tarefas_.get_executor(); }
  asio::thread_pool::executor_type bloqueio() { return bloqueio_.get_executor(); }

  // Waits for all work and joins the threads (tests); the window never calls it.
  void parar();

 private:
  asio::thread_pool tarefas_;
  asio::thread_pool bloqueio_;
};

// Whether the calling thread is one of a live runtime's task threads, which
// must never block (the thread map's checks, threads.hpp).
bool no_pool_de_tarefas();

// Runs `f` on the blocking pool and resumes the calling task with its result
// (or its exception) without blocking the task's thread.
// Lambdas are named before any co_await here: see "g++ 12" in ARCHITECTURE.md.
template <class F>
auto em_bloqueio(Runtime& rt, F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto tarefa = [f = std::move(f)]() mutable -> awaitable<void> {
      f();
      co_return;
    };
    co_await asio::co_spawn(rt.bloqueio(), std::move(tarefa), asio::use_awaitable);
  } else {
    auto tarefa = [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); };
    R r = co_await asio::co_spawn(rt.bloqueio(), std::move(tarefa), asio::use_awaitable);
    co_return r;
  }
}

// Suspends the current task for `d`.
awaitable<void> dormir(std::chrono::steady_clock::duration d);

// One holder at a time; waiters are served in the order they asked and are
// suspended (not blocking their thread) while they wait.
class TravaAssincrona {
 public:
  class Guarda {
   public:
    Guarda() = default;
    explicit Guarda(TravaAssincrona* t) : trava_(t) {}
    Guarda(Guarda&& o) noexcept : trava_(std::exchange(o.trava_, nullptr)) {}
    Guarda& operator=(Guarda&& o) noexcept {
      if (this != &o) {
        liberar();
        trava_ = std::exchange(o.trava_, nullptr);
      }
      return *this;
    }
    ~Guarda() { liberar(); }
    void liberar() {
      if (trava_) std::exchange(trava_, nullptr)->soltar();
    }

   private:
    TravaAssincrona* trava_ = nullptr;
  };

  TravaAssincrona() = default;
  TravaAssincrona(const TravaAssincrona&) = delete;
  TravaAssincrona& operator=(const TravaAssincrona&) = delete;

  awaitable<Guarda> travar();

 private:
  friend class Guarda;
  void soltar();

  std::mutex m_;
  bool ocupada_ = false;
  std::deque<std::function<void()>> espera_;
};

// A value behind its own asynchronous lock.
template <class T>
struct Protegido {
  TravaAssincrona trava;
  T valor{};
};

}  // namespace kelvora
