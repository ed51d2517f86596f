#include "update/manifest.hpp"

#include "json_estrito.hpp"
#include "settings.hpp"
#include "texto.hpp"
#include "update/base64.hpp"
#include "update/client.hpp"
#include "update/ed25519.hpp"
#include "update/json_rapido.hpp"

namespace kelvora {

namespace {

// A short rendering of an unexpected value for the description.
std::string mostrar(const Json& v) {
  std::string s = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (s.size() > 40) {
    s.resize(37);
    s += "...";
  }
  return s;
}

std::string onde(const std::string& local, const char* membro) {
  return local.empty() ? std::string("`") + membro + "`" : "`" + local + "." + membro + "`";
}

// Fetches a required member of the expected kind, or describes what is wrong.
Resultado<const Json*> membro(const Json& obj, const char* nome, const std::string& local) {
  auto it = obj.find(nome);
  if (it == obj.end())
    return falha(std::string("missing field `") + nome + "`" + (local.empty() ? "" : " in `" + local + "`"));
  return &*it;
}

Resultado<std::string> texto(const Json& obj, const char* nome, const std::string& local) {
  auto m = membro(obj, nome, local);
  if (!m) return falha(m.error());
  if (!(*m)->is_string())
    return falha("invalid type at " + onde(local, nome) + ": " + mostrar(**m) + ", expected a string");
  return (*m)->get<std::string>();
}

Resultado<std::uint64_t> inteiro(const Json& obj, const char* nome, const std::string& local) {
  auto m = membro(obj, nome, local);
  if (!m) return falha(m.error());
  // The reader keeps integers up to 2^64 - 1 as unsigned; negatives, fractions and
  // larger numbers arrive as other kinds.
  if (!(*m)->is_number_unsigned())
    return falha("invalid value at " + onde(local, nome) + ": " + mostrar(**m) +
                 ", expected a non-negative integer that fits in 64 bits");
  return (*m)->get<std::uint64_t>();
}

}  // namespace

Resultado<Manifesto> ler_manifesto(std::string_view t) {
  if (auto m = manifesto_rapido(t)) return std::move(*m);
  return ler_manifesto_geral(t);
}

Resultado<Manifesto> ler_manifesto_geral(std::string_view t) {
  auto lido = ler_json_estrito(t);
  if (!lido) return falha(lido.error());
  const Json& j = *lido;
  if (!j.is_object()) return falha("invalid type: " + mostrar(j) + ", expected the manifest object");
  Manifesto m;
  auto versao = texto(j, "versao", "");
  if (!versao) return falha(versao.error());
  m.versao = std::move(*versao);
  auto exe = texto(j, "exe", "");
  if (!exe) return falha(exe.error());
  m.exe = std::move(*exe);
  auto total = inteiro(j, "total", "");
  if (!total) return falha(total.error());
  m.total = *total;
  auto arqs = membro(j, "arquivos", "");
  if (!arqs) return falha(arqs.error());
  if (!(*arqs)->is_array())
    return falha("invalid type at `arquivos`: " + mostrar(**arqs) + ", expected an array");
  m.arquivos.reserve((*arqs)->size());
  std::size_t i = 0;
  for (const Json& a : **arqs) {
    const std::string local = "arquivos[" + std::to_string(i++) + "]";
    if (!a.is_object()) return falha("invalid type at `" + local + "`: " + mostrar(a) + ", expected an object");
    Arquivo arq;
    auto caminho = texto(a, "caminho", local);
    if (!caminho) return falha(caminho.error());
    arq.caminho = std::move(*caminho);
    auto tamanho = inteiro(a, "tamanho", local);
    if (!tamanho) return falha(tamanho.error());
    arq.tamanho = *tamanho;
    auto sha = texto(a, "sha256", local);
    if (!sha) return falha(sha.error());
    arq.sha256 = std::move(*sha);
    if (auto p = a.find("preservar"); p != a.end()) {
      if (!p->is_boolean())
        return falha("invalid type at " + onde(local, "preservar") + ": " + mostrar(*p) + ", expected a boolean");
      arq.preservar = p->get<bool>();
    }
    if (a.contains("indice")) {
      auto indice = texto(a, "indice", local);
      if (!indice) return falha(indice.error());
      arq.indice = std::move(*indice);
    }
    m.arquivos.push_back(std::move(arq));
  }
  return m;
}

Resultado<std::string> decodificar_chave(std::string_view texto_chave) {
  auto chave = decodificar_base64(aparar(texto_chave));
  if (!chave) return falha(chave.error());
  if (chave->size() != 32) return falha("chave pública inválida");
  if (auto p = ponto_ed25519(*chave); !p) return falha(p.error());
  return chave;
}

Resultado<Manifesto> aceitar_manifesto(const Envelope& e, std::string_view chave_publica) {
  auto chave = decodificar_chave(chave_publica);
  if (!chave) return falha(chave.error());
  auto assinatura = decodificar_base64(aparar(e.assinatura));
  if (!assinatura) return falha(assinatura.error());
  if (assinatura->size() != 64) return falha("signature error");
  // The exact bytes of the unescaped string: no trimming, no re-serialisation.
  if (!verificar_ed25519(*chave, e.manifesto, *assinatura)) return falha(MSG_ASSINATURA);
  auto m = ler_manifesto(e.manifesto);
  if (!m) return falha("Manifesto inválido: " + m.error());
  return m;
}

awaitable<Resultado<Manifesto>> baixar_manifesto(const Ajustes& ajustes) {
  OpcoesCliente opcoes;
  opcoes.tempo_conexao = ajustes.tempo_conexao;
  auto envelope = co_await buscar_envelope(ajustes.tempo_manifesto, opcoes);
  if (!envelope) co_return falha(envelope.error());
  co_return aceitar_manifesto(*envelope, ajustes.chave);
}

Resultado<std::filesystem::path> caminho_local(std::string_view caminho) {
  return caminho_local(caminho, pasta_jogo());
}

bool caminho_aceito(std::string_view caminho) {
  // A NUL byte would cut the path short at the system call, so the file written
  // would not be the one named; no file name can hold it anyway.
  if (caminho.starts_with('/') || caminho.find('\\') != std::string_view::npos ||
      caminho.find('\0') != std::string_view::npos)
    return false;
  bool primeira = true;
  std::size_t i = 0;
  while (i <= caminho.size()) {
    std::size_t fim = caminho.find('/', i);
    if (fim == std::string_view::npos) fim = caminho.size();
    const std::string_view parte = caminho.substr(i, fim - i);
    i = fim + 1;
    if (parte.empty()) continue;
    if (parte == "..") return false;
    if (parte == ".") {
      if (primeira) return false;
      continue;
    }
    primeira = false;
  }
  return true;
}

Resultado<std::filesystem::path> caminho_local(std::string_view caminho, const std::filesystem::path& pasta) {
  if (!caminho_aceito(caminho)) return falha("caminho inválido no manifesto: " + std::string(caminho));
  return pasta / caminho;
}

}  // namespace kelvora
