#pragma once
// The installation state file "estado.json" in the launcher data folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "resultado.hpp"
#include "update/resumo.hpp"

namespace kelvora {

// That a file of this size and modification time had this content.
struct Registro {
  std::uint64_t tamanho = 0;
  std::uint64_t mtime = 0;
  Resumo sha256;
  // The chunk index of that content (64 lower-case hex digits), when the file
  // was installed from an entry that names one.
  std::optional<Resumo> indice{};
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

// Records written with the state without being held in `Estado::arquivos`: the
// commit of a release of 100,000 files would otherwise hold every path and
// record a second time beside the manifest.
struct Acrescimos {
  std::size_t quantos = 0;
  // The k-th of them, in ascending order of path; no path is in the state's map
  // nor given twice.
  std::function<std::pair<std::string_view, Registro>(std::size_t)> registro;
};

// Never fails: anything wrong with the file gives the empty state.
Estado carregar_estado();
Resultado<void> salvar_estado(const Estado& estado, const Acrescimos& acrescimos = {});
// The record of a path, or nothing.
const Registro* registro_de(const Estado& estado, const std::string& caminho);
// Whole seconds since the epoch; 0 when unknown or before 1970.
std::uint64_t tempo_modificacao(const std::filesystem::path& caminho);

// The file's text form and its strict reading (exposed for tests and tools).
// Members the reader does not know are skipped (newer launchers may add some).
// The records' chunk indices live in a member of their own, "indices" (path to
// index), since a record is a fixed three-item array that older launchers read
// strictly.
std::string codificar_estado(const Estado& estado, const Acrescimos& acrescimos = {});
std::optional<Estado> decodificar_estado(std::string_view texto);

}  // namespace kelvora
