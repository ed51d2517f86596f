#pragma once
// Fetching a file by chunks: only the chunks that neither the installed file nor
// an interrupted partial file already holds travel, compressed; the whole object
// remains the fallback for any trouble with the index or the chunks.
#include <chrono>

#include "runtime/runtime.hpp"
#include "update/client.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"
#include "update/state.hpp"

namespace kelvora {

// Brings one file into the game folder like `baixar_arquivo`; when its entry names
// a chunk index it first tries the chunks, and falls back to the whole object
// (resuming from the chunks already verified at the start of the partial file).
awaitable<Resultado<Arquivo>> baixar_com_blocos(Arquivo entrada, const Cliente& cliente, Contadores& contadores,
                                                Runtime& rt, std::chrono::milliseconds pausa_base = PAUSA_BASE,
                                                std::chrono::seconds parada = TEMPO_PARADA,
                                                const Registro* instalado = nullptr);

// The chunk path alone: fetch and check the index, reuse local chunks, fetch the
// missing ones (four ranges at a time), check the whole file, move it into place.
// On failure the partial file keeps only its verified leading chunks, and the
// counters hold nothing of this attempt. `instalado` is the state's record of the
// file in place: when it names the chunk index of that content, the chunks are
// read by offset through it instead of cutting the file afresh.
awaitable<Resultado<Arquivo>> montar_por_blocos(const Arquivo& entrada, const Cliente& cliente,
                                                Contadores& contadores, Runtime& rt,
                                                const Registro* instalado = nullptr);

// Ranges asked of one pack are split at this many stored bytes, so that a large
// run still uses the parallel transfers.
inline constexpr std::uint64_t FAIXA_MAXIMA = 8u << 20;

}  // namespace kelvora
