// End to end: releases made by kelvora-publicar, served by nginx on loopback,
// installed, updated, repaired and resumed after a kill through the command
// driver built against the test key.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <random>
#include <set>

#include "apoio_atualizacao.hpp"
#include "nginx.hpp"

using namespace kelvora;
using namespace std::chrono_literals;

namespace {

class PontaAPonta : public teste::Isolado {
 protected:
  PontaAPonta() {
    std::filesystem::create_directories(site());
    nginx = std::make_unique<teste::Nginx>(site());
    teste::definir_ambiente("KELVORA_BASE", nginx->base());
  }
  std::filesystem::path fonte() const { return tmp / "lancamento"; }
  std::filesystem::path site() const { return tmp / "site"; }

  void publicar(const std::string& versao) {
    auto r = teste::rodar("kelvora-publicar",
                          {"publicar", "--jogo", fonte().string(), "--versao", versao, "--exe", "Kelvora.exe",
                           "--preservar", "config.ini", "--saida", site().string(), "--chave",
                           std::string(KELVORA_CHAVE_TESTE_DIR) + "/chave_privada.pem",
                           // Whole objects: this test follows their requests and Range resumes
                           // (chunked releases have their own tests).
                           "--sem-blocos"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  struct Resultado {
    int status;
    std::vector<Json> eventos;  // payloads
    Json fim;                   // {"ok": ...} or {"erro": ...}
  };
  Resultado comando(const std::vector<std::string>& args) {
    auto s = teste::rodar("kelvora-comando-teste", args);
    Resultado r{s.status, {}, nullptr};
    std::istringstream linhas(s.out);
    std::string linha;
    std::vector<std::string> todas;
    while (std::getline(linhas, linha)) todas.push_back(linha);
    EXPECT_FALSE(todas.empty()) << s.err;
    for (std::size_t i = 0; i + 1 < todas.size(); ++i) {
      // Every event: the name and the payload's members in their order.
      const JsonOrdenado e = JsonOrdenado::parse(todas[i]);
      EXPECT_EQ(e["evento"], "progresso") << todas[i];
      std::vector<std::string> membros;
      for (auto& [k, _] : e["payload"].items()) membros.push_back(k);
      EXPECT_EQ(membros, (std::vector<std::string>{"fase", "feito", "total", "velocidade", "arquivos_feitos",
                                                   "arquivos_total", "arquivo"}))
          << todas[i];
      r.eventos.push_back(Json::parse(todas[i])["payload"]);
    }
    if (!todas.empty()) r.fim = Json::parse(todas.back());
    return r;
  }
  Resultado atualizar(bool reparar) { return comando({"atualizar", reparar ? R"({"reparar":true})" : R"({"reparar":false})"}); }

  // The phases in order, "conferindo" and "baixando" runs collapsed.
  static std::vector<std::string> fases(const Resultado& r) {
    std::vector<std::string> v;
    for (const auto& e : r.eventos) {
      const std::string f = e["fase"];
      if (v.empty() || v.back() != f) v.push_back(f);
    }
    return v;
  }
  std::multiset<std::string> objetos_pedidos(std::size_t desde) {
    std::multiset<std::string> s;
    const auto a = nginx->acessos();
    for (std::size_t i = desde; i < a.size(); ++i)
      if (a[i].uri.starts_with("/jogo/objetos/")) s.insert(a[i].uri.substr(a[i].uri.rfind('/') + 1));
    return s;
  }
  void conferir_igual_a_fonte(const std::vector<std::string>& caminhos) {
    for (const auto& c : caminhos) EXPECT_EQ(teste::ler(jogo() / c), teste::ler(fonte() / c)) << c;
  }

  std::unique_ptr<teste::Nginx> nginx;
};

}  // namespace

TEST_F(PontaAPonta, InstalaAtualizaReparaERetomaDepoisDeMorto) {
  // Release 1.
  teste::escrever(fonte() / "Kelvora.exe", teste::aleatorio(300'000, 1));
  teste::escrever(fonte() / "dados/grande.bin", teste::aleatorio(6 << 20, 2));
  for (int i = 0; i < 12; ++i)
    teste::escrever(fonte() / ("dados/texturas/t" + std::to_string(i) + ".png"), teste::aleatorio(1000 + 777 * i, 10 + i));
  teste::escrever(fonte() / "config.ini", "volume=10\n");
  teste::escrever(fonte() / "velho.dll", "só na versão 1");
  teste::escrever(fonte() / "vazio.txt", "");
  publicar("1.0");

  // A fresh install into an empty folder.
  auto r = atualizar(false);
  ASSERT_EQ(r.status, 0) << r.fim.dump();
  EXPECT_EQ(r.fim, Json({{"ok", "1.0"}}));
  EXPECT_EQ(fases(r), (std::vector<std::string>{"baixando", "pronto"}));
  EXPECT_EQ(r.eventos.back()["arquivos_total"], 17);
  conferir_igual_a_fonte({"Kelvora.exe", "dados/grande.bin", "dados/texturas/t11.png", "config.ini", "velho.dll",
                          "vazio.txt"});
  EXPECT_EQ(carregar_estado().versao, "1.0");
  EXPECT_EQ(carregar_estado().arquivos.size(), 17u);
  for (const auto& a : nginx->acessos()) EXPECT_EQ(a.user_agent, "KelvoraLauncher/0.1.0") << a.uri;

  auto v = comando({"verificar"});
  ASSERT_EQ(v.status, 0);
  EXPECT_EQ(v.fim["ok"]["instalado"], true);
  EXPECT_EQ(v.fim["ok"]["versao_local"], "1.0");
  EXPECT_EQ(v.fim["ok"]["baixar_arquivos"], 0);

  // Release 2: one file changed, one added, one dropped; the preserved file changed
  // by the publisher and by the player; a file the player added.
  teste::escrever(fonte() / "Kelvora.exe", teste::aleatorio(300'001, 3));
  teste::escrever(fonte() / "dados/novo.bin", teste::aleatorio(50'000, 4));
  std::filesystem::remove(fonte() / "velho.dll");
  teste::escrever(fonte() / "config.ini", "volume=5\nnovo=1\n");
  publicar("2.0");
  teste::escrever(jogo() / "config.ini", "volume=1 (do jogador)\n");
  teste::escrever(jogo() / "meu-mod.txt", "do jogador");
  auto n = nginx->acessos().size();
  r = atualizar(false);
  ASSERT_EQ(r.status, 0) << r.fim.dump();
  EXPECT_EQ(r.fim, Json({{"ok", "2.0"}}));
  EXPECT_EQ(objetos_pedidos(n), (std::multiset<std::string>{sha256_arquivo(fonte() / "Kelvora.exe").value(),
                                                            sha256_arquivo(fonte() / "dados/novo.bin").value()}));
  EXPECT_FALSE(std::filesystem::exists(jogo() / "velho.dll"));
  EXPECT_EQ(teste::ler(jogo() / "config.ini"), "volume=1 (do jogador)\n");
  EXPECT_EQ(teste::ler(jogo() / "meu-mod.txt"), "do jogador");
  conferir_igual_a_fonte({"Kelvora.exe", "dados/novo.bin", "dados/grande.bin"});
  EXPECT_EQ(carregar_estado().versao, "2.0");

  // A repair reads every file again and fetches only the one damaged in place.
  const auto grande = jogo() / "dados/grande.bin";
  const auto antes = std::filesystem::last_write_time(grande);
  {
    const int fd = ::open(grande.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "XXXX", 4, 1 << 20), 4);
    ::close(fd);
  }
  std::filesystem::last_write_time(grande, antes);
  n = nginx->acessos().size();
  r = atualizar(true);
  ASSERT_EQ(r.status, 0) << r.fim.dump();
  EXPECT_EQ(fases(r), (std::vector<std::string>{"conferindo", "baixando", "pronto"}));
  std::size_t conferidos = 0;
  for (const auto& e : r.eventos) conferidos += e["fase"] == "conferindo";
  EXPECT_EQ(conferidos, 16u);  // every file but the preserved one
  EXPECT_EQ(objetos_pedidos(n), (std::multiset<std::string>{sha256_arquivo(fonte() / "dados/grande.bin").value()}));
  conferir_igual_a_fonte({"dados/grande.bin"});

  // Release 3 with a large new file, served slowly; the run is killed in the middle.
  teste::escrever(fonte() / "dados/grande.bin", teste::aleatorio(24 << 20, 5));
  publicar("3.0");
  const auto parcial = jogo() / "dados/grande.bin.part";
  {
    teste::Nginx lento(site(), {.extra_servidor = "limit_rate 3m;"});
    const pid_t pid = teste::iniciar("kelvora-comando-teste", {"atualizar", R"({"reparar":false})"},
                                     {{"KELVORA_BASE", lento.base()}});
    const auto limite = std::chrono::steady_clock::now() + 30s;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < limite &&
           !(std::filesystem::exists(parcial, ec) && std::filesystem::file_size(parcial, ec) >= (4u << 20)))
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(WIFSIGNALED(teste::matar(pid))) << "the run ended before it could be killed";
  }
  const auto tamanho_morto = std::filesystem::file_size(parcial);
  ASSERT_GE(tamanho_morto, 4u << 20);
  ASSERT_LT(tamanho_morto, 24u << 20);
  EXPECT_EQ(carregar_estado().versao, "2.0");

  // Started again, it continues from the partial file and ends with every file right.
  n = nginx->acessos().size();
  r = atualizar(false);
  ASSERT_EQ(r.status, 0) << r.fim.dump();
  EXPECT_EQ(r.fim, Json({{"ok", "3.0"}}));
  const auto acessos = nginx->acessos();
  bool retomou = false;
  for (std::size_t i = n; i < acessos.size(); ++i)
    if (acessos[i].uri.ends_with(sha256_arquivo(fonte() / "dados/grande.bin").value())) {
      EXPECT_EQ(acessos[i].status, 206);
      EXPECT_EQ(acessos[i].range, "bytes=" + std::to_string(tamanho_morto) + "-");
      EXPECT_EQ(acessos[i].bytes, (24u << 20) - tamanho_morto);
      retomou = true;
    }
  EXPECT_TRUE(retomou);
  EXPECT_FALSE(std::filesystem::exists(parcial));
  conferir_igual_a_fonte({"Kelvora.exe", "dados/grande.bin", "dados/novo.bin", "dados/texturas/t0.png", "vazio.txt"});
  EXPECT_EQ(carregar_estado().versao, "3.0");
  v = comando({"verificar"});
  EXPECT_EQ(v.fim["ok"]["baixar_arquivos"], 0);
  EXPECT_EQ(v.fim["ok"]["versao_local"], "3.0");
}

TEST_F(PontaAPonta, ChaveErradaNaoBaixaNada) {
  teste::escrever(fonte() / "Kelvora.exe", "exe");
  teste::escrever(fonte() / "config.ini", "volume=10\n");
  ASSERT_NO_FATAL_FAILURE(publicar("1.0"));
  // The launcher built with the publisher's real key does not trust the test key.
  auto s = teste::rodar("kelvora-comando", {"atualizar", R"({"reparar":false})"});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.out, R"({"erro":"A atualização não tem a assinatura do Kelvora. Por segurança, nada foi baixado."})"
                   "\n");
  EXPECT_FALSE(std::filesystem::exists(jogo() / "Kelvora.exe"));
  for (const auto& a : nginx->acessos()) EXPECT_FALSE(a.uri.starts_with("/jogo/objetos/")) << a.uri;
}

// Two launchers on one data folder: while one command that writes runs, another
// is refused with the launcher's text; reading commands still answer; once the
// first has ended, the lock is free again.
TEST_F(PontaAPonta, SegundoProcessoQueEscreveERecusado) {
  using teste::ServidorCru;
  std::atomic<int> pedidos{0};
  std::atomic<bool> soltar{false};
  // The manifest request of the first command waits until the test lets it go.
  ServidorCru srv([&](int fd, const std::atomic<bool>& parar) {
    ServidorCru::ler_pedido(fd);
    ++pedidos;
    while (!soltar && !parar) std::this_thread::sleep_for(5ms);
  });
  teste::definir_ambiente("KELVORA_BASE", srv.base());
  auto primeiro = std::async(std::launch::async, [] {
    return teste::rodar("kelvora-comando-teste", {"atualizar", R"({"reparar":false})"});
  });
  while (pedidos == 0 && primeiro.wait_for(5ms) != std::future_status::ready) {
  }
  ASSERT_EQ(pedidos, 1);
  for (const std::string nome : {"atualizar", "jogar"}) {
    auto s = teste::rodar("kelvora-comando-teste", {nome, R"({"reparar":true})"});
    EXPECT_EQ(s.status, 1) << nome;
    EXPECT_EQ(s.out, "{\"erro\":\"O launcher já está aberto.\"}\n") << nome;
  }
  EXPECT_EQ(teste::rodar("kelvora-comando-teste", {"info"}).status, 0);
  EXPECT_EQ(pedidos, 1);  // the refused ones asked the server nothing
  soltar = true;
  auto s = primeiro.get();
  EXPECT_EQ(s.status, 1);
  EXPECT_NE(s.out.find("Não consegui falar com o servidor de atualização"), std::string::npos) << s.out;
  // Free again: the next one gets as far as the server.
  s = teste::rodar("kelvora-comando-teste", {"atualizar", R"({"reparar":false})"});
  EXPECT_NE(s.out.find("Não consegui falar com o servidor de atualização"), std::string::npos) << s.out;
}
