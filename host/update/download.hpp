#pragma once
// Download and verification of one game file.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/client.hpp"
#include "runtime/runtime.hpp"
#include "update/manifest.hpp"

namespace kelvora {

// What the downloads of one run share with each other and with its progress reporter.
struct Contadores {
  // Bytes that travelled in this run (whole-object bodies, stored chunks, chunk
  // indices), counted as they arrive and never taken back: bytes thrown away
  // (a corrupt body) travelled too.
  std::atomic<std::uint64_t> bytes{0};
  // Bytes this run expects to travel: the sum of each file's share (what came
  // for it plus what is still to come), kept true as its download learns more
  // (a resume refused, a retry, a fallback to the whole object).
  std::atomic<std::uint64_t> total{0};
  // Files of this run completed so far.
  std::atomic<std::uint64_t> arquivos{0};
  // `caminho` of each file whose download is under way (its attempts and the
  // pauses between them), in the order they started.
  Protegido<std::vector<std::string>> em_curso;
};

// Sets a file's share of `Contadores::total` to `nova`, moving the total with it.
void prever(Contadores& c, std::uint64_t& parcela, std::uint64_t nova);

// What an update run adds to one download.
struct Etapa {
  // Leave the verified content in its partial file ("X.part") instead of moving
  // it into place: the run moves every file of a release together.
  bool no_parcial = false;
  // This file's share of `Contadores::total`, as the run planned it; kept true by
  // the download. Null: the download keeps a share of its own, from zero.
  std::uint64_t* parcela = nullptr;
  // Bytes that travelled for this file before this call (its index and chunks,
  // before a fallback to the whole object): part of its share.
  std::uint64_t ja_vieram = 0;
};

// Brings one file into the game folder: resumes its ".part" file with a Range
// request, hashes the bytes as they arrive, and moves it into place only when the
// SHA-256 matches. Up to four attempts, with pauses of `pausa_base`, twice and
// four times that (2 s, 4 s, 8 s) before the second, third and fourth.
// An attempt that receives less than LENTO_BYTES_POR_SEGUNDO for `parada` has
// stalled: it fails and the next attempt resumes.
// Returns the entry, or the path and the last attempt's message.
// The transfer runs on the client's thread; every other disk operation on the
// runtime's blocking pool.
awaitable<Resultado<Arquivo>> baixar_arquivo(Arquivo entrada, const Cliente& cliente, Contadores& contadores,
                                             Runtime& rt, std::chrono::milliseconds pausa_base = PAUSA_BASE,
                                             std::chrono::seconds parada = TEMPO_PARADA, Etapa etapa = {});

// Adds (entra) or removes a file from `em_curso`.
awaitable<void> marcar_em_curso(Contadores& c, const std::string& caminho, bool entra);

// "arquivo chegou corrompido"
inline constexpr const char* MSG_CORROMPIDO = "arquivo chegou corrompido";
// Another launcher is writing the same partial file (a game folder shared by two
// data folders).
inline constexpr const char* MSG_PARCIAL_EM_USO = "outro launcher está baixando este arquivo";

}  // namespace kelvora
