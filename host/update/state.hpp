#pragma once
// The installation state file "estado.json" in the launcher data folder.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "resultado.hpp"

namespace kelvora {

// That a file of this size and modification time had this content.
struct Registro {
  std::uint64_t tamanho = 0;
  std::uint64_t mtime = 0;
  std::string sha256;
  // The chunk index of that content (64 lower-case hex digits), when the file
  // was installed from an entry that names one.
  std::optional<std::string> indice{};
  bool operator==(const Registro&) const = default;
};

struct Estado {
  std::optional<std::string> versao;
  // The highest manifest sequence an update run accepted here (a manifest below
  // it is refused); written by runs only, as `verificar` saves nothing.
  std::optional<std::uint64_t> sequencia;
  std::map<std::string, Registro> arquivos;
  bool operator==(const Estado&) const = default;
};

// Never fails: anything wrong with the file gives the empty state.
Estado carregar_estado();
Resultado<void> salvar_estado(const Estado& estado);
// The record of a path, or nothing.
const Registro* registro_de(const Estado& estado, const std::string& caminho);
// Whole seconds since the epoch; 0 when unknown or before 1970.
std::uint64_t tempo_modificacao(const std::filesystem::path& caminho);

// The file's text form and its strict reading (exposed for tests and tools).
// Members the reader does not know are skipped (newer launchers may add some).
// The records' chunk indices live in a member of their own, "indices" (path to
// index), since a record is a fixed three-item array that older launchers read
// strictly.
std::string codificar_estado(const Estado& estado);
std::optional<Estado> decodificar_estado(std::string_view texto);

}  // namespace kelvora
