#pragma once
// Fetching a file by chunks: only the chunks that neither the installed file nor
// an interrupted partial file already holds travel, compressed; the whole object
// remains the fallback for any trouble with the index or the chunks.
#include <chrono>
#include <optional>
#include <vector>

#include "net/client.hpp"
#include "runtime/runtime.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"
#include "update/state.hpp"

namespace kelvora {

// What planning one chunked file found: the chunks already in a partial file left
// by an interrupted run, the places of the installed file that hold the others'
// contents, and so what must still travel, known before any chunk is fetched.
struct PlanoBlocos {
  std::vector<bool> feito;     // index entries already in the partial file
  // Per index entry, where the installed file holds its content (~0: nowhere;
  // empty: no installed file), copied from there while the rest travels.
  std::vector<std::uint64_t> origem;
  std::uint64_t indice = 0;    // bytes of the index that travelled (0: it came from the local copy)
  std::uint64_t a_baixar = 0;  // stored bytes of the ranges still to fetch, gaps included
};

// Fetches and checks the file's chunk index (or reads the copy kept in the data
// folder by its hash, `indices_guardados.hpp`), finds the chunks already on disk,
// and measures the ranges still missing. Counts the index
// bytes that travel. Fails on any trouble with the index: the file then comes
// whole. `instalado` is the state's record of the file in place: when it names
// the kept chunk index of that content (same cut), the chunks are found through
// it instead of cutting the file afresh.
awaitable<Resultado<PlanoBlocos>> planejar_blocos(const Arquivo& entrada, const Cliente& cliente,
                                                  Contadores& contadores, Runtime& rt,
                                                  const Registro* instalado = nullptr);

// Brings one file into the game folder like `baixar_arquivo`; with a plan it first
// fetches the missing chunks, and falls back to the whole object (resuming from
// the entries already on disk at the start of the partial file). Without a plan
// and with a chunk index in the entry, it plans first (with `instalado`, as
// `planejar_blocos`).
awaitable<Resultado<Arquivo>> baixar_com_blocos(Arquivo entrada, std::optional<PlanoBlocos> plano,
                                                const Cliente& cliente, Contadores& contadores, Runtime& rt,
                                                std::chrono::milliseconds pausa_base = PAUSA_BASE,
                                                std::chrono::seconds parada = TEMPO_PARADA, Etapa etapa = {},
                                                const Registro* instalado = nullptr);

// The chunk path alone, after planning: fetch the missing ranges (four at a time,
// each tried up to TENTATIVAS_FAIXA times) while the installed file's chunks are
// copied in, check the whole file, move it into place (or leave it in its partial
// file for a staged run). On failure the partial file keeps only its leading
// entries on disk (the whole object resumes from them and checks the whole file).
// Keeps `*etapa.parcela` (or a share of its own) true.
awaitable<Resultado<Arquivo>> montar_por_blocos(const Arquivo& entrada, PlanoBlocos plano,
                                                const Cliente& cliente, Contadores& contadores, Runtime& rt,
                                                std::chrono::milliseconds pausa_base = PAUSA_BASE,
                                                std::chrono::seconds parada = TEMPO_PARADA, Etapa etapa = {});

// KELVORA_SEM_BLOCOS=1: whole objects only, as a launcher that does not know
// `indice` downloads (for a proxy that mangles ranges, and to prove such a
// launcher still installs a chunked release).
bool blocos_desligados();

// Ranges asked of one pack are split at this many stored bytes, so that a large
// run still uses the parallel transfers.
inline constexpr std::uint64_t FAIXA_MAXIMA = 8u << 20;
// Attempts at one range: fewer than a whole object's, since the whole object
// remains after them.
inline constexpr int TENTATIVAS_FAIXA = 3;

}  // namespace kelvora
