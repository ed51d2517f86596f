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

// The run itself: manifest (cached or fetched), check, free space, the chunk plan
// of every chunked file, four downloads at a time into partial files beside their
// destinations, and only when every file is verified the commit: renames, removal
// of files the release dropped, state saved with the new version, "pronto".
// Until the commit the installed version stays as it was, files and state; a
// verified partial file is kept for the next run. Runs on a strand, so its tasks
// never run at the same time as each other.
awaitable<Resultado<std::string>> rodar_atualizacao(App& app, Runtime& rt, const Emissor& eventos, bool reparar,
                                                    const Ajustes& ajustes);

// Removes the partial files ("*.part") in the game folder that no entry of `m`
// names: left by a release that dropped their file. Regular files only, never
// through a link (folder links are not entered).
void remover_parciais_orfaos(const Manifesto& m);

// "1,2 GB", "350,0 MB", "12,0 kB", "800 bytes": decimal units, a decimal comma;
// `para_cima` rounds the last digit up (an amount to free).
std::string tamanho_legivel(std::uint64_t bytes, bool para_cima = false);

// The refusal when the game folder's file system lacks room for the run.
std::string mensagem_sem_espaco(const std::filesystem::path& pasta, std::uint64_t precisa, std::uint64_t livre);

// What the progress reporter shares with its run.
struct Relato {
  Contadores contadores;
  std::uint64_t total_arquivos = 0;
};

// Emits "baixando" at once and then every 250 ms, with the speed over the last
// 4 to 5 seconds, until cancelled (the run awaits it with its downloads through
// `||`, so it ends with them); it emits nothing once cancelled. Must run on the
// run's strand.
awaitable<void> relator_de_progresso(std::shared_ptr<Relato> relato, const Emissor& eventos);

}  // namespace kelvora
