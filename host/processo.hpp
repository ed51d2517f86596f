#pragma once
// Starting outside programs by argument vector (never through a shell).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "resultado.hpp"

namespace kelvora {

struct Processo {
  // argv[0] is the program; without a "/" it is searched on PATH.
  std::vector<std::string> argv;
  // Working folder of the child; the launcher's own when absent.
  std::optional<std::filesystem::path> pasta;
  // Variables set on top of the launcher's environment, replacing inherited values.
  std::vector<std::pair<std::string, std::string>> ambiente;
  // When set (>= 0): the child's standard output and error go to this descriptor
  // and its standard input reads /dev/null.
  int saida = -1;
  // The child leads a process group of its own, so it can be ended with all it started.
  bool grupo_proprio = false;
  // When set (>= 0): the child itself takes a write lock (fcntl) on this open file
  // before it runs the program, and so holds it exactly as long as it lives. Such
  // a lock is not passed on to the processes it starts. See iniciar_processo.
  int trava = -1;
};

// The text of a start refused because another process holds the child's lock.
inline constexpr const char* TRAVA_OCUPADA = "trava ocupada";

// Starts the process; the error is the system error text of the failed start
// (or TRAVA_OCUPADA when `trava` is held by another process).
Resultado<pid_t> iniciar_processo(const Processo& p);

// Starts the process and lets go of it; it is reaped in the background when it
// ends, so no finished child lingers.
Resultado<void> iniciar_solto(const Processo& p);

// Waits for the child (its wait status), or ends its process group with SIGKILL
// and reaps it when `limite` passes first (then nullopt). The process should have
// been started with `grupo_proprio`.
Resultado<std::optional<int>> esperar_com_limite(pid_t pid, std::chrono::milliseconds limite);

// Runs the process and collects its wait status and what it wrote on standard output
// and error (at most 64 KiB), within the time limit; nullopt when the limit passed
// (the process group is then ended).
struct Capturado {
  int status = 0;
  std::string saida;
};
Resultado<std::optional<Capturado>> capturar_saida(Processo p, std::chrono::milliseconds limite);

// Reaps the child on a thread of its own and then calls `fim` with its wait status.
void acompanhar(pid_t pid, std::function<void(int status)> fim);

}  // namespace kelvora
