// The command `noticias`: only a whole JSON array counts; its elements pass unchanged.
#include <chrono>

#include "rede.hpp"
#include "server/news.hpp"

using namespace teste;
using namespace std::chrono_literals;
using kelvora::JsonOrdenado;

namespace {

std::string aninhado(int niveis) { return std::string(niveis, '[') + std::string(niveis, ']'); }

}  // namespace

class Noticias : public Isolado {
 protected:
  kelvora::Runtime rt;
  JsonOrdenado buscar(const std::string& base) {
    const std::string url = base + "/api/noticias";
    return esperar(rt, kelvora::buscar_noticias(url, 1500ms));
  }
};

TEST_F(Noticias, SoUmaListaInteiraConta) {
  // Twelve items, not all objects, with members the page does not know.
  std::string doze = R"([{"titulo":"Um","data":"2024-05-01","link":"https://k.example/1","texto":"a","autor":"x"},)"
                     R"( 2, "tres", null, true, [4, {"cinco": 5}], {"titulo":"Sete","outro":{"a":[1]}},)"
                     R"( {}, {"data":"ontem"}, 3.25, -1, {"texto":"doze"}])";
  const std::string grande_ok = "[\"" + std::string((4u << 20) - 100, 'a') + "\"]";
  const std::string grande_demais = "[\"" + std::string(4u << 20, 'a') + "\"]";
  struct Caso {
    const char* nome;
    int codigo;
    std::string corpo;
    const char* tipo;
    std::optional<std::string> esperado;  // none: an empty list
  };
  const Caso casos[] = {
      {"lista vazia", 200, "[]", "application/json", "[]"},
      {"doze itens na ordem", 200, doze, "application/json", doze},
      {"espaco em volta", 200, " \r\n\t[1, 2]\n ", "application/json", "[1,2]"},
      {"404 com lista", 404, R"([{"titulo":"x"}])", "application/json", R"([{"titulo":"x"}])"},
      {"objeto com a lista dentro", 200, R"({"noticias":[{"titulo":"x"}]})", "application/json", {}},
      {"lista seguida de texto", 200, R"([{"titulo":"x"}] mais)", "application/json", {}},
      {"duas listas", 200, "[1][2]", "application/json", {}},
      {"texto antes", 200, "x[1]", "application/json", {}},
      {"lista cortada", 200, "[1, 2", "application/json", {}},
      {"pagina html", 500, "<html><body>Erro interno</body></html>", "text/html", {}},
      {"texto json", 200, R"("[1]")", "application/json", {}},
      {"corpo vazio", 204, "", "application/json", {}},
      {"quase 4 MiB", 200, grande_ok, "application/json", grande_ok},
      {"acima de 4 MiB", 200, grande_demais, "application/json", {}},
      {"aninhada a 256 niveis", 200, aninhado(256), "application/json", aninhado(256)},
      {"aninhada a fundo demais", 200, aninhado(200000), "application/json", {}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    ServidorHttp web;
    web.responder("/api/noticias", c.codigo, c.corpo, c.tipo);
    const JsonOrdenado r = buscar(web.base());
    ASSERT_TRUE(r.is_array());
    const JsonOrdenado esperado = c.esperado ? JsonOrdenado::parse(*c.esperado) : JsonOrdenado::array();
    EXPECT_EQ(r, esperado);
    if (c.esperado) {
      EXPECT_EQ(r.dump(), esperado.dump());  // members keep their order too
    }
  }
}

TEST_F(Noticias, SemRespostaUmaListaVazia) {
  Ouvinte calado;  // accepts, never answers
  const std::string bases[] = {"http://127.0.0.1:" + std::to_string(porta_fechada()), calado.base(),
                               "", "http://[127.0.0.1"};
  for (const auto& base : bases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(buscar(base), JsonOrdenado::array());
  }
}

TEST_F(Noticias, PeloKelvoraComando) {
  ServidorHttp web;
  web.responder("/api/noticias", 200, R"([{"titulo":"Bem-vindo","data":"2024-05-01"}, 7])");
  auto s = rodar("kelvora-comando", {"noticias"}, {{"KELVORA_BASE", web.base() + "//"}});
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, "{\"ok\":[{\"titulo\":\"Bem-vindo\",\"data\":\"2024-05-01\"},7]}\n");
  // Nothing listening: still an answer, the empty list.
  s = rodar("kelvora-comando", {"noticias"});
  EXPECT_EQ(s.out, "{\"ok\":[]}\n");
}

// SLOW (about 6 s): the real 6 s bound against a server that never answers.
TEST_F(Noticias, Lento_PrazoRealDeSeisSegundos) {
  Ouvinte calado;
  teste::definir_ambiente("KELVORA_BASE", calado.base());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(esperar(rt, kelvora::noticias(rt)), JsonOrdenado::array());
  const auto gasto = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(gasto, 5900ms);
  EXPECT_LT(gasto, 20s);
}
