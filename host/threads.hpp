#pragma once
// The thread map's checks (ARCHITECTURE.md, "Threads: what runs where"): each
// kind of thread marks itself, and KELVORA_REGRA_THREAD asserts a rule of the
// map where it matters. The assertions are compiled in debug builds (NDEBUG
// unset) and in the builds for the tests (KELVORA_TESTE, set by the CMake
// option of the same name); elsewhere they compile to nothing, condition included.

namespace kelvora {

// The kinds of thread the map names that mark themselves. The runtime's pools
// are told by their executors instead (runtime/runtime.hpp).
enum class Papel {
  outro,          // the program's main thread, a test's, a reaper's
  ui,             // the window's event loop (shell.cpp)
  transferencia,  // an HTTP client's transfer thread (net/client.cpp)
};

// Marks the calling thread for the rest of its life.
void marcar_thread(Papel papel);
Papel papel_do_thread();

// Whether the calling thread may block (wait for a process, read a file to its
// end): not the UI thread, not a transfer thread, not a task thread.
bool pode_bloquear();

// Prints the broken rule and where, and aborts.
[[noreturn]] void violou_regra_de_thread(const char* regra, const char* arquivo, int linha);

}  // namespace kelvora

#if !defined(NDEBUG) || defined(KELVORA_TESTE)
#define KELVORA_REGRA_THREAD(condicao, regra) \
  ((condicao) ? void(0) : ::kelvora::violou_regra_de_thread(regra, __FILE__, __LINE__))
#else
#define KELVORA_REGRA_THREAD(condicao, regra) ((void)0)
#endif
