#pragma once
// The chunked release format shared by the publisher and the launcher: where files
// are cut, how the chunk index is laid out, and how chunks are stored.
//
// A file is cut by a gear rolling hash (content-defined, so an insertion moves
// only the cuts near it). Every chunk is stored once, compressed with zstd (or raw
// when that does not shrink it), inside a pack object: the concatenation of the
// chunks a publication added. The file's index lists its chunks in order and
// where each lies, so a launcher fetches runs of missing chunks with one plain
// single-range request each. Both sides must cut at the same places: the
// constants below are part of the format.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resultado.hpp"
#include "update/resumo.hpp"

namespace kelvora {

// Where a gear hash cuts: no chunk shorter than `minimo` (but a file's last) nor
// longer than `maximo`, most near `medio`.
struct Corte {
  std::size_t minimo, medio, maximo;
};
// The first format's cut (indices "KVINDC01"), still read.
inline constexpr Corte CORTE_1{4u << 10, 16u << 10, 64u << 10};
// The current format's ("KVINDC02"): small chunks, so a patch moves little more
// than what changed; first installs take the frames instead (below).
inline constexpr Corte CORTE_2{1u << 10, 4u << 10, 16u << 10};
inline constexpr std::size_t BLOCO_MINIMO = CORTE_2.minimo;
inline constexpr std::size_t BLOCO_MEDIO = CORTE_2.medio;
inline constexpr std::size_t BLOCO_MAXIMO = CORTE_2.maximo;
// Frames: runs of consecutive chunks of a file compressed together, which a
// launcher with nothing to reuse fetches instead of the chunks (per-chunk
// compression loses a few percent). A frame ends after QUADRO_MINIMO bytes at a
// chunk whose hash's first two bytes are below QUADRO_CORTE (so unchanged
// stretches of a file give the same frames in the next release), and never
// passes QUADRO_MAXIMO.
inline constexpr std::size_t QUADRO_MINIMO = 512u << 10;
inline constexpr std::size_t QUADRO_MAXIMO = 2u << 20;
inline constexpr unsigned QUADRO_CORTE = 512;
// The publisher's zstd level: about 7 s of one core per GB here, 1 % larger than level 6.
inline constexpr int NIVEL_ZSTD = 3;
// Files below this size are published whole only (the publisher's default).
inline constexpr std::uint64_t LIMIAR_BLOCOS = 1u << 20;

inline constexpr std::string_view MAGICA_INDICE_1 = "KVINDC01";
inline constexpr std::string_view MAGICA_INDICE = "KVINDC02";
inline constexpr std::string_view MAGICA_TABELA = "KVTABC02";
inline constexpr const char* CAMINHO_BLOCOS = "/jogo/blocos/";
inline constexpr const char* CAMINHO_INDICES = "/jogo/indices/";


struct Bloco {
  Hash sha{};                 // SHA-256 of the uncompressed bytes
  std::uint32_t tamanho = 0;  // uncompressed size
  std::uint32_t guardado = 0; // size in the pack; equal to `tamanho` means stored raw
  std::uint32_t pacote = 0;   // position in `Indice::pacotes`
  std::uint64_t posicao = 0;  // offset inside that pack
};

// A run of consecutive chunks stored as one zstd frame (or raw).
struct Quadro {
  Hash sha{};                 // SHA-256 of the uncompressed bytes
  std::uint32_t tamanho = 0;  // uncompressed size
  std::uint32_t guardado = 0; // size in the pack; equal to `tamanho` means stored raw
  std::uint32_t pacote = 0;
  std::uint64_t posicao = 0;
  std::uint32_t blocos = 0;   // how many chunks of the file it holds
};

struct Indice {
  std::uint64_t tamanho = 0;  // the whole file
  std::vector<Hash> pacotes;  // SHA-256 of each pack object named by the chunks
  std::vector<Bloco> blocos;  // in file order
  Corte corte = CORTE_2;      // how the file was cut
  // KVINDC02: the frames, and the chunk table (a separate object, so that a first
  // install fetches only this small index); `blocos` stays empty until
  // `ler_tabela` or `usar_quadros`.
  std::vector<Quadro> quadros;
  std::optional<Hash> tabela;
  std::uint64_t tamanho_tabela = 0;
  std::uint32_t n_blocos = 0;
  // The chunk table names chunks by the first 16 bytes of their SHA-256 (128
  // bits: half the table's bytes, and still no forgery within reach; the whole
  // file's SHA-256 is checked at the end as always). In memory the rest is zero.
  bool ids_curtos = false;
};

// What an entry of `indice.blocos` names the bytes by: their SHA-256, cut to 16
// bytes when the entries come from a chunk table.
Hash id_bloco(std::string_view bytes, const Indice& indice);
Hash truncar_id(Hash h);

// The 256 gear values (splitmix64 from a fixed seed).
const std::array<std::uint64_t, 256>& tabela_gear();

// Length of the chunk that starts at `p`, given `n` bytes available from there
// (n >= corte.maximo unless the file ends within them).
std::size_t comprimento_bloco(const unsigned char* p, std::size_t n, const Corte& corte = CORTE_2);

// Cuts a whole file, calling `cada(offset, bytes)` for each chunk in order; a
// failure from `cada` stops the cut and is returned.
Resultado<void> cortar_arquivo(const std::filesystem::path& arquivo,
                               const std::function<Resultado<void>(std::uint64_t, std::string_view)>& cada);
Resultado<void> cortar_arquivo(const std::filesystem::path& arquivo, const Corte& corte,
                               const std::function<Resultado<void>(std::uint64_t, std::string_view)>& cada);

// KVINDC01, the first format (52 bytes per chunk); still read, no longer written.
std::string codificar_indice(const Indice& indice);

// KVINDC02: the index names the chunk table by its SHA-256 and size, so the table
// is made first. `indice.tabela` and `tamanho_tabela` are taken from `tabela`.
std::string codificar_tabela(const Indice& indice);
std::string codificar_indice_2(const Indice& indice, std::string_view tabela);

// Reads and checks an index of either format: layout, sizes within the format,
// sizes adding up.
Resultado<Indice> ler_indice(std::string_view bytes);
// Fills `indice.blocos` from its chunk table (whose hash the caller checked).
Resultado<void> ler_tabela(std::string_view bytes, Indice& indice);
// Makes the frames the entries to fetch: the whole file, compressed together.
void usar_quadros(Indice& indice);
// The largest index a file of `tamanho` bytes can have (to bound a download).
std::uint64_t limite_indice(std::uint64_t tamanho);

// zstd at NIVEL_ZSTD, or the bytes themselves when that is not smaller (chunks and frames).
std::string guardar_bloco(std::string_view bytes);
// The chunk's bytes from its stored form, or a failure (bad frame, wrong size).
Resultado<std::string> abrir_bloco(std::string_view guardado, std::uint32_t tamanho);

Hash sha256_de(std::string_view bytes);
std::string hex(const Hash& h);
// 64 lower-case hexadecimal digits, or nothing.
std::optional<Hash> de_hex(std::string_view texto);

// "{base}/jogo/blocos/XX/{hex}" and "{base}/jogo/indices/XX/{hex}".
std::string url_pacote(std::string_view base, std::string_view sha_hex);
std::string url_indice(std::string_view base, std::string_view sha_hex);

}  // namespace kelvora
