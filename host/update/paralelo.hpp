#pragma once
// A small pool owned by one call, for hashing on every core: the threads start
// when the call needs them and are joined before it returns, so nothing they
// touch outlives the call and nothing is left running behind it.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kelvora {

// How many threads hash at once: one per core, at most 8 (more would only
// fight over the disk).
inline unsigned fios_de_hash() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 8u);
}

// Runs `trabalho()` on `fios` threads, the caller's among them, and waits for
// all. A thread that cannot be started only means fewer of them. The first
// exception thrown by any of them is thrown again here once all have ended.
template <class F>
void em_fios(unsigned fios, F&& trabalho) {
  std::exception_ptr erro;
  std::mutex trava;
  auto rodar = [&] {
    try {
      trabalho();
    } catch (...) {
      const std::lock_guard g(trava);
      if (!erro) erro = std::current_exception();
    }
  };
  std::vector<std::thread> ajudantes;
  for (unsigned i = 1; i < fios; ++i) {
    try {
      ajudantes.emplace_back(rodar);
    } catch (const std::system_error&) {
      break;
    }
  }
  rodar();
  for (auto& t : ajudantes) t.join();
  if (erro) std::rethrow_exception(erro);
}

}  // namespace kelvora
