#pragma once
// Starting the game under Wine, and knowing while it runs.
#include <chrono>
#include <filesystem>
#include <string>

#include "eventos.hpp"
#include "game/wine_prefix.hpp"
#include "resultado.hpp"
#include "runtime/runtime.hpp"
#include "settings.hpp"
#include "update/compartilhado.hpp"

namespace kelvora {

inline constexpr const char* EXECUTAVEL_JOGO = "Kelvora.exe";
inline constexpr const char* MSG_JOGO_ABERTO = "O jogo já está aberto.";
inline constexpr const char* WINE_SEM_32BITS = "WINE_SEM_32BITS";
// A game that ends this soon after its start closed on its own: the player is told.
inline constexpr std::chrono::seconds JANELA_CEDO{8};
// Logs of the last runs kept in the data folder's "logs".
inline constexpr int REGISTROS_GUARDADOS = 5;

// Command `jogar`: answers as soon as the game process has started; the event `jogo`
// follows its start and its end.
awaitable<Resultado<void>> jogar(App& app, Runtime& rt, const Emissor& eventos);

// The game start worker (blocking): finds Wine, checks that it can run the game,
// prepares the prefix when its marker is not current, and starts the game in its
// folder with its output in a log; a thread of its own reaps it and reports its end.
Resultado<void> iniciar_jogo(std::filesystem::path pasta, std::string executavel, const Emissor& eventos,
                             const LimitesWine& limites = {});

// True while a game started by a launcher (this one or another) runs. Cheap.
bool jogo_aberto();

// The lock file the game's process holds while it runs.
std::filesystem::path arquivo_trava_jogo();

}  // namespace kelvora
