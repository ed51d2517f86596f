// The command `jogar`: its checks, the game process, and the command driver.
#include <cerrno>
#include <sstream>

#include "resultado.hpp"
#include "wine_falso.hpp"

using namespace teste;
using namespace std::chrono_literals;

class Jogar : public WineFalso {};

TEST_F(Jogar, VerificacoesNaOrdem) {
  struct Caso {
    const char* nome;
    bool atualizando;
    bool instalado;
    bool wine;
    const char* erro;
  };
  const Caso casos[] = {
      {"atualizando vence tudo", true, false, false, "Espere a atualização terminar."},
      {"atualizando com o jogo e o wine", true, true, true, "Espere a atualização terminar."},
      {"não instalado vence o wine", false, false, false, "O jogo ainda não está instalado."},
      {"sem wine", false, true, false, "WINE_FALTANDO"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(bin());
    fs::remove_all(jogo());
    fs::create_directories(bin());
    if (c.instalado) instalar_jogo();
    if (c.wine) instalar_wine(bin());
    kelvora::App app;
    app.atualizando.valor = c.atualizando;
    auto r = jogar(app);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.erro);
    // A refused start touches nothing: no Wine run, no prefix.
    EXPECT_TRUE(execucoes().empty());
    EXPECT_FALSE(fs::exists(prefixo()));
  }
}

TEST_F(Jogar, PastaChamadaKelvoraExeContaComoInstalado) {
  fs::create_directories(jogo() / "Kelvora.exe");
  marcar_preparado();
  instalar_wine(bin());
  ASSERT_TRUE(jogar().has_value());
  pid_jogo();
}

TEST_F(Jogar, PastaDoJogoVaziaEAPastaDeTrabalhoDoLauncher) {
  // KELVORA_PASTA set but empty: the game is looked for, and run, where the launcher runs.
  marcar_preparado();
  instalar_wine(bin());
  instalar_jogo();
  const auto antes = fs::current_path();
  fs::current_path(jogo());
  definir_ambiente("KELVORA_PASTA", "");
  auto r = jogar();
  fs::current_path(antes);
  ASSERT_TRUE(r.has_value()) << r.error();
  pid_jogo();
  const auto runs = execucoes();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].pasta, fs::canonical(jogo()).string());
}

TEST_F(Jogar, WineAchadoNaPastaAtualAbreOJogoNaPastaDele) {
  // An empty PATH entry finds "wine" in the launcher's folder; the game still starts
  // in its own folder, so the program is made absolute before the change of folder.
  marcar_preparado();
  instalar_wine(bin());
  instalar_jogo();
  const auto antes = fs::current_path();
  fs::current_path(bin());
  definir_ambiente("PATH", ":" + sistema().string());
  auto r = jogar();
  fs::current_path(antes);
  ASSERT_TRUE(r.has_value()) << r.error();
  pid_jogo();
  EXPECT_EQ(execucoes().back().pasta, fs::canonical(jogo()).string());
}

TEST_F(Jogar, JogoQueNaoIniciaDaAMensagemComOTextoDoSistema) {
  // Prepared prefix, so the only Wine run is the game's, and it cannot start: the
  // version query takes the program's execute bits away.
  marcar_preparado();
  instalar_wine(bin());
  definir_ambiente("FALSO_VERSAO_QUEBRA", "1");
  instalar_jogo();
  auto r = jogar();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Não consegui abrir o jogo pelo Wine: " + kelvora::erro_so(EACCES));
}

TEST_F(Jogar, PastaDoJogoQueSumiuDaAMensagemDeInicio) {
  // The worker is given a folder that no longer exists: changing into it is part of the start.
  marcar_preparado();
  instalar_wine(bin());
  auto r = kelvora::iniciar_jogo(tmp / "sumiu", "Kelvora.exe", emissor());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Não consegui abrir o jogo pelo Wine: " + kelvora::erro_so(ENOENT));
}

TEST_F(Jogar, RespondeLogoAposIniciarMesmoComOJogoRodandoPorMinutos) {
  marcar_preparado();
  instalar_wine(bin());
  instalar_jogo();
  definir_ambiente("FALSO_JOGO_DORME", "600");
  kelvora::Runtime rt;
  kelvora::App app;
  std::promise<kelvora::Resultado<void>> p;
  asio::co_spawn(rt.tarefas(), kelvora::jogar(app, rt, emissor()),
                 [&p](std::exception_ptr, kelvora::Resultado<void> r) { p.set_value(std::move(r)); });
  auto f = p.get_future();
  // Far below the game's ten minutes: the answer does not wait for the game.
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(f.get().has_value());
  const pid_t pid = pid_jogo();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(estado_processo(pid), 'S');  // still running (asleep), not ended by the launcher
}

TEST_F(Jogar, JogoQueTerminaEColhido) {
  marcar_preparado();
  instalar_wine(bin());
  instalar_jogo();
  ASSERT_TRUE(jogar().has_value());
  const pid_t pid = pid_jogo();
  // A child that ended but was never reaped would stay as a zombie ('Z') for good.
  char estado = 'R';
  for (int i = 0; i < 1000 && (estado = estado_processo(pid)) != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(estado, 0) << "state " << estado;
}

TEST_F(Jogar, PeloKelvoraComandoOJogoSobreviveAoLauncher) {
  instalar_wine(bin());
  instalar_jogo();
  definir_ambiente("FALSO_JOGO_DORME", "600");
  // First start through the driver: preparation, then the game; the driver stays for
  // the early-exit window and then exits, the game running on.
  auto s = rodar("kelvora-comando", {"jogar"});
  EXPECT_EQ(s.status, 0) << s.err;
  const pid_t pid = pid_jogo();
  // Only JSON lines: Wine's and the game's output went to the log.
  std::vector<kelvora::Json> linhas;
  std::istringstream in(s.out);
  for (std::string l; std::getline(in, l);) {
    auto j = kelvora::Json::parse(l, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << l;
    linhas.push_back(j);
  }
  ASSERT_EQ(linhas.size(), 37u) << s.out;
  for (int i = 0; i < 35; ++i) {
    EXPECT_EQ(linhas[i]["evento"], "preparando");
    EXPECT_EQ(linhas[i]["payload"]["passo"], i + 1);
    EXPECT_EQ(linhas[i]["payload"]["total"], 35);
  }
  EXPECT_EQ(linhas[35].dump(), R"({"evento":"jogo","payload":{"estado":"aberto"}})");
  EXPECT_EQ(linhas[36].dump(), R"({"ok":null})");
  EXPECT_EQ(execucoes().size(), 36u);
  EXPECT_TRUE(ler(marcador()).starts_with("kelvora-prefixo 2\n"));
  std::this_thread::sleep_for(200ms);
  const char estado = estado_processo(pid);
  EXPECT_TRUE(estado == 'S' || estado == 'R') << "state " << estado;
  // Another start while it runs, from the driver or in process, is refused; info tells.
  s = rodar("kelvora-comando", {"jogar"});
  EXPECT_EQ(s.out, "{\"erro\":\"O jogo já está aberto.\"}\n");
  EXPECT_EQ(jogar().error(), "O jogo já está aberto.");
  EXPECT_TRUE(kelvora::jogo_aberto());
  s = rodar("kelvora-comando", {"info"});
  EXPECT_NE(s.out.find("\"jogo_aberto\":true}"), std::string::npos) << s.out;
  // Once it ends, a start is allowed again.
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(aguardar([] { return !kelvora::jogo_aberto(); }, 10s));
  definir_ambiente("FALSO_JOGO_DORME", "0");
  fs::remove(tmp / "jogo.pid");
  EXPECT_TRUE(jogar().has_value());
  pid_jogo();
}

TEST_F(Jogar, FimDoJogoEAvisadoECedoComORegistro) {
  marcar_preparado();
  instalar_wine(bin());
  instalar_jogo();
  struct Caso {
    const char* saida;
    const char* codigo;
    const char* sinal;
  } casos[] = {{"3", "3", "null"}, {"sinal", "null", "15"}, {"0", "0", "null"}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.saida);
    fs::remove(tmp / "jogo.pid");
    definir_ambiente("FALSO_JOGO_SAIDA", c.saida);
    const size_t antes = eventos().size();
    ASSERT_TRUE(jogar().has_value());
    pid_jogo();
    ASSERT_TRUE(aguardar([&] { return eventos().size() >= antes + 2; }, 10s));
    const auto ev = eventos();
    EXPECT_EQ(ev[antes], R"(jogo {"estado":"aberto"})");
    auto fim = kelvora::Json::parse(ev[antes + 1].substr(5));
    EXPECT_EQ(fim["estado"], "fechado");
    EXPECT_EQ(fim["codigo"].dump(), c.codigo);
    EXPECT_EQ(fim["sinal"].dump(), c.sinal);
    EXPECT_EQ(fim["cedo"], true);
    const std::string registro = fim["registro"];
    EXPECT_NE(fim["mensagem"].get<std::string>().find(registro), std::string::npos);
    EXPECT_EQ(fs::path(registro).parent_path(), dados() / "logs");
    // The game's own output is in the log, after the launcher's note of the start.
    const std::string log = ler(registro);
    EXPECT_NE(log.find("falso: saida de Kelvora.exe\nfalso: erro de Kelvora.exe\n"), std::string::npos) << log;
  }
}

TEST_F(Jogar, GuardaOsUltimosCincoRegistros) {
  marcar_preparado();
  instalar_wine(bin());
  instalar_jogo();
  for (int i = 0; i < 7; ++i) {
    fs::remove(tmp / "jogo.pid");
    ASSERT_TRUE(jogar().has_value());
    pid_jogo();
    ASSERT_TRUE(aguardar([] { return !kelvora::jogo_aberto(); }, 10s));
  }
  std::vector<std::string> nomes;
  for (const auto& e : fs::directory_iterator(dados() / "logs")) nomes.push_back(e.path().filename());
  EXPECT_EQ(nomes.size(), 5u);
}

TEST_F(Jogar, PeloKelvoraComandoOsErrosChegamComoTexto) {
  auto s = rodar("kelvora-comando", {"jogar"});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.out, "{\"erro\":\"O jogo ainda não está instalado.\"}\n");
  instalar_jogo();
  s = rodar("kelvora-comando", {"jogar"});
  EXPECT_EQ(s.out, "{\"erro\":\"WINE_FALTANDO\"}\n");
  EXPECT_FALSE(fs::exists(prefixo()));
}
