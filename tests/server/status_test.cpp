// The command `status`: the web interface's word, and the TCP probe when it gives none.
#include <chrono>

#include "rede.hpp"
#include "server/status.hpp"
#include "settings.hpp"

using namespace teste;
using namespace std::chrono_literals;
using kelvora::OpcoesStatus;
using kelvora::StatusServidor;

namespace {

// Short times; the probe goes to a listener of the test's own.
OpcoesStatus opcoes(const std::string& base, unsigned short porta_sonda) {
  OpcoesStatus o;
  o.url = base + "/api/status";
  o.tempo_web = 1500ms;
  o.endereco = "127.0.0.1";
  o.porta = porta_sonda;
  o.tempo_sonda = 1500ms;
  return o;
}

std::string mostrar(const StatusServidor& s) { return kelvora::para_json(s).dump(); }

bool endereco_do_jogo_e_loopback() {
  std::string e = kelvora::SERVIDOR_JOGO;
  return e == "127.0.0.1";
}

}  // namespace

class Status : public Isolado {
 protected:
  kelvora::Runtime rt;
};

TEST_F(Status, RespostaDaWebOuSonda) {
  struct Caso {
    const char* nome;
    int codigo;
    std::string corpo;
    const char* tipo;
    bool sondou;  // the probe decided (its listener answers, so online true, no players)
    StatusServidor esperado;
  };
  const std::string grande = R"({"online":false,"x":")" + std::string(1u << 20, 'a') + "\"}";
  const Caso casos[] = {
      {"offline com jogadores", 200, R"({"online": false, "jogadores": 12})", "application/json", false, {false, 12}},
      {"online sem jogadores", 200, R"({"online": true})", "application/json", false, {true, {}}},
      {"jogadores nulo", 200, R"({"online": true, "jogadores": null})", "application/json", false, {true, {}}},
      {"jogadores negativo", 200, R"({"online": true, "jogadores": -1})", "application/json", false, {true, {}}},
      {"jogadores fracionario", 200, R"({"online": true, "jogadores": 3.5})", "application/json", false, {true, {}}},
      {"jogadores 3.0", 200, R"({"online": true, "jogadores": 3.0})", "application/json", false, {true, {}}},
      {"jogadores texto", 200, R"({"online": true, "jogadores": "3"})", "application/json", false, {true, {}}},
      {"jogadores maximo", 200, R"({"online":true,"jogadores":18446744073709551615})", "application/json", false,
       {true, 18446744073709551615ull}},
      {"jogadores acima do maximo", 200, R"({"online":true,"jogadores":18446744073709551616})", "application/json",
       false, {true, {}}},
      {"outros membros ignorados", 200, R"({"versao":"9","online":false,"jogadores":0})", "text/plain", false, {false, 0}},
      {"500 com corpo valido", 500, R"({"online": true, "jogadores": 3})", "application/json", false, {true, 3}},
      {"online como texto", 200, R"({"online": "false", "jogadores": 5})", "application/json", true, {true, {}}},
      {"online como numero", 200, R"({"online": 0})", "application/json", true, {true, {}}},
      {"sem online", 200, R"({"jogadores": 5})", "application/json", true, {true, {}}},
      {"lista", 200, R"([{"online": false}])", "application/json", true, {true, {}}},
      {"pagina de erro html", 502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html", true, {true, {}}},
      {"objeto seguido de texto", 200, R"({"online": false} x)", "application/json", true, {true, {}}},
      {"corpo vazio", 204, "", "application/json", true, {true, {}}},
      {"corpo acima de 1 MiB", 200, grande, "application/json", true, {true, {}}},
  };
  Ouvinte sonda;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    ServidorHttp web;
    web.responder("/api/status", c.codigo, c.corpo, c.tipo);
    const auto o = opcoes(web.base(), sonda.porta());
    const StatusServidor s = esperar(rt, kelvora::consultar_status(o));
    EXPECT_EQ(s, c.esperado) << mostrar(s);
    EXPECT_EQ(sonda.conexoes(), c.sondou ? 1 : 0);
  }
}

TEST_F(Status, SemRespostaDaWebASondaDecide) {
  struct Caso {
    const char* nome;
    bool sonda_ouve;
  };
  for (const Caso c : {Caso{"sonda aceita", true}, Caso{"sonda recusada", false}}) {
    SCOPED_TRACE(c.nome);
    std::optional<Ouvinte> sonda;
    unsigned short porta = porta_fechada();
    if (c.sonda_ouve) porta = sonda.emplace().porta();
    // Web: refused at once, and a server that accepts but never answers.
    Ouvinte calado;
    for (const std::string& base : {"http://127.0.0.1:" + std::to_string(porta_fechada()), calado.base()}) {
      SCOPED_TRACE(base);
      const StatusServidor s = esperar(rt, kelvora::consultar_status(opcoes(base, porta)));
      EXPECT_EQ(s, (StatusServidor{c.sonda_ouve, {}})) << mostrar(s);
    }
  }
}

TEST_F(Status, UrlInvalidaVaiParaASonda) {
  Ouvinte sonda;
  for (const std::string base : {"", "http://[127.0.0.1", "ftp://127.0.0.1:9"}) {
    SCOPED_TRACE(base);
    auto o = opcoes(base, sonda.porta());
    o.url = base + "/api/status";
    EXPECT_EQ(esperar(rt, kelvora::consultar_status(o)), (StatusServidor{true, {}}));
  }
}

TEST_F(Status, SondaQueNinguemAtendeDaOfflineNoPrazo) {
  // A full accept queue makes the kernel drop new connection attempts.
  Ouvinte cheio(0, 0);
  cheio.encher();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(esperar(rt, kelvora::sondar("127.0.0.1", cheio.porta(), 300ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST_F(Status, SondaAparaOEnderecoEResolveNomes) {
  Ouvinte o;
  EXPECT_TRUE(esperar(rt, kelvora::sondar(" \t127.0.0.1\n", o.porta(), 2s)));
  EXPECT_EQ(o.conexoes(), 1);
  EXPECT_FALSE(esperar(rt, kelvora::sondar("127.0.0.1", porta_fechada(), 2s)));
  // A name is looked up (here from the hosts file); nothing at all is no address.
  EXPECT_TRUE(esperar(rt, kelvora::sondar("localhost", o.porta(), 2s)));
  EXPECT_EQ(o.conexoes(), 1);
  EXPECT_FALSE(esperar(rt, kelvora::sondar(" ", o.porta(), 2s)));
  EXPECT_EQ(o.conexoes(), 0);
}

TEST_F(Status, SondaDaPortaDoJogoDeVerdade) {
  if (!endereco_do_jogo_e_loopback()) GTEST_SKIP() << "built with a game server address that is not loopback";
  TravaPortaJogo vez;
  {
    Ouvinte jogo(6900);
    EXPECT_TRUE(esperar(rt, kelvora::sondar(kelvora::SERVIDOR_JOGO, kelvora::PORTA_JOGO, 2s)));
    EXPECT_EQ(jogo.conexoes(), 1);
  }
  EXPECT_FALSE(esperar(rt, kelvora::sondar(kelvora::SERVIDOR_JOGO, kelvora::PORTA_JOGO, 2s)));
}

TEST_F(Status, PeloKelvoraComando) {
  ServidorHttp web;
  web.responder("/api/status", 200, R"({"online": true, "jogadores": 7})");
  auto s = rodar("kelvora-comando", {"status"}, {{"KELVORA_BASE", web.base() + "/"}});
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, "{\"ok\":{\"online\":true,\"jogadores\":7}}\n");

  if (!endereco_do_jogo_e_loopback()) GTEST_SKIP() << "built with a game server address that is not loopback";
  TravaPortaJogo vez;
  Ouvinte jogo(6900);
  s = rodar("kelvora-comando", {"status"}, {{"KELVORA_BASE", "http://127.0.0.1:" + std::to_string(porta_fechada())}});
  EXPECT_EQ(s.out, "{\"ok\":{\"online\":true,\"jogadores\":null}}\n");
  EXPECT_EQ(jogo.conexoes(), 1);
}

// SLOW (about 8 s): the real constants. The web interface accepts and stays
// silent, and the game port swallows connection attempts: offline after the
// 4 s request plus the 4 s probe.
TEST_F(Status, Lento_ConstantesReaisWebEPortaCaladas) {
  if (!endereco_do_jogo_e_loopback()) GTEST_SKIP() << "built with a game server address that is not loopback";
  TravaPortaJogo vez;
  Ouvinte calado;
  Ouvinte jogo(6900, 0);
  jogo.encher();
  teste::definir_ambiente("KELVORA_BASE", calado.base());
  const auto t0 = std::chrono::steady_clock::now();
  const StatusServidor s = esperar(rt, kelvora::status(rt));
  const auto gasto = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(s, (StatusServidor{false, {}}));
  EXPECT_GE(gasto, 7900ms);
  EXPECT_LT(gasto, 20s);
}
