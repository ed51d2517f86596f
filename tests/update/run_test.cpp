// The update and repair run: events, four downloads at a time, removals, the
// state in both outcomes and every failure, against a scripted loopback server.
#include <sys/stat.h>

#include <condition_variable>
#include <future>

#include "apoio_atualizacao.hpp"
#include "update/run.hpp"

using namespace kelvora;
using namespace std::chrono_literals;

namespace {

std::string bytes(std::size_t n, int semente) {
  std::string s(n, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(semente) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class Atualizacao : public teste::BaseAtualizacao {
 protected:
  Atualizacao() { aj.pausa_base = 30ms; }
  Resultado<std::string> rodar(bool reparar = false) { return atualizar_agora(reparar); }
  std::future<Resultado<std::string>> iniciar(bool reparar = false) {
    return asio::co_spawn(
        rt.tarefas(),
        [this, reparar]() -> awaitable<Resultado<std::string>> {
          co_return co_await atualizar(app, rt, ev.emissor, reparar, aj);
        },
        asio::use_future);
  }
  void conferir_instalados(const std::vector<teste::ArquivoTeste>& arquivos) {
    for (const auto& a : arquivos) EXPECT_EQ(teste::ler(jogo() / a.caminho), a.conteudo) << a.caminho;
  }
  std::size_t pedidos_de_objetos() { return pub.pedidos().size(); }
};

std::vector<teste::ArquivoTeste> versao1() {
  return {{"Kelvora.exe", bytes(5000, 1)},
          {"dados/mapa.bin", bytes((2 << 20) + 123, 2)},
          {"dados/sons/a.ogg", bytes(70'000, 3)},
          {"dados/vazio.bin", ""},
          {"config.ini", "volume=10\n", true},
          {"leia-me.txt", "Bem-vindo ao Kelvora\n"}};
}

std::uint64_t soma(const std::vector<teste::ArquivoTeste>& v) {
  std::uint64_t t = 0;
  for (auto& a : v) t += a.conteudo.size();
  return t;
}

}  // namespace

TEST_F(Atualizacao, InstalaEmPastaVaziaComOsEventosNaOrdem) {
  const auto arquivos = versao1();
  pub.publicar("1.0", "Kelvora.exe", arquivos);
  auto r = rodar();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "1.0");
  conferir_instalados(arquivos);
  EXPECT_FALSE(app.atualizando.valor);

  // The state: the version and one record per file, with its time on disk.
  Estado e = carregar_estado();
  EXPECT_EQ(e.versao, "1.0");
  ASSERT_EQ(e.arquivos.size(), arquivos.size());
  for (const auto& a : arquivos)
    EXPECT_EQ(e.arquivos[a.caminho],
              (Registro{a.conteudo.size(), tempo_modificacao(jogo() / a.caminho), teste::sha256_de(a.conteudo)}));
  for (const auto& p : std::filesystem::recursive_directory_iterator(jogo()))
    EXPECT_FALSE(p.path().string().ends_with(".part")) << p.path();

  // Nothing to read in an empty folder: "baixando" events, then one "pronto".
  EXPECT_EQ(ev.fases(), (std::vector<std::string>{"baixando", "pronto"}));
  const auto lista = ev.lista();
  const auto total = std::to_string(soma(arquivos));
  EXPECT_EQ(lista.back().payload, R"({"fase":"pronto","feito":)" + total + R"(,"total":)" + total +
                                      R"(,"velocidade":0,"arquivos_feitos":6,"arquivos_total":6,"arquivo":""})");
  const Json primeiro = lista.front().json();
  EXPECT_EQ(teste::membros(lista.front().payload),
            (std::vector<std::string>{"fase", "feito", "total", "velocidade", "arquivos_feitos", "arquivos_total",
                                      "arquivo"}));
  EXPECT_EQ(primeiro["velocidade"], 0);
  EXPECT_EQ(primeiro["total"], soma(arquivos));
  EXPECT_EQ(primeiro["arquivos_total"], 6);
  // The reporter was stopped: nothing comes after "pronto".
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(ev.lista().size(), lista.size());
}

TEST_F(Atualizacao, QuatroDownloadsDeCadaVezNaOrdemDaLista) {
  std::vector<teste::ArquivoTeste> arquivos;
  for (int i = 0; i < 9; ++i) arquivos.push_back({"f" + std::to_string(i) + ".bin", bytes(1000 + i, 10 + i)});
  pub.publicar("1.0", "f0.bin", arquivos);
  std::mutex m;
  int agora = 0, pico = 0;
  std::vector<std::string> chegada;
  pub.antes_de_responder = [&](const std::string& caminho) {
    {
      std::lock_guard lk(m);
      chegada.push_back(caminho);
      pico = std::max(pico, ++agora);
    }
    std::this_thread::sleep_for(120ms);
    std::lock_guard lk(m);
    --agora;
  };
  auto r = rodar();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(pico, 4);
  ASSERT_EQ(chegada.size(), 9u);
  // The first four start together; each later one starts only as one finishes, in list order.
  std::vector<std::string> primeiros(chegada.begin(), chegada.begin() + 4);
  std::sort(primeiros.begin(), primeiros.end());
  EXPECT_EQ(primeiros, (std::vector<std::string>{"f0.bin", "f1.bin", "f2.bin", "f3.bin"}));
  EXPECT_EQ(chegada[8], "f8.bin");
  conferir_instalados(arquivos);
}

TEST_F(Atualizacao, SegundaChamadaDuranteUmaCorridaERecusada) {
  pub.publicar("1.0", "Kelvora.exe", versao1());
  std::mutex m;
  std::condition_variable cv;
  bool chegou = false, soltar = false;
  pub.antes_de_responder = [&](const std::string&) {
    std::unique_lock lk(m);
    chegou = true;
    cv.notify_all();
    cv.wait(lk, [&] { return soltar; });
  };
  auto primeira = iniciar();
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return chegou; }));
  }
  auto segunda = rodar(true);
  ASSERT_FALSE(segunda);
  EXPECT_EQ(segunda.error(), "Já estou atualizando.");
  {
    std::lock_guard lk(m);
    soltar = true;
    cv.notify_all();
  }
  auto r = primeira.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "1.0");
  // The flag is clear again.
  EXPECT_TRUE(rodar());
}

TEST_F(Atualizacao, NadaABaixarRemoveSoOQueOEstadoRegistrou) {
  const auto arquivos = versao1();
  pub.publicar("1.0", "Kelvora.exe", arquivos);
  for (const auto& a : arquivos) teste::escrever(jogo() / a.caminho, a.conteudo);
  teste::escrever(jogo() / "velho/antigo.dll", "da versão anterior");
  teste::escrever(jogo() / "meu-mod.txt", "do jogador");
  Estado e;
  e.versao = "0.9";
  for (const auto& a : arquivos)
    e.arquivos[a.caminho] = {a.conteudo.size(), tempo_modificacao(jogo() / a.caminho), teste::sha256_de(a.conteudo)};
  e.arquivos["velho/antigo.dll"] = {18, tempo_modificacao(jogo() / "velho/antigo.dll"), "x"};
  e.arquivos["velho/sumiu.dll"] = {1, 1, "y"};  // recorded, already gone
  ASSERT_TRUE(salvar_estado(e));

  auto r = rodar();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "1.0");
  EXPECT_EQ(pedidos_de_objetos(), 0u);
  EXPECT_EQ(ev.lista().back().payload,
            R"({"fase":"pronto","feito":0,"total":0,"velocidade":0,"arquivos_feitos":0,"arquivos_total":0,"arquivo":""})");
  EXPECT_TRUE(ev.de_fase("conferindo").empty());
  EXPECT_FALSE(std::filesystem::exists(jogo() / "velho/antigo.dll"));
  EXPECT_TRUE(std::filesystem::is_directory(jogo() / "velho"));  // folders are left alone
  EXPECT_EQ(teste::ler(jogo() / "meu-mod.txt"), "do jogador");
  Estado depois = carregar_estado();
  EXPECT_EQ(depois.versao, "1.0");
  EXPECT_EQ(depois.arquivos.size(), arquivos.size());
  EXPECT_FALSE(depois.arquivos.contains("velho/antigo.dll"));
  EXPECT_FALSE(depois.arquivos.contains("velho/sumiu.dll"));
}

TEST_F(Atualizacao, UmArquivoQueFalhaNaoImpedeOsOutrosEContinuaDepois) {
  std::vector<teste::ArquivoTeste> arquivos;
  for (int i = 0; i < 10; ++i) arquivos.push_back({"f" + std::to_string(i) + ".bin", bytes(200'000, 30 + i)});
  pub.publicar("1.0", "f0.bin", arquivos);
  const std::string sha7 = teste::sha256_de(arquivos[7].conteudo);
  std::atomic<bool> cortar{true};
  // While `cortar`, f7 breaks at byte 80,000 on every attempt.
  s.srv.set_pre_routing_handler([&](const httplib::Request& q, httplib::Response& r) {
    if (!cortar || q.path.find(sha7) == std::string::npos) return httplib::Server::HandlerResponse::Unhandled;
    const std::string conteudo = arquivos[7].conteudo;
    r.set_content_provider(conteudo.size(), "application/octet-stream",
                           [conteudo](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset >= 80'000) return false;
                             sink.write(conteudo.data() + offset, 80'000 - offset);
                             return true;
                           });
    return httplib::Server::HandlerResponse::Handled;
  });
  auto r = rodar();
  ASSERT_FALSE(r);
  const std::string prefixo = "1 arquivo não foi baixado. Tente de novo (continua de onde parou).\nf7.bin: ";
  EXPECT_TRUE(r.error().starts_with(prefixo)) << r.error();
  EXPECT_GT(r.error().size(), prefixo.size());
  EXPECT_TRUE(ev.de_fase("pronto").empty());
  // Nothing is put in place before every file is verified: no state, no file
  // under its name; the nine verified files wait in their partial files.
  EXPECT_FALSE(std::filesystem::exists(dados() / "estado.json"));
  for (int i = 0; i < 10; ++i) {
    const auto f = jogo() / ("f" + std::to_string(i) + ".bin");
    EXPECT_FALSE(std::filesystem::exists(f)) << f;
    if (i != 7) EXPECT_EQ(teste::ler(f.string() + ".part"), arquivos[i].conteudo) << f;
  }
  EXPECT_EQ(std::filesystem::file_size(jogo() / "f7.bin.part"), 80'000u);

  // The next run fetches only the missing file, from where it stopped; the
  // verified partial files are taken as they are. Only the bytes that travel count.
  cortar = false;
  pub.limpar_pedidos();
  r = rodar();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(pub.pedidos().size(), 1u);
  EXPECT_EQ(pub.pedidos()[0].caminho, "f7.bin");
  EXPECT_EQ(pub.pedidos()[0].range, "bytes=80000-");
  conferir_instalados(arquivos);
  EXPECT_EQ(carregar_estado().versao, "1.0");
  EXPECT_EQ(carregar_estado().arquivos.size(), 10u);
  EXPECT_EQ(ev.de_fase("pronto").back()["total"], 120'000);
  EXPECT_EQ(ev.de_fase("pronto").back()["feito"], 120'000);
  EXPECT_FALSE(std::filesystem::exists(dados() / "parciais.conferidos"));
}

TEST_F(Atualizacao, ReparoLeTudoERefazOQueEstiverEstragado) {
  const auto arquivos = versao1();
  pub.publicar("1.0", "Kelvora.exe", arquivos);
  ASSERT_TRUE(rodar());
  pub.limpar_pedidos();

  // An intact installation: every present, non-preserved file read, nothing fetched.
  teste::Eventos reparo;
  auto r = teste::esperar_tarefa(rt, [&]() -> awaitable<Resultado<std::string>> {
    co_return co_await atualizar(app, rt, reparo.emissor, true, aj);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "1.0");
  const auto conferidos = reparo.de_fase("conferindo");
  ASSERT_EQ(conferidos.size(), 5u);
  std::vector<std::string> nomes;
  for (const auto& c : conferidos) nomes.push_back(c["arquivo"]);
  EXPECT_EQ(nomes, (std::vector<std::string>{"Kelvora.exe", "dados/mapa.bin", "dados/sons/a.ogg", "dados/vazio.bin",
                                             "leia-me.txt"}));
  EXPECT_EQ(conferidos[4]["feito"], 5);  // its position in the manifest
  EXPECT_EQ(pedidos_de_objetos(), 0u);
  EXPECT_EQ(reparo.lista().back().json()["total"], 0);

  // A file damaged in place, size and time kept: an update does not notice, a repair does.
  const auto p = jogo() / "dados/mapa.bin";
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  std::string estragado = teste::ler(p);
  estragado[1000] ^= 0x20;
  teste::escrever(p, estragado);
  const timespec tempos[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), tempos, 0), 0);
  ASSERT_TRUE(rodar(false));
  EXPECT_EQ(pedidos_de_objetos(), 0u);
  ASSERT_TRUE(rodar(true));
  ASSERT_EQ(pub.pedidos().size(), 1u);
  EXPECT_EQ(pub.pedidos()[0].caminho, "dados/mapa.bin");
  conferir_instalados(arquivos);
}

TEST_F(Atualizacao, UsaOManifestoQueOVerificarGuardou) {
  pub.publicar("1.0", "Kelvora.exe", versao1());
  auto v = teste::esperar_tarefa(rt, [this]() -> awaitable<Resultado<Verificacao>> {
    co_return co_await verificar(app, rt, aj);
  });
  ASSERT_TRUE(v);
  auto v2 = versao1();
  v2[0].conteudo = "executável novo";
  pub.publicar("2.0", "Kelvora.exe", v2);
  auto r = rodar();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "1.0");
  // With nothing cached (a fresh start), the run fetches and checks one itself,
  // and does not cache it.
  App outro;
  r = teste::esperar_tarefa(rt, [&]() -> awaitable<Resultado<std::string>> {
    co_return co_await atualizar(outro, rt, ev.emissor, false, aj);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "2.0");
  EXPECT_FALSE(outro.manifesto.valor);
  EXPECT_EQ(teste::ler(jogo() / "Kelvora.exe"), "executável novo");
}

TEST_F(Atualizacao, EstadoQueNaoSalvaDevolveOErroSemPronto) {
  const auto arquivos = versao1();
  pub.publicar("1.0", "Kelvora.exe", arquivos);
  Estado velho;
  velho.versao = "0.9";
  ASSERT_TRUE(salvar_estado(velho));
  std::filesystem::create_directories(dados() / "estado.json.tmp" / "x");
  auto r = rodar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(ev.de_fase("pronto").empty());
  // The state could not say that files are being replaced: none was.
  EXPECT_EQ(carregar_estado().versao, "0.9");
  for (const auto& a : arquivos) EXPECT_FALSE(std::filesystem::exists(jogo() / a.caminho)) << a.caminho;
  EXPECT_FALSE(app.atualizando.valor);

  // Once the state can be saved, the verified partial files go into place as they are.
  std::filesystem::remove_all(dados() / "estado.json.tmp");
  pub.limpar_pedidos();
  r = rodar();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(pedidos_de_objetos(), 0u);
  conferir_instalados(arquivos);
  EXPECT_EQ(carregar_estado().versao, "1.0");
}

TEST_F(Atualizacao, FalhasAntesDosDownloadsNaoEmitemNemSalvam) {
  // No manifest.
  auto r = rodar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Manifesto ilegível: parse error at line 1, column 1: empty input");
  // A path outside the game folder, and the empty path (the game folder itself).
  pub.publicar("1.0", "Kelvora.exe", {{"Kelvora.exe", "x"}, {"../fora.txt", "y"}});
  r = rodar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "caminho inválido no manifesto: ../fora.txt");
  pub.publicar("1.0", "Kelvora.exe", {{"Kelvora.exe", "x"}, {"", "y"}});
  r = rodar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "caminho inválido no manifesto: ");
  // A game folder that cannot be created.
  pub.publicar("1.0", "Kelvora.exe", {{"Kelvora.exe", "x"}});
  teste::escrever(tmp / "arquivo", "no caminho");
  teste::definir_ambiente("KELVORA_PASTA", (tmp / "arquivo" / "jogo").string());
  r = rodar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");

  EXPECT_TRUE(ev.lista().empty());
  EXPECT_FALSE(std::filesystem::exists(dados() / "estado.json"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "fora.txt"));
  EXPECT_FALSE(app.atualizando.valor);
}

TEST_F(Atualizacao, ProgressoACadaQuartoDeSegundoComVelocidadeMedia) {
  const std::string grande = bytes(2'000'000, 99);
  pub.publicar("1.0", "g.bin", {{"g.bin", grande}});
  // About 1 MB/s: 2 s of download.
  s.srv.set_pre_routing_handler([&](const httplib::Request& q, httplib::Response& r) {
    if (!q.path.starts_with("/jogo/objetos/")) return httplib::Server::HandlerResponse::Unhandled;
    r.set_content_provider(grande.size(), "application/octet-stream",
                           [&grande](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             std::this_thread::sleep_for(50ms);
                             sink.write(grande.data() + offset, std::min<std::size_t>(50'000, grande.size() - offset));
                             return true;
                           });
    return httplib::Server::HandlerResponse::Handled;
  });
  const auto inicio = std::chrono::steady_clock::now();
  ASSERT_TRUE(rodar());
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  const auto baixando = ev.de_fase("baixando");
  // Four per second, give or take the machine's load.
  EXPECT_GE(baixando.size(), static_cast<std::size_t>(segundos * 4 * 0.6));
  EXPECT_LE(baixando.size(), static_cast<std::size_t>(segundos * 4) + 2);
  EXPECT_EQ(baixando.front()["velocidade"], 0);
  std::uint64_t anterior = 0, maior = 0;
  for (const auto& b : baixando) {
    EXPECT_GE(b["feito"].get<std::uint64_t>(), anterior);
    anterior = b["feito"];
    maior = std::max(maior, b["velocidade"].get<std::uint64_t>());
    // Empty only before the download has started.
    if (b["feito"] != 0) EXPECT_EQ(b["arquivo"], "g.bin");
    EXPECT_EQ(b["arquivos_total"], 1);
  }
  EXPECT_GT(maior, 300'000u);
  EXPECT_LT(maior, 3'000'000u);
}

// While a slow file is still coming, the events name it, not a file that started
// after it and already ended.
TEST_F(Atualizacao, ProgressoNomeiaUmArquivoQueAindaVem) {
  const std::vector<teste::ArquivoTeste> arquivos = {{"lento.bin", bytes(40'000, 7)},
                                                     {"rapido.bin", bytes(1000, 8)}};
  pub.publicar("1.0", "lento.bin", arquivos);
  pub.antes_de_responder = [](const std::string& caminho) {
    if (caminho == "lento.bin") std::this_thread::sleep_for(1500ms);
  };
  ASSERT_TRUE(rodar());
  int com_um_feito = 0;
  for (const auto& b : ev.de_fase("baixando")) {
    if (b["arquivos_feitos"] != 1) continue;
    ++com_um_feito;
    EXPECT_EQ(b["arquivo"], "lento.bin");
  }
  EXPECT_GT(com_um_feito, 0);
}

// Partial files that no entry names (a release dropped their file) are removed
// by a run; those the manifest still names stay for the next run. Only regular
// files inside the game folder: links are neither removed nor followed.
TEST_F(Atualizacao, ParciaisQueNenhumaEntradaNomeiaSaoRemovidos) {
  const std::vector<teste::ArquivoTeste> arquivos = {{"a.bin", bytes(3000, 1)}, {"sub/b.bin", bytes(3000, 2)}};
  pub.publicar("1.0", "a.bin", arquivos);
  // b.bin's object is missing: its partial file must survive the failed run.
  s.srv.set_pre_routing_handler([&](const httplib::Request& q, httplib::Response& r) {
    if (q.path.find(teste::sha256_de(arquivos[1].conteudo)) == std::string::npos)
      return httplib::Server::HandlerResponse::Unhandled;
    r.status = 404;
    return httplib::Server::HandlerResponse::Handled;
  });
  teste::escrever(jogo() / "sub/b.bin.part", arquivos[1].conteudo.substr(0, 1000));
  teste::escrever(jogo() / "velho.bin.part", "de uma versão que saiu");
  teste::escrever(jogo() / "pasta/funda/c.dat.part", "idem");
  const auto fora = tmp / "fora";
  teste::escrever(fora / "d.part", "fora do jogo");
  std::filesystem::create_directory_symlink(fora, jogo() / "ligada");
  std::filesystem::create_symlink(fora / "d.part", jogo() / "link.part");

  auto r = rodar();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("1 arquivo não foi baixado.")) << r.error();
  EXPECT_EQ(teste::ler(jogo() / "sub/b.bin.part"), arquivos[1].conteudo.substr(0, 1000));
  EXPECT_FALSE(std::filesystem::exists(jogo() / "velho.bin.part"));
  EXPECT_FALSE(std::filesystem::exists(jogo() / "pasta/funda/c.dat.part"));
  EXPECT_TRUE(std::filesystem::is_directory(jogo() / "pasta/funda"));  // folders stay
  EXPECT_EQ(teste::ler(fora / "d.part"), "fora do jogo");
  EXPECT_TRUE(std::filesystem::is_symlink(jogo() / "link.part"));
  // Verified, waiting for the rest of the release.
  EXPECT_EQ(teste::ler(jogo() / "a.bin.part"), arquivos[0].conteudo);
  EXPECT_FALSE(std::filesystem::exists(jogo() / "a.bin"));
}

namespace {

// The manifest text with the members newer publishers sign added.
std::string com_frescor(const std::string& manifesto, std::optional<std::uint64_t> sequencia,
                        std::optional<std::string> expira) {
  JsonOrdenado j = JsonOrdenado::parse(manifesto);
  if (sequencia) j["sequencia"] = *sequencia;
  if (expira) j["expira"] = *expira;
  return j.dump();
}

}  // namespace

TEST_F(Atualizacao, ManifestoAntigoOuVencidoRecusadoPorVerificarEAtualizar) {
  const std::vector<teste::ArquivoTeste> v1{{"Kelvora.exe", "um"}, {"dados/a.bin", "a1"}};
  const std::vector<teste::ArquivoTeste> v2{{"Kelvora.exe", "dois"}, {"dados/a.bin", "a2"}};
  auto servir = [&](const std::string& versao, const std::vector<teste::ArquivoTeste>& arquivos,
                    std::optional<std::uint64_t> sequencia, std::optional<std::string> expira) {
    pub.publicar(versao, "Kelvora.exe", arquivos);
    pub.envelope_bruto(teste::envelope_assinado(k, com_frescor(pub.manifesto(), sequencia, expira)));
    pub.limpar_pedidos();
  };
  auto verificar_agora = [this] {
    return teste::esperar_tarefa(rt, [this]() -> awaitable<Resultado<Verificacao>> {
      co_return co_await verificar(app, rt, aj);
    });
  };
  // Release 2, publication 5, installed: the state keeps its sequence.
  servir("2.0", v2, 5, "2999-01-01T00:00:00Z");
  auto instalado = rodar();
  ASSERT_TRUE(instalado) << instalado.error();
  EXPECT_EQ(*instalado, "2.0");
  EXPECT_EQ(carregar_estado().sequencia, 5u);

  // Release 1 replayed with its valid signature (publication 4), or a manifest
  // from before sequences, or an expired one: refused by both, nothing fetched.
  struct Caso {
    const char* nome;
    std::optional<std::uint64_t> sequencia;
    std::optional<std::string> expira;
    std::string erro;
  } casos[] = {
      {"mais antigo", 4, std::nullopt,
       "Manifesto recusado: o servidor ofereceu a publicação 4, mais antiga que a publicação 5 já aceita neste "
       "computador. Por segurança, nada foi baixado."},
      {"sem sequencia", std::nullopt, std::nullopt,
       "Manifesto recusado: o servidor ofereceu uma publicação sem número, mais antiga que a publicação 5 já "
       "aceita neste computador. Por segurança, nada foi baixado."},
      {"vencido", 6, "2020-01-01T00:00:00Z",
       "Manifesto recusado: a lista de arquivos do servidor venceu em 01/01/2020 às 00:00 (UTC). Por segurança, "
       "nada foi baixado. Se a data deste computador estiver errada, corrija-a e tente de novo."},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    servir("1.0", v1, c.sequencia, c.expira);
    auto v = verificar_agora();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), c.erro);
    EXPECT_FALSE(app.manifesto.valor);
    auto r = rodar();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.erro);
    EXPECT_TRUE(pub.pedidos().empty());
    conferir_instalados(v2);
    EXPECT_EQ(carregar_estado().versao, "2.0");
    EXPECT_EQ(carregar_estado().sequencia, 5u);
  }

  // Checked by `verificar`, then overtaken (another run accepted publication 8)
  // before `atualizar` used it: the run checks again.
  servir("3.0", v1, 6, std::nullopt);
  ASSERT_TRUE(verificar_agora());
  Estado e = carregar_estado();
  e.sequencia = 8;
  ASSERT_TRUE(salvar_estado(e));
  auto r = rodar();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Manifesto recusado: o servidor ofereceu a publicação 6")) << r.error();
  conferir_instalados(v2);

  // A newer publication installs and becomes the one to beat.
  servir("4.0", v1, 9, std::nullopt);
  ASSERT_TRUE(verificar_agora());
  ASSERT_EQ(rodar().value_or("falhou"), "4.0");
  conferir_instalados(v1);
  EXPECT_EQ(carregar_estado().sequencia, 9u);
}

namespace {

// Release 2 of a small game: two files changed, one added, one dropped, one the
// same, the preserved one left alone.
std::vector<teste::ArquivoTeste> duas_um() {
  return {{"Kelvora.exe", bytes(5000, 1)},
          {"dados/a.bin", bytes(300'000, 2)},
          {"dados/b.bin", bytes(200'000, 3)},
          {"velho.dll", "só na versão 1"},
          {"config.ini", "volume=10\n", true}};
}
std::vector<teste::ArquivoTeste> duas_dois() {
  return {{"Kelvora.exe", bytes(5001, 11)},
          {"dados/a.bin", bytes(300'000, 12)},
          {"dados/b.bin", bytes(200'000, 3)},
          {"dados/novo.bin", bytes(100'000, 13)},
          {"config.ini", "volume=5\n", true}};
}

std::vector<std::filesystem::path> parciais_em(const std::filesystem::path& pasta) {
  std::vector<std::filesystem::path> v;
  for (const auto& p : std::filesystem::recursive_directory_iterator(pasta))
    if (p.path().extension() == ".part") v.push_back(p.path());
  return v;
}

}  // namespace

// An update that fails half way leaves the installed version as it was, files
// and state; the next run fetches only what is missing and puts it all in place.
TEST_F(Atualizacao, FalhaNoMeioDeixaAVersaoInstaladaComoEstava) {
  const auto v1 = duas_um(), v2 = duas_dois();
  pub.publicar("1", "Kelvora.exe", v1);
  ASSERT_EQ(rodar().value_or("falhou"), "1");
  const std::string estado_v1 = teste::ler(dados() / "estado.json");

  pub.publicar("2", "Kelvora.exe", v2);
  const std::string sha_novo = teste::sha256_de(v2[3].conteudo);
  std::atomic<bool> faltar{true};
  s.srv.set_pre_routing_handler([&](const httplib::Request& q, httplib::Response& r) {
    if (!faltar || q.path.find(sha_novo) == std::string::npos) return httplib::Server::HandlerResponse::Unhandled;
    r.status = 404;
    return httplib::Server::HandlerResponse::Handled;
  });
  auto r = rodar();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("1 arquivo não foi baixado.")) << r.error();
  EXPECT_TRUE(r.error().ends_with("dados/novo.bin: HTTP 404 Not Found")) << r.error();
  EXPECT_EQ(teste::ler(dados() / "estado.json"), estado_v1);
  conferir_instalados(v1);
  EXPECT_FALSE(std::filesystem::exists(jogo() / "dados/novo.bin"));
  EXPECT_EQ(teste::ler(jogo() / "Kelvora.exe.part"), v2[0].conteudo);
  EXPECT_EQ(teste::ler(jogo() / "dados/a.bin.part"), v2[1].conteudo);
  // What the page reads for "versão X instalada": the state's version.
  auto v = teste::esperar_tarefa(rt, [this]() -> awaitable<Resultado<Verificacao>> {
    co_return co_await verificar(app, rt, aj);
  });
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->versao_local, "1");
  EXPECT_TRUE(v->instalado);

  faltar = false;
  pub.limpar_pedidos();
  r = rodar();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "2");
  ASSERT_EQ(pub.pedidos().size(), 1u);
  EXPECT_EQ(pub.pedidos()[0].caminho, "dados/novo.bin");
  std::vector<teste::ArquivoTeste> esperado(v2.begin(), v2.end() - 1);
  conferir_instalados(esperado);
  EXPECT_EQ(teste::ler(jogo() / "config.ini"), "volume=10\n");  // preserved
  EXPECT_FALSE(std::filesystem::exists(jogo() / "velho.dll"));
  EXPECT_TRUE(parciais_em(jogo()).empty());
  const Estado e = carregar_estado();
  EXPECT_EQ(e.versao, "2");
  EXPECT_FALSE(e.arquivos.contains("velho.dll"));
  EXPECT_EQ(e.arquivos.at("dados/novo.bin").sha256, sha_novo);
}

// A commit cut between two renames (a folder in the way of the last one here; a
// kill there leaves the same): the state no longer names a version, so nothing
// offers the mixed files as playable; the next run reads the files already
// renamed, takes the rest from their verified partial files and ends correct
// without fetching anything.
TEST_F(Atualizacao, CommitInterrompidoTerminaNaProximaSemBaixarDeNovo) {
  const auto v1 = duas_um(), v2 = duas_dois();
  pub.publicar("1", "Kelvora.exe", v1);
  ASSERT_TRUE(rodar());
  pub.publicar("2", "Kelvora.exe", v2);
  teste::escrever(jogo() / "dados/novo.bin/no-caminho", "x");
  auto r = rodar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "dados/novo.bin: Is a directory (os error 21)");
  EXPECT_EQ(ev.de_fase("pronto").size(), 1u);  // version 1's only
  Estado meio = carregar_estado();
  EXPECT_EQ(meio.versao, std::nullopt);
  EXPECT_FALSE(meio.arquivos.contains("Kelvora.exe"));
  EXPECT_TRUE(meio.arquivos.contains("velho.dll"));  // still to be removed
  EXPECT_EQ(teste::ler(jogo() / "Kelvora.exe"), v2[0].conteudo);
  EXPECT_EQ(teste::ler(jogo() / "dados/a.bin"), v2[1].conteudo);
  EXPECT_EQ(teste::ler(jogo() / "dados/novo.bin.part"), v2[3].conteudo);

  std::filesystem::remove_all(jogo() / "dados/novo.bin");
  pub.limpar_pedidos();
  teste::Eventos depois;
  r = teste::esperar_tarefa(rt, [&]() -> awaitable<Resultado<std::string>> {
    co_return co_await atualizar(app, rt, depois.emissor, false, aj);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "2");
  EXPECT_EQ(pub.pedidos().size(), 0u);
  std::vector<std::string> lidos;
  for (const auto& c : depois.de_fase("conferindo")) lidos.push_back(c["arquivo"]);
  EXPECT_EQ(lidos, (std::vector<std::string>{"Kelvora.exe", "dados/a.bin"}));
  std::vector<teste::ArquivoTeste> esperado(v2.begin(), v2.end() - 1);
  conferir_instalados(esperado);
  EXPECT_FALSE(std::filesystem::exists(jogo() / "velho.dll"));
  EXPECT_TRUE(parciais_em(jogo()).empty());
  EXPECT_EQ(carregar_estado().versao, "2");
  EXPECT_EQ(carregar_estado().arquivos.size(), 5u);
}

// Before any byte travels, the run compares what its partial files still need
// with the free space of the game folder's file system.
TEST_F(Atualizacao, SemEspacoParaAntesDeBaixar) {
  const std::vector<teste::ArquivoTeste> arquivos = {{"a.bin", bytes(200'000, 1)}, {"b.bin", bytes(100'000, 2)}};
  pub.publicar("1", "a.bin", arquivos);
  // Bytes already held by a partial file are not needed again.
  teste::escrever(jogo() / "b.bin.part", arquivos[1].conteudo.substr(0, 40'000));
  aj.espaco_livre = 100'000;
  auto r = rodar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Espaço insuficiente: faltam 160,0 kB livres em " + jogo().string() +
                           " (a atualização precisa de 260,0 kB e há 100,0 kB). Libere espaço e tente de novo.");
  EXPECT_TRUE(pub.pedidos().empty());
  EXPECT_TRUE(ev.de_fase("baixando").empty());
  EXPECT_FALSE(std::filesystem::exists(dados() / "estado.json"));

  aj.espaco_livre = 260'000;
  r = rodar();
  ASSERT_TRUE(r) << r.error();
  conferir_instalados(arquivos);
}

TEST(TamanhoLegivel, UnidadesDecimaisComVirgula) {
  struct Caso {
    std::uint64_t bytes;
    bool para_cima;
    const char* texto;
  } casos[] = {
      {0, false, "0 bytes"},
      {1, false, "1 byte"},
      {999, true, "999 bytes"},
      {1000, false, "1,0 kB"},
      {1'250'000, false, "1,3 MB"},
      {1'249'999, false, "1,2 MB"},
      {1'200'001, true, "1,3 MB"},
      {1'200'000, true, "1,2 MB"},
      {999'999'999, false, "1000,0 MB"},
      {2'345'678'901, false, "2,3 GB"},
      {18446744073709551615ull, false, "18446744,1 TB"},
  };
  for (const Caso& c : casos) EXPECT_EQ(tamanho_legivel(c.bytes, c.para_cima), c.texto) << c.bytes;
}
