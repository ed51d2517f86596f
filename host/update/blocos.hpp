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

namespace kelvora {

inline constexpr std::size_t BLOCO_MINIMO = 4u << 10;
inline constexpr std::size_t BLOCO_MEDIO = 16u << 10;
inline constexpr std::size_t BLOCO_MAXIMO = 64u << 10;
// The publisher's zstd level: about 7 s of one core per GB here, 1 % larger than level 6.
inline constexpr int NIVEL_ZSTD = 3;
// Files below this size are published whole only (the publisher's default).
inline constexpr std::uint64_t LIMIAR_BLOCOS = 1u << 20;

inline constexpr std::string_view MAGICA_INDICE = "KVINDC01";
inline constexpr const char* CAMINHO_BLOCOS = "/jogo/blocos/";
inline constexpr const char* CAMINHO_INDICES = "/jogo/indices/";

using Hash = std::array<unsigned char, 32>;

struct Bloco {
  Hash sha{};                 // SHA-256 of the uncompressed bytes
  std::uint32_t tamanho = 0;  // uncompressed size
  std::uint32_t guardado = 0; // size in the pack; equal to `tamanho` means stored raw
  std::uint32_t pacote = 0;   // position in `Indice::pacotes`
  std::uint64_t posicao = 0;  // offset inside that pack
};

struct Indice {
  std::uint64_t tamanho = 0;  // the whole file
  std::vector<Hash> pacotes;  // SHA-256 of each pack object named by the chunks
  std::vector<Bloco> blocos;  // in file order
};

// The 256 gear values (splitmix64 from a fixed seed).
const std::array<std::uint64_t, 256>& tabela_gear();

// Length of the chunk that starts at `p`, given `n` bytes available from there
// (n >= BLOCO_MAXIMO unless the file ends within them).
std::size_t comprimento_bloco(const unsigned char* p, std::size_t n);

// Cuts a whole file, calling `cada(offset, bytes)` for each chunk in order; a
// failure from `cada` stops the cut and is returned.
Resultado<void> cortar_arquivo(const std::filesystem::path& arquivo,
                               const std::function<Resultado<void>(std::uint64_t, std::string_view)>& cada);

std::string codificar_indice(const Indice& indice);
// Reads and checks an index: layout, sizes within the format, sizes adding up.
Resultado<Indice> ler_indice(std::string_view bytes);
// The largest index a file of `tamanho` bytes can have (to bound a download).
std::uint64_t limite_indice(std::uint64_t tamanho);

// zstd at NIVEL_ZSTD, or the bytes themselves when that is not smaller.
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
