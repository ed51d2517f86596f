#pragma once
// The update check: which files must be downloaded.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_estrito.hpp"
#include "runtime/runtime.hpp"
#include "settings.hpp"
#include "update/compartilhado.hpp"
#include "update/manifest.hpp"
#include "update/state.hpp"

namespace kelvora {

class Emissor;

struct Verificacao {
  std::string versao_remota;
  std::optional<std::string> versao_local;
  bool instalado = false;
  std::uint64_t baixar_arquivos = 0;
  std::uint64_t baixar_bytes = 0;
  std::uint64_t total = 0;
};

JsonOrdenado para_json(const Verificacao& v);

// The payload of the event "progresso".
struct Progresso {
  std::string fase;  // "conferindo", "baixando" or "pronto"
  std::uint64_t feito = 0;
  std::uint64_t total = 0;
  std::uint64_t velocidade = 0;
  std::uint64_t arquivos_feitos = 0;
  std::uint64_t arquivos_total = 0;
  std::string arquivo;
};

JsonOrdenado para_json(const Progresso& p);

// Sends one "progresso" event; a failure to send is ignored.
void emitir_progresso(const Emissor& eventos, const Progresso& p);

// Compares the manifest with the game folder and the verification records, in
// manifest order, and lists what must be downloaded. Reads only files whose size
// is right and whose record is missing or stale (every such file in a repair),
// adding a record for each one found right. Blocks: run it on the blocking pool.
Resultado<std::vector<Arquivo>> conferir_arquivos(const Emissor* eventos, const Manifesto& manifesto,
                                                  Estado& estado, bool reparar);
// The same as positions in `manifesto.arquivos`: no copy of the entries (a first
// install lists every one of them).
Resultado<std::vector<std::uint32_t>> conferir_posicoes(const Emissor* eventos, const Manifesto& manifesto,
                                                        Estado& estado, bool reparar);

// Command `verificar`: fetches and accepts the manifest, checks the game folder
// without saving anything, and keeps the manifest for a following `atualizar`.
awaitable<Resultado<Verificacao>> verificar(App& app, Runtime& rt, const Ajustes& ajustes);
awaitable<Resultado<Verificacao>> verificar(App& app, Runtime& rt);

}  // namespace kelvora
