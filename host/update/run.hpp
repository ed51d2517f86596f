#pragma once
// The update and repair run.
#include <memory>
#include <string>

#include "eventos.hpp"
#include "runtime/runtime.hpp"
#include "settings.hpp"
#include "update/compartilhado.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"

namespace kelvora {

inline constexpr const char* MSG_JA_ATUALIZANDO = "Já estou atualizando.";
// Progress events during the downloads.
inline constexpr std::chrono::milliseconds INTERVALO_PROGRESSO{250};

// Command `atualizar`: one run at a time (the flag `atualizando`); the installed
// version label, or a message.
awaitable<Resultado<std::string>> atualizar(App& app, Runtime& rt, const Emissor& eventos, bool reparar,
                                            const Ajustes& ajustes);
awaitable<Resultado<std::string>> atualizar(App& app, Runtime& rt, const Emissor& eventos, bool reparar);

// The run itself: manifest (cached or fetched), check, four downloads at a time,
// removal of files the release dropped, state saved, "pronto". Runs on a strand,
// so its tasks never run at the same time as each other.
awaitable<Resultado<std::string>> rodar_atualizacao(App& app, Runtime& rt, const Emissor& eventos, bool reparar,
                                                    const Ajustes& ajustes);

// Removes the partial files ("*.part") in the game folder that no entry of `m`
// names: left by a release that dropped their file. Regular files only, never
// through a link (folder links are not entered).
void remover_parciais_orfaos(const Manifesto& m);

// What the progress reporter shares with its run.
struct Relato {
  Contadores contadores;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_arquivos = 0;
  // Set by the run (on its strand) to stop the reporter; it then emits nothing more.
  bool parar = false;
  asio::steady_timer* espera = nullptr;
};

// Emits "baixando" at once and then every 250 ms, with the speed over the last
// 4 to 5 seconds, until the run stops it. Must run on the run's strand.
awaitable<void> relator_de_progresso(std::shared_ptr<Relato> relato, const Emissor& eventos);

}  // namespace kelvora
