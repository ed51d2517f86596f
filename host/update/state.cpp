#include "update/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "arquivos.hpp"
#include "json_estrito.hpp"
#include "settings.hpp"
#include "update/json_rapido.hpp"

namespace kelvora {

namespace fs = std::filesystem;

std::string codificar_estado(const Estado& e) {
  JsonOrdenado j;
  j["versao"] = e.versao ? JsonOrdenado(*e.versao) : JsonOrdenado(nullptr);
  JsonOrdenado arquivos = JsonOrdenado::object();
  for (const auto& [caminho, r] : e.arquivos)
    arquivos[caminho] = JsonOrdenado::array({r.tamanho, r.mtime, r.sha256});
  j["arquivos"] = std::move(arquivos);
  // Paths come from a signed manifest but may still hold bytes that are not UTF-8.
  return j.dump(-1, ' ', false, JsonOrdenado::error_handler_t::replace);
}

std::optional<Estado> decodificar_estado(std::string_view texto) {
  if (auto e = estado_rapido(texto)) return e;
  return decodificar_estado_geral(texto);
}

std::optional<Estado> decodificar_estado_geral(std::string_view texto) {
  auto lido = ler_json_estrito(texto);
  if (!lido || !lido->is_object()) return std::nullopt;
  const Json& j = *lido;
  Estado e;
  if (auto v = j.find("versao"); v != j.end() && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    e.versao = v->get<std::string>();
  }
  auto arqs = j.find("arquivos");
  if (arqs == j.end() || !arqs->is_object()) return std::nullopt;
  for (const auto& [caminho, reg] : arqs->items()) {
    if (!reg.is_array() || reg.size() != 3 || !reg[0].is_number_unsigned() ||
        !reg[1].is_number_unsigned() || !reg[2].is_string())
      return std::nullopt;
    e.arquivos[caminho] = Registro{reg[0].get<std::uint64_t>(), reg[1].get<std::uint64_t>(),
                                   reg[2].get<std::string>()};
  }
  return e;
}

Estado carregar_estado() {
  // A regular file only: a named pipe there must not hold up `info` or a run.
  auto texto = ler_arquivo_regular(pasta_dados() / "estado.json");
  if (!texto) return {};
  return decodificar_estado(*texto).value_or(Estado{});
}

Resultado<void> salvar_estado(const Estado& estado) {
  const fs::path pasta = pasta_dados();
  if (auto r = criar_pastas(pasta); !r) return r;
  const fs::path tmp = pasta / "estado.json.tmp";
  // Made afresh, never through a link planted at its name.
  if (auto r = escrever_arquivo_novo(tmp, codificar_estado(estado)); !r) return r;
  if (::rename(tmp.c_str(), (pasta / "estado.json").c_str()) != 0) return falha(erro_so(errno));
  return {};
}

std::uint64_t tempo_modificacao(const fs::path& caminho) {
  struct stat st;
  if (::stat(caminho.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

}  // namespace kelvora
