#include "update/indices_guardados.hpp"

#include <unistd.h>

#include <set>

#include "arquivos.hpp"
#include "settings.hpp"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

fs::path pasta_indices() { return pasta_dados() / "indices"; }

// Only a well-formed name becomes a path.
std::optional<fs::path> caminho_indice(std::string_view sha_hex) {
  if (!de_hex(sha_hex)) return std::nullopt;
  return pasta_indices() / std::string(sha_hex.substr(0, 2)) / std::string(sha_hex);
}

}  // namespace

std::optional<std::string> bytes_guardados(std::string_view sha_hex) {
  const auto caminho = caminho_indice(sha_hex);
  if (!caminho) return std::nullopt;
  auto bytes = ler_arquivo_regular(*caminho);
  if (!bytes || hex(sha256_de(*bytes)) != sha_hex) return std::nullopt;
  return std::move(*bytes);
}

namespace {

// The kept index head itself, its bytes freed once read.
std::optional<Indice> cabeca_guardada(std::string_view sha_hex) {
  auto bytes = bytes_guardados(sha_hex);
  if (!bytes) return std::nullopt;
  auto indice = ler_indice(*bytes);
  if (!indice) return std::nullopt;
  return std::move(*indice);
}

}  // namespace

std::optional<Indice> indice_guardado(std::string_view sha_hex) {
  auto indice = cabeca_guardada(sha_hex);
  if (!indice) return std::nullopt;
  if (indice->tabela) {
    auto tabela = bytes_guardados(hex(*indice->tabela));
    if (!tabela || !ler_tabela(*tabela, *indice)) return std::nullopt;
  }
  return std::move(*indice);
}

std::optional<Indice> trechos_guardados(std::string_view sha_hex) {
  auto indice = cabeca_guardada(sha_hex);
  if (!indice) return std::nullopt;
  if (indice->tabela) usar_quadros(*indice);
  return std::move(*indice);
}

void guardar_indice(std::string_view sha_hex, std::string_view bytes) {
  const auto caminho = caminho_indice(sha_hex);
  if (!caminho || !criar_pastas(caminho->parent_path())) return;
  fs::path tmp = *caminho;
  tmp += ".tmp";
  // Whole or absent under its name: written aside, then renamed.
  if (!escrever_arquivo_novo(tmp, bytes) || ::rename(tmp.c_str(), caminho->c_str()) != 0) ::unlink(tmp.c_str());
}

void podar_indices(const Estado& estado, const Acrescimos& acrescimos) {
  std::set<std::string, std::less<>> nomeados;
  for (const auto& [_, r] : estado.arquivos)
    if (r.indice) nomeados.insert(r.indice->texto());
  for (std::size_t k = 0; k < acrescimos.quantos; ++k)
    if (const auto r = acrescimos.registro(k).second; r.indice) nomeados.insert(r.indice->texto());
  // A named KVINDC02 index keeps its table (KVINDC01 has none).
  std::vector<std::string> tabelas;
  for (const std::string& nome : nomeados) {
    const auto bytes = bytes_guardados(nome);
    if (!bytes) continue;
    if (auto x = ler_indice(*bytes); x && x->tabela) tabelas.push_back(hex(*x->tabela));
  }
  nomeados.insert(tabelas.begin(), tabelas.end());
  std::error_code ec;
  for (fs::directory_iterator sub(pasta_indices(), ec), fim; !ec && sub != fim; sub.increment(ec)) {
    std::error_code e2;
    if (!sub->is_directory(e2) || sub->is_symlink(e2)) continue;
    for (fs::directory_iterator it(sub->path(), e2); !e2 && it != fim; it.increment(e2)) {
      if (nomeados.contains(it->path().filename().native())) continue;
      ::unlink(it->path().c_str());
    }
  }
}

}  // namespace kelvora
