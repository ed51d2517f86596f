#include "server/news.hpp"

#include "net/client.hpp"
#include "settings.hpp"

namespace kelvora {

JsonOrdenado ler_noticias(std::string_view corpo) {
  // Checked first without building anything (nesting bounded, so writing the
  // list out again to the page cannot recurse deeply); only a whole array is
  // then built, in one linear pass.
  LeitorJson l(corpo, {.membros_unicos = false, .profundidade = PROFUNDIDADE_MAXIMA_NOTICIAS});
  auto t = l.espiar();
  if (!t || *t != LeitorJson::Tipo::lista || !l.pular() || !l.terminar()) return JsonOrdenado::array();
  JsonOrdenado doc = JsonOrdenado::parse(corpo, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) return JsonOrdenado::array();
  return doc;
}

awaitable<JsonOrdenado> buscar_noticias(const std::string& url, std::chrono::milliseconds tempo,
                                        std::size_t limite_corpo) {
  const Cliente cliente = criar_cliente();
  // The status code is not looked at: an array that comes with a 404 still counts.
  auto resposta = co_await obter(cliente, url, tempo, limite_corpo);
  if (!resposta) co_return JsonOrdenado::array();
  co_return ler_noticias(resposta->corpo);
}

awaitable<JsonOrdenado> noticias(Runtime&) {
  const std::string url = url_base() + std::string(CAMINHO_NOTICIAS);
  co_return co_await buscar_noticias(url);
}

}  // namespace kelvora
