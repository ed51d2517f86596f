#pragma once
// The launcher's own Wine prefix: the environment of every Wine run, running
// Wine commands within time limits, telling whether this Wine can run a 32-bit
// game, and the checked preparation of the prefix's registry.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eventos.hpp"
#include "resultado.hpp"

namespace kelvora {

// What every Wine run of one game start uses.
struct AmbienteWine {
  std::string wine;                // the Wine program path as the lookup found it
  std::filesystem::path prefixo;   // the prefix folder
  bool wine32 = false;             // the program found is named "wine32"
};

// Builds the record for a found Wine program: the prefix is "wine" in the launcher data folder.
AmbienteWine montar_ambiente_wine(std::string wine);

// The prefix folder: "wine" in the launcher data folder, whatever the game folder is.
std::filesystem::path pasta_prefixo();

// The marker whose content says the prefix was prepared, and with what.
inline constexpr const char* MARCADOR_PREFIXO = ".kelvora-configurado";

// Whether this Wine can run 32-bit Windows programs.
enum class Suporte32 { sim, nao, desconhecido };
const char* texto(Suporte32 s);

// Found without running anything: from the program's name ("wine32"), the kind of
// file it is (a 32- or 64-bit loader, or a distribution's wrapper script naming its
// loaders) and, for a 64-bit loader, the 32-bit Windows libraries of the new WoW64
// mode (Wine 9 and later) beside it. `desconhecido` when the packaging is not recognised.
Suporte32 suporte_32bits(const std::string& wine);

// The machine field of a Windows program's PE header (0x14c: 32-bit x86, 0x8664:
// x86-64); nullopt when the file is not such a program or cannot be read.
std::optional<std::uint16_t> maquina_pe(const std::filesystem::path& exe);
inline constexpr std::uint16_t PE_I386 = 0x14c;

// What a prefix was made with, as its marker records it.
struct Feitio {
  std::string versao;   // `wine --version`
  Suporte32 bits32 = Suporte32::desconhecido;
};
std::string texto_marcador(const Feitio& f);

enum class EstadoPrefixo {
  ausente,    // no marker
  legado,     // a marker from an older launcher ("ok", empty, a folder...): proves nothing
  diferente,  // made with another Wine, or before its 32-bit part was there
  atual,      // prepared with this Wine as it is now
};
EstadoPrefixo estado_prefixo(const AmbienteWine& amb, const Feitio& agora);

// WINEPREFIX, WINEDEBUG and (only for a wine32 program) WINEARCH, in that order, then
// LC_ALL=C.UTF-8 when the launcher's locale is not UTF-8 (so non-ASCII paths reach
// Windows programs intact); set on top of the launcher's environment.
std::vector<std::pair<std::string, std::string>> variaveis_wine(const AmbienteWine& amb,
                                                                 const char* debug = "-all");

// Time limits of Wine calls. Measured here: `wineboot -i` 7-23 s (up to 40 s on a
// loaded machine; a whole preparation took 108 s with five builds beside it), one
// `reg add` 0.5-0.8 s, `--version` a few milliseconds. A hung `wineboot` is ended
// in under two minutes; the whole preparation has a wider limit, so a slow machine
// is not cut off (a cut-off preparation starts over from nothing next time).
struct LimitesWine {
  std::chrono::milliseconds wineboot{std::chrono::seconds(100)};
  std::chrono::milliseconds reg{std::chrono::seconds(20)};
  std::chrono::milliseconds total{std::chrono::seconds(300)};
  std::chrono::milliseconds versao{std::chrono::seconds(15)};
  std::chrono::milliseconds wineserver{std::chrono::seconds(10)};
};

// Wine's version line (`wine --version`), trimmed; empty when it printed nothing.
Resultado<std::string> versao_wine(const AmbienteWine& amb, std::chrono::milliseconds limite);

// Ends every Wine process of the prefix (`wineserver -k`), within the time limit.
void encerrar_wineserver(const AmbienteWine& amb, const std::filesystem::path& prefixo,
                         std::chrono::milliseconds limite);

// Where one preparation reports: progress events and the run's log file.
struct Preparacao {
  const Emissor* eventos = nullptr;
  int registro = -1;           // log descriptor for Wine's output (/dev/null when -1)
  std::string registro_nome;   // its path, for messages
  LimitesWine limites;
};

inline constexpr int PASSOS_PREPARACAO = 35;

// The preparation: moves a prefix whose marker is not current aside (to "wine.anterior"),
// creates the folder, runs `wineboot -i` and the 34 registry writes (each one even
// when an earlier one failed), and writes the marker only when every run ended with
// status 0. A run that outlasts its limit is ended with its process group and the
// prefix's wineserver, and the preparation stops there.
Resultado<void> preparar_prefixo(const AmbienteWine& amb, const Feitio& feitio, const Preparacao& prep);

}  // namespace kelvora
