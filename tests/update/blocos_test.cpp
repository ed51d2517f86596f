// Chunked releases: the format both sides share, and updates through nginx that
// move only new chunks, resume from partial files and fall back to whole objects.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <set>

#include "apoio_atualizacao.hpp"
#include "nginx.hpp"
#include "update/blocos.hpp"
#include "update/blocos_download.hpp"
#include "update/indices_guardados.hpp"
#include "update/state.hpp"

using namespace kelvora;
using namespace std::chrono_literals;

namespace {

// An archive-like file: records of 1-64 KiB, about half of them compressible text.
struct Registro {
  bool texto;
  std::size_t n;
  std::uint64_t semente;
};
std::string conteudo(const Registro& r) {
  static const char* palavras[] = {"espada", "mana", "missao", "dragao", "guilda", "item", "<no>", "</no>", "x=", "\n"};
  std::mt19937_64 g(r.semente);
  std::string s;
  s.reserve(r.n + 16);
  while (s.size() < r.n) {
    if (r.texto) {
      s += palavras[g() % 10];
      s += std::to_string(g() % 100);
    } else {
      const std::uint64_t v = g();
      s.append(reinterpret_cast<const char*>(&v), 8);
    }
  }
  s.resize(r.n);
  return s;
}
std::vector<Registro> registros(std::size_t n, std::mt19937_64& g) {
  std::vector<Registro> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back({g() % 2 == 0, 1024 + g() % (63 * 1024), g()});
  return v;
}
std::string juntar(const std::vector<Registro>& v) {
  std::string s;
  for (const auto& r : v) s += conteudo(r);
  return s;
}
// Rewrites, inserts and removes a few records.
void mexer(std::vector<Registro>& v, std::mt19937_64& g, int reescritos, int inseridos, int removidos) {
  for (int i = 0; i < reescritos; ++i) v[g() % v.size()].semente = g();
  for (int i = 0; i < removidos; ++i) v.erase(v.begin() + static_cast<long>(g() % v.size()));
  for (int i = 0; i < inseridos; ++i)
    v.insert(v.begin() + static_cast<long>(g() % v.size()), Registro{g() % 2 == 0, 1024 + g() % (63 * 1024), g()});
}

std::vector<std::pair<std::uint64_t, std::string>> cortes(const std::filesystem::path& p) {
  std::vector<std::pair<std::uint64_t, std::string>> v;
  auto r = cortar_arquivo(p, [&v](std::uint64_t o, std::string_view b) -> kelvora::Resultado<void> {
    v.emplace_back(o, hex(sha256_de(b)));
    return {};
  });
  EXPECT_TRUE(r) << r.error();
  return v;
}

class Formato : public teste::Isolado {};

TEST_F(Formato, CortesSeguemOConteudoEFicamNosLimites) {
  std::mt19937_64 g(1);
  auto v = registros(120, g);
  const std::string a = juntar(v);
  mexer(v, g, 0, 1, 0);
  const std::string b = juntar(v);
  teste::escrever(tmp / "a", a);
  teste::escrever(tmp / "b", b);
  const auto ca = cortes(tmp / "a"), cb = cortes(tmp / "b");
  std::uint64_t soma = 0;
  for (std::size_t i = 0; i < ca.size(); ++i) {
    const std::uint64_t n = (i + 1 < ca.size() ? ca[i + 1].first : a.size()) - ca[i].first;
    if (i + 1 < ca.size()) {
      EXPECT_GE(n, BLOCO_MINIMO);
    }
    EXPECT_LE(n, BLOCO_MAXIMO);
    soma += n;
  }
  EXPECT_EQ(soma, a.size());
  // One inserted record changes only the chunks around it.
  std::set<std::string> em_a;
  for (const auto& [_, h] : ca) em_a.insert(h);
  std::uint64_t novos = 0;
  for (std::size_t i = 0; i < cb.size(); ++i)
    if (!em_a.contains(cb[i].second)) novos += (i + 1 < cb.size() ? cb[i + 1].first : b.size()) - cb[i].first;
  EXPECT_LE(novos, b.size() - a.size() + 2 * BLOCO_MAXIMO) << cb.size();
  // Cut points are part of the format: a fixed input always cuts the same way.
  teste::escrever(tmp / "fixo", conteudo({true, 200000, 42}) + conteudo({false, 200000, 43}));
  const auto cf = cortes(tmp / "fixo");
  std::string marcas;
  for (const auto& [o, _] : cf) marcas += std::to_string(o) + " ";
  EXPECT_EQ(cf.size(), cortes(tmp / "fixo").size());
  EXPECT_GT(cf.size(), 10u) << marcas;
}

TEST_F(Formato, IndiceIdaEVoltaERecusas) {
  Indice x;
  x.tamanho = 8000;
  x.pacotes = {sha256_de("p0"), sha256_de("p1")};
  x.blocos = {Bloco{sha256_de("a"), 5000, 400, 0, 0}, Bloco{sha256_de("b"), 3000, 3000, 1, 77}};
  const std::string bytes = codificar_indice(x);
  auto lido = ler_indice(bytes);
  ASSERT_TRUE(lido) << lido.error();
  EXPECT_EQ(lido->tamanho, 8000u);
  EXPECT_EQ(lido->pacotes, x.pacotes);
  ASSERT_EQ(lido->blocos.size(), 2u);
  EXPECT_EQ(lido->blocos[1].posicao, 77u);
  EXPECT_EQ(lido->blocos[1].sha, sha256_de("b"));
  EXPECT_LE(bytes.size(), limite_indice(x.tamanho));

  const auto com = [&x](auto mudar) {
    Indice y = x;
    mudar(y);
    return codificar_indice(y);
  };
  const std::vector<std::pair<const char*, std::string>> ruins = {
      {"truncado", bytes.substr(0, bytes.size() - 1)},
      {"magica", "X" + bytes.substr(1)},
      {"soma", com([](Indice& y) { y.tamanho = 7999; })},
      {"bloco grande", com([](Indice& y) { y.blocos[1].tamanho = CORTE_1.maximo + 1, y.tamanho = 5000 + CORTE_1.maximo + 1; })},
      {"guardado maior", com([](Indice& y) { y.blocos[0].guardado = 5001; })},
      {"guardado zero", com([](Indice& y) { y.blocos[0].guardado = 0; })},
      {"pacote", com([](Indice& y) { y.blocos[0].pacote = 2; })},
  };
  for (const auto& [nome, b] : ruins) EXPECT_FALSE(ler_indice(b)) << nome;
}

TEST_F(Formato, IndiceComQuadrosETabelaIdaEVoltaERecusas) {
  Indice x;
  x.tamanho = 9000;
  x.pacotes = {sha256_de("p0"), sha256_de("p1")};
  x.blocos = {Bloco{sha256_de("a"), 5000, 400, 0, 0}, Bloco{sha256_de("b"), 3000, 3000, 0, 400},
              Bloco{sha256_de("c"), 1000, 900, 1, 12345}};
  x.quadros = {Quadro{sha256_de("ab"), 8000, 3100, 1, 0, 2}, Quadro{sha256_de("c"), 1000, 900, 1, 3100, 1}};
  const std::string tabela = codificar_tabela(x);
  const std::string bytes = codificar_indice_2(x, tabela);
  EXPECT_LE(bytes.size(), limite_indice(x.tamanho));
  auto lido = ler_indice(bytes);
  ASSERT_TRUE(lido) << lido.error();
  EXPECT_EQ(lido->corte.medio, CORTE_2.medio);
  ASSERT_TRUE(lido->tabela);
  EXPECT_EQ(*lido->tabela, sha256_de(tabela));
  EXPECT_EQ(lido->tamanho_tabela, tabela.size());
  EXPECT_TRUE(lido->blocos.empty());
  ASSERT_EQ(lido->quadros.size(), 2u);
  EXPECT_EQ(lido->quadros[1].posicao, 3100u);
  Indice com_tabela = *lido;
  auto t = ler_tabela(tabela, com_tabela);
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(com_tabela.blocos.size(), 3u);
  EXPECT_EQ(com_tabela.blocos[1].posicao, 400u);
  EXPECT_EQ(com_tabela.blocos[2].posicao, 12345u);
  EXPECT_EQ(com_tabela.blocos[2].sha, truncar_id(sha256_de("c")));
  EXPECT_EQ(id_bloco("c", com_tabela), com_tabela.blocos[2].sha);
  Indice so_quadros = *lido;
  usar_quadros(so_quadros);
  ASSERT_EQ(so_quadros.blocos.size(), 2u);
  EXPECT_EQ(so_quadros.blocos[0].tamanho, 8000u);
  EXPECT_EQ(so_quadros.blocos[0].guardado, 3100u);
  EXPECT_EQ(id_bloco("ab", so_quadros), sha256_de("ab"));
  // The first format is still read, with its own cut.
  Indice v1 = x;
  v1.quadros.clear();
  auto antigo = ler_indice(codificar_indice(v1));
  ASSERT_TRUE(antigo) << antigo.error();
  EXPECT_EQ(antigo->corte.medio, CORTE_1.medio);
  EXPECT_EQ(antigo->blocos.size(), 3u);

  const auto com = [&x](auto mudar) {
    Indice y = x;
    mudar(y);
    const std::string t = codificar_tabela(y);
    return std::pair{codificar_indice_2(y, t), t};
  };
  const std::vector<std::pair<const char*, std::pair<std::string, std::string>>> ruins = {
      {"índice truncado", {bytes.substr(0, bytes.size() - 1), tabela}},
      {"tabela truncada", {bytes, tabela.substr(0, tabela.size() - 1)}},
      {"quadro sem os seus blocos", com([](Indice& y) { y.quadros[0].blocos = 1, y.quadros[1].blocos = 2; })},
      {"quadros que não somam o arquivo", com([](Indice& y) { y.quadros[1].tamanho = 999; })},
      {"quadro grande", com([](Indice& y) { y.quadros[0].tamanho = QUADRO_MAXIMO + 1; })},
      {"bloco grande", com([](Indice& y) {
         y.blocos[0].tamanho = CORTE_2.maximo + 1, y.tamanho += CORTE_2.maximo - 4999, y.quadros[0].tamanho += CORTE_2.maximo - 4999;
       })},
      {"pacote", com([](Indice& y) { y.blocos[2].pacote = 2; })},
  };
  // Refused by the index or by its table.
  for (const auto& [nome, par] : ruins) {
    auto i = ler_indice(par.first);
    if (!i) continue;
    Indice y = *i;
    EXPECT_FALSE(ler_tabela(par.second, y)) << nome;
  }
}

TEST_F(Formato, BlocoGuardadoComprimidoOuCru) {
  const std::string texto = conteudo({true, 30000, 5}), ruido = conteudo({false, 30000, 6});
  const std::string zt = guardar_bloco(texto), zr = guardar_bloco(ruido);
  EXPECT_LT(zt.size(), texto.size());
  EXPECT_EQ(zr, ruido);  // does not shrink: stored raw, told by its size
  EXPECT_EQ(abrir_bloco(zt, 30000).value(), texto);
  EXPECT_EQ(abrir_bloco(zr, 30000).value(), ruido);
  std::string estragado = zt;
  estragado[estragado.size() / 2] ^= 0x55;
  auto e = abrir_bloco(estragado, 30000);
  EXPECT_TRUE(!e || *e != texto);
  EXPECT_FALSE(abrir_bloco(zt, 29999));
  EXPECT_FALSE(abrir_bloco(zt + "x", 30000));
  EXPECT_FALSE(abrir_bloco(zt.substr(0, zt.size() - 1), 30000));
}

TEST_F(Formato, ManifestoLeIndice) {
  const std::string h(64, 'a');
  const std::string com = R"({"versao":"1","exe":"a","total":1,"arquivos":[{"caminho":"a","tamanho":1,"sha256":")" + h +
                          R"(","indice":")" + h + R"("}]})";
  auto m = ler_manifesto(com);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->arquivos.at(0).indice, h);
  const std::string sem =
      R"({"versao":"1","exe":"a","total":1,"arquivos":[{"caminho":"a","tamanho":1,"sha256":")" + h + R"("}]})";
  auto s = ler_manifesto(sem);
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->arquivos.at(0).indice);
  std::string errado = com;
  errado.replace(errado.find(R"("indice":")"), 10, R"("indice":1,"x":")");
  EXPECT_FALSE(ler_manifesto(errado));
}

class BlocosPontaAPonta : public teste::Isolado {
 protected:
  BlocosPontaAPonta() {
    std::filesystem::create_directories(site());
    nginx = std::make_unique<teste::Nginx>(site());
    teste::definir_ambiente("KELVORA_BASE", nginx->base());
    teste::escrever(fonte() / "Kelvora.exe", "MZ jogo");
  }
  std::filesystem::path fonte() const { return tmp / "lancamento"; }
  std::filesystem::path site() const { return tmp / "site"; }

  void publicar(const std::string& versao, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publicar", "--jogo", fonte().string(), "--versao", versao, "--exe", "Kelvora.exe",
                                     "--saida", site().string(), "--chave",
                                     std::string(KELVORA_CHAVE_TESTE_DIR) + "/chave_privada.pem"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = teste::rodar("kelvora-publicar", args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The run's "progresso" payloads.
  std::vector<Json> atualizar_ok(const std::string& versao) {
    auto s = teste::rodar("kelvora-comando-teste", {"atualizar", R"({"reparar":false})"});
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_NE(s.out.find(R"({"ok":")" + versao + "\"}"), std::string::npos) << s.out;
    std::vector<Json> eventos;
    std::istringstream linhas(s.out);
    for (std::string linha; std::getline(linhas, linha);) {
      const Json j = Json::parse(linha);
      if (j.contains("evento")) eventos.push_back(j["payload"]);
    }
    return eventos;
  }
  static std::vector<Json> de_fase(const std::vector<Json>& eventos, const std::string& fase) {
    std::vector<Json> v;
    for (const auto& e : eventos)
      if (e["fase"] == fase) v.push_back(e);
    return v;
  }
  // Requests and body bytes since `desde`, by the start of the path.
  std::pair<std::size_t, std::uint64_t> pedidos(std::size_t desde, std::string_view prefixo) {
    std::pair<std::size_t, std::uint64_t> r{0, 0};
    const auto a = nginx->acessos();
    for (std::size_t i = desde; i < a.size(); ++i)
      if (a[i].uri.starts_with(prefixo)) ++r.first, r.second += a[i].bytes;
    return r;
  }
  std::set<std::filesystem::path> pacotes(const char* pasta = "blocos") {
    std::set<std::filesystem::path> s;
    if (std::filesystem::exists(site() / "jogo" / pasta))
      for (const auto& e : std::filesystem::recursive_directory_iterator(site() / "jogo" / pasta))
        if (e.is_regular_file()) s.insert(e.path());
    return s;
  }
  std::unique_ptr<teste::Nginx> nginx;
};

TEST_F(BlocosPontaAPonta, AtualizacaoTrazSoBlocosNovosERetomaDoParcial) {
  std::mt19937_64 g(7);
  auto v = registros(200, g);
  teste::escrever(fonte() / "dados" / "arquivo.pak", juntar(v));
  publicar("1");
  atualizar_ok("1");
  EXPECT_EQ(teste::ler(jogo() / "dados" / "arquivo.pak"), teste::ler(fonte() / "dados" / "arquivo.pak"));

  // v2: three records rewritten, one inserted, one removed.
  mexer(v, g, 3, 1, 1);
  const std::string v2 = juntar(v);
  teste::escrever(fonte() / "dados" / "arquivo.pak", v2);
  publicar("2");
  std::size_t n = nginx->acessos().size();
  const auto eventos = atualizar_ok("2");
  EXPECT_EQ(teste::ler(jogo() / "dados" / "arquivo.pak"), v2);
  EXPECT_EQ(pedidos(n, "/jogo/objetos/").first, 0u);
  EXPECT_EQ(pedidos(n, "/jogo/indices/").first, 2u);  // the index and its chunk table
  const auto [req, bytes] = pedidos(n, "/jogo/blocos/");
  // The progress counts the bytes that travel, known before the first chunk: the
  // index and the chunk ranges (the old file was cut while "conferindo").
  const std::uint64_t viajou = bytes + pedidos(n, "/jogo/indices/").second;
  const auto baixando = de_fase(eventos, "baixando");
  ASSERT_FALSE(baixando.empty());
  for (const auto& b : baixando) {
    EXPECT_EQ(b["total"], viajou) << b.dump();
    EXPECT_LE(b["feito"].get<std::uint64_t>(), viajou) << b.dump();
  }
  EXPECT_EQ(de_fase(eventos, "pronto").at(0)["feito"], viajou);
  EXPECT_EQ(de_fase(eventos, "pronto").at(0)["total"], viajou);
  const auto conferindo = de_fase(eventos, "conferindo");
  ASSERT_EQ(conferindo.size(), 1u);
  EXPECT_EQ(conferindo[0]["arquivo"], "dados/arquivo.pak");
  EXPECT_GE(req, 1u);
  EXPECT_LE(req, 4u);
  // Five changed records of at most 64 KiB, plus the chunks around them.
  EXPECT_LT(bytes, 5 * (64u << 10) + 10 * BLOCO_MAXIMO) << v2.size();
  // The first install took the frames, not the chunks, nor the chunk table.
  EXPECT_EQ(pedidos(0, "/jogo/indices/").first, 3u);
  EXPECT_FALSE(std::filesystem::exists(jogo() / "dados" / "arquivo.pak.part"));

  // Republishing the same folder writes nothing new.
  const auto antes = pacotes();
  publicar("2");
  EXPECT_EQ(pacotes(), antes);

  // v3 with no installed file but an interrupted partial file holding its first
  // half: only the second half travels.
  mexer(v, g, 40, 2, 2);
  const std::string v3 = juntar(v);
  teste::escrever(fonte() / "dados" / "arquivo.pak", v3);
  publicar("3");
  std::filesystem::remove(jogo() / "dados" / "arquivo.pak");
  teste::escrever(jogo() / "dados" / "arquivo.pak.part", v3.substr(0, v3.size() / 2));
  n = nginx->acessos().size();
  atualizar_ok("3");
  EXPECT_EQ(teste::ler(jogo() / "dados" / "arquivo.pak"), v3);
  EXPECT_EQ(pedidos(n, "/jogo/objetos/").first, 0u);
  EXPECT_LT(pedidos(n, "/jogo/blocos/").second, v3.size() / 2);
}

// Bytes this process has read from files so far (reads of sockets are not counted).
std::uint64_t bytes_lidos() {
  std::istringstream io(teste::ler("/proc/self/io"));
  std::string nome;
  std::uint64_t v = 0;
  while (io >> nome >> v)
    if (nome == "rchar:") return v;
  return 0;
}

TEST_F(BlocosPontaAPonta, IndiceRegistradoLeSoOsBlocosPrecisosDoInstalado) {
  std::mt19937_64 g(11);
  // A first install takes the frames (no chunk table); v1 then comes by chunks
  // over it, so its index and table are kept.
  teste::escrever(fonte() / "arquivo.pak", juntar(registros(40, g)));
  publicar("1");
  atualizar_ok("1");
  auto v = registros(300, g);
  const std::string v1 = juntar(v);
  teste::escrever(fonte() / "arquivo.pak", v1);
  publicar("2");
  atualizar_ok("2");
  const auto nome_tabela = [this](const std::string& h) {
    const Indice cab = ler_indice(teste::ler(site() / "jogo" / "indices" / h.substr(0, 2) / h)).value();
    return hex(cab.tabela.value());
  };
  const auto guardados = [this] {
    std::set<std::string> r;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dados() / "indices"))
      if (e.is_regular_file()) r.insert(e.path().filename());
    return r;
  };
  // The state names the installed file's index; it is kept with its table, and
  // nothing else is (release 1's index went with its record).
  const Estado estado = carregar_estado();
  const kelvora::Registro reg = estado.arquivos.at("arquivo.pak");
  ASSERT_TRUE(reg.indice);
  const std::string nome = reg.indice->texto();
  const auto antigo = indice_guardado(nome);
  ASSERT_TRUE(antigo);
  EXPECT_TRUE(antigo->ids_curtos);
  EXPECT_FALSE(antigo->blocos.empty());
  EXPECT_EQ(guardados(), (std::set<std::string>{nome, nome_tabela(nome)}));

  // v3 keeps the first tenth of v1's records: most of the installed file is of no use.
  std::vector<Registro> w(v.begin(), v.begin() + 30);
  for (const auto& r : registros(30, g)) w.push_back(r);
  const std::string v2 = juntar(w);
  teste::escrever(fonte() / "arquivo.pak", v2);
  publicar("3");
  const auto envelope = JsonOrdenado::parse(teste::ler(site() / "jogo" / "manifesto.json"));
  const Manifesto m = ler_manifesto(envelope["manifesto"].get<std::string>()).value();
  const Arquivo entrada = m.arquivos.at(m.arquivos[0].caminho == "arquivo.pak" ? 0 : 1);
  ASSERT_EQ(entrada.caminho, "arquivo.pak");

  // The same planning and assembly with and without the record, v1 back in place each time.
  Runtime rt;
  Cliente cliente = criar_cliente();
  const auto montar = [&](const kelvora::Registro* r) {
    teste::escrever(jogo() / "arquivo.pak", v1);
    const timespec tempos[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(reg.mtime), 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (jogo() / "arquivo.pak").c_str(), tempos, 0), 0);
    Contadores contadores;
    const std::uint64_t antes = bytes_lidos();
    auto feito = teste::esperar_tarefa(rt, [&]() -> awaitable<Resultado<Arquivo>> {
      auto plano = co_await planejar_blocos(entrada, cliente, contadores, rt, r);
      if (!plano) co_return kelvora::falha(plano.error());
      co_return co_await montar_por_blocos(entrada, *plano, cliente, contadores, rt);
    });
    const std::uint64_t lidos = bytes_lidos() - antes;
    EXPECT_TRUE(feito) << feito.error();
    EXPECT_EQ(teste::ler(jogo() / "arquivo.pak"), v2);
    return lidos;
  };
  const std::uint64_t cortando = montar(nullptr);
  const std::size_t n = nginx->acessos().size();
  const std::uint64_t pelo_indice = montar(&reg);
  // Cut afresh: the whole installed file, then the new one's final check. By the
  // index: the chunks it needs (a tenth), the kept indices, the final check.
  EXPECT_GT(cortando, v1.size() + v2.size()) << v1.size();
  EXPECT_LT(pelo_indice, v1.size() / 5 + v2.size() + (1u << 20)) << v1.size();
  // The new index and table were kept by the first assembly; the old ones are kept.
  EXPECT_EQ(pedidos(n, "/jogo/indices/").first, 0u);
  // Not trusted when the installed file's time differs from the record: cut afresh.
  kelvora::Registro outro = reg;
  outro.mtime += 1;
  EXPECT_GT(montar(&outro), v1.size());
  // A content changed under the recorded size and time: the copy by the record
  // takes it as it is, the whole file's check refuses the result, and the file
  // comes whole, right.
  {
    std::string mexido = v1;
    mexido[10] ^= 1;  // in the first records, which v3 keeps
    teste::escrever(jogo() / "arquivo.pak", mexido);
    const timespec tempos[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(reg.mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (jogo() / "arquivo.pak").c_str(), tempos, 0), 0);
    const std::size_t n3 = nginx->acessos().size();
    Contadores contadores;
    auto feito = teste::esperar_tarefa(rt, [&]() -> awaitable<Resultado<Arquivo>> {
      co_return co_await baixar_com_blocos(entrada, std::nullopt, cliente, contadores, rt, PAUSA_BASE, TEMPO_PARADA,
                                           Etapa{}, &reg);
    });
    EXPECT_TRUE(feito) << feito.error();
    EXPECT_EQ(teste::ler(jogo() / "arquivo.pak"), v2);
    EXPECT_EQ(pedidos(n3, "/jogo/objetos/").first, 1u);
  }

  // Through the command driver, with the kept indices gone: the installed file is
  // cut afresh (its index is not asked of the server); the new index and table
  // come and only they stay kept.
  teste::escrever(jogo() / "arquivo.pak", v1);
  const timespec tempos[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(reg.mtime), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (jogo() / "arquivo.pak").c_str(), tempos, 0), 0);
  std::filesystem::remove_all(dados() / "indices");
  const std::size_t n2 = nginx->acessos().size();
  atualizar_ok("3");
  EXPECT_EQ(teste::ler(jogo() / "arquivo.pak"), v2);
  EXPECT_EQ(pedidos(n2, "/jogo/indices/").first, 2u);
  EXPECT_EQ(pedidos(n2, "/jogo/objetos/").first, 0u);
  const Estado depois = carregar_estado();
  EXPECT_EQ(depois.arquivos.at("arquivo.pak").indice, entrada.indice);
  const std::string nome_novo = entrada.indice->texto();
  EXPECT_EQ(guardados(), (std::set<std::string>{nome_novo, nome_tabela(nome_novo)}));
}

TEST_F(BlocosPontaAPonta, PacoteEstragadoOuAusenteCaiNoObjetoInteiro) {
  std::mt19937_64 g(9);
  auto v = registros(80, g);
  teste::escrever(fonte() / "arquivo.pak", juntar(v));
  publicar("1");
  atualizar_ok("1");
  for (const bool apagar : {false, true}) {
    SCOPED_TRACE(apagar ? "apagado" : "estragado");
    mexer(v, g, 4, 1, 1);
    const std::string novo = juntar(v);
    teste::escrever(fonte() / "arquivo.pak", novo);
    const auto antes = pacotes();
    publicar(apagar ? "3" : "2");
    std::vector<std::filesystem::path> novos;
    for (const auto& p : pacotes())
      if (!antes.contains(p)) novos.push_back(p);
    ASSERT_EQ(novos.size(), 2u);  // new chunks, new frames
    for (const auto& p : novos) {
      if (apagar) {
        std::filesystem::remove(p);
      } else {
        std::string b = teste::ler(p);
        b[b.size() / 2] ^= 0x20;
        teste::escrever(p, b);
      }
    }
    const std::size_t n = nginx->acessos().size();
    const auto eventos = atualizar_ok(apagar ? "3" : "2");
    EXPECT_EQ(teste::ler(jogo() / "arquivo.pak"), novo);
    EXPECT_EQ(pedidos(n, "/jogo/objetos/" + teste::sha256_de(novo).substr(0, 2)).first, 1u);
    // The page sees the total grow when the whole object replaces the chunks,
    // and the bytes done never go back.
    const auto baixando = de_fase(eventos, "baixando");
    const auto pronto = de_fase(eventos, "pronto");
    ASSERT_FALSE(baixando.empty());
    ASSERT_EQ(pronto.size(), 1u);
    const auto [objetos, bytes_objeto] = pedidos(n, "/jogo/objetos/");
    EXPECT_EQ(objetos, 1u);
    EXPECT_GT(pronto[0]["total"].get<std::uint64_t>(), baixando.front()["total"].get<std::uint64_t>());
    EXPECT_GE(pronto[0]["total"].get<std::uint64_t>(), bytes_objeto);
    EXPECT_EQ(pronto[0]["feito"], pronto[0]["total"]);
    std::uint64_t anterior = 0;
    for (const auto& b : baixando) {
      EXPECT_GE(b["feito"].get<std::uint64_t>(), anterior);
      anterior = b["feito"];
    }
  }
}

// Killed at random moments of a chunked update, again and again: until the
// commit the installed version stays whole (its files and the state byte for
// byte), nothing but a version's own content ever sits under a final name, and a
// last run ends correct, fetching only chunks not yet verified on disk.
TEST_F(BlocosPontaAPonta, MortoEmMomentosAleatoriosTerminaCerto) {
  std::mt19937_64 g(11);
  auto v = registros(600, g);
  const std::string pak1 = juntar(v);
  teste::escrever(fonte() / "dados" / "arquivo.pak", pak1);
  teste::escrever(fonte() / "velho.txt", "só na versão 1");
  publicar("1");
  atualizar_ok("1");
  const std::string estado_v1 = teste::ler(dados() / "estado.json");

  // Half the records rewritten, some inserted and removed; the executable changed; a file dropped.
  mexer(v, g, 300, 20, 20);
  const std::string pak2 = juntar(v);
  teste::escrever(fonte() / "dados" / "arquivo.pak", pak2);
  teste::escrever(fonte() / "Kelvora.exe", "MZ jogo 2");
  std::filesystem::remove(fonte() / "velho.txt");
  publicar("2");

  struct Versao {
    std::string pak, exe;
    std::optional<std::string> velho;
  };
  const Versao um{pak1, "MZ jogo", "só na versão 1"}, dois{pak2, "MZ jogo 2", std::nullopt};
  auto e_versao = [this](const Versao& x) {
    return teste::ler(jogo() / "dados" / "arquivo.pak") == x.pak && teste::ler(jogo() / "Kelvora.exe") == x.exe &&
           std::filesystem::exists(jogo() / "velho.txt") == x.velho.has_value() &&
           (!x.velho || teste::ler(jogo() / "velho.txt") == *x.velho);
  };

  // About 2 MB/s in all: the update takes several seconds, each run is killed
  // within 1.2 s of its start.
  teste::Nginx lento(site(), {.extra_servidor = "limit_rate 512k;"});
  teste::definir_ambiente("KELVORA_BASE", lento.base());
  const unsigned semente = std::random_device{}();
  SCOPED_TRACE("semente " + std::to_string(semente));
  std::mt19937 sorte(semente);
  int mortos = 0;
  bool terminou = false;
  for (int k = 0; k < 12 && !terminou; ++k) {
    const pid_t pid = teste::iniciar("kelvora-comando-teste", {"atualizar", R"({"reparar":false})"});
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1200)(sorte)));
    const int st = teste::matar(pid);
    if (WIFSIGNALED(st)) {
      ++mortos;
    } else {
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
      terminou = true;
    }
    const Estado e = carregar_estado();
    if (e.versao == "1") {
      // Unfinished: the old version, whole and playable.
      EXPECT_EQ(teste::ler(dados() / "estado.json"), estado_v1) << "morte " << k;
      EXPECT_TRUE(e_versao(um)) << "morte " << k;
    } else if (e.versao == "2") {
      EXPECT_TRUE(e_versao(dois)) << "morte " << k;
    } else {
      // Killed inside the commit: each final name holds one version's content.
      const std::string pak = teste::ler(jogo() / "dados" / "arquivo.pak");
      EXPECT_TRUE(pak == pak1 || pak == pak2) << "morte " << k;
      const std::string exe = teste::ler(jogo() / "Kelvora.exe");
      EXPECT_TRUE(exe == um.exe || exe == dois.exe) << "morte " << k;
    }
  }
  EXPECT_GE(mortos, 1);
  std::cout << "[ mortes   ] " << mortos << (terminou ? ", e uma corrida terminou sozinha\n" : "\n");

  // What the last run still lacks: chunks neither in the partial file at their
  // place nor anywhere in the installed file.
  const Json envelope = Json::parse(teste::ler(site() / "jogo" / "manifesto.json"));
  const Json manifesto = Json::parse(envelope["manifesto"].get<std::string>());
  std::string nome_indice;
  for (const auto& a : manifesto["arquivos"])
    if (a["caminho"] == "dados/arquivo.pak") nome_indice = a["indice"];
  ASSERT_EQ(nome_indice.size(), 64u);
  auto objeto_indice = [this](const std::string& h) { return teste::ler(site() / "jogo" / "indices" / h.substr(0, 2) / h); };
  auto indice = ler_indice(objeto_indice(nome_indice));
  ASSERT_TRUE(indice) << indice.error();
  // The installed file is there: the launcher works from the chunk table.
  if (indice->tabela) {
    ASSERT_TRUE(ler_tabela(objeto_indice(hex(*indice->tabela)), *indice));
  }
  std::set<Hash> no_disco;
  if (std::filesystem::exists(jogo() / "dados" / "arquivo.pak"))
    (void)cortar_arquivo(jogo() / "dados" / "arquivo.pak", indice->corte,
                         [&](std::uint64_t, std::string_view b) -> kelvora::Resultado<void> {
                           no_disco.insert(id_bloco(b, *indice));
                           return {};
                         });
  const auto parcial = jogo() / "dados" / "arquivo.pak.part";
  const std::string feito = std::filesystem::exists(parcial) ? teste::ler(parcial) : "";
  std::uint64_t onde = 0, faltando = 0, no_parcial = 0;
  std::set<Hash> contados;
  for (const Bloco& b : indice->blocos) {
    if (onde + b.tamanho <= feito.size() && id_bloco(std::string_view(feito).substr(onde, b.tamanho), *indice) == b.sha) {
      no_disco.insert(b.sha);
      no_parcial += b.tamanho;
    }
    onde += b.tamanho;
  }
  for (const Bloco& b : indice->blocos)
    if (!no_disco.contains(b.sha) && contados.insert(b.sha).second) faltando += b.guardado;
  std::cout << "[ parcial  ] " << no_parcial << " bytes de blocos verificados; faltam " << faltando << " guardados\n";

  const std::size_t n = lento.acessos().size();
  atualizar_ok("2");
  EXPECT_TRUE(e_versao(dois));
  EXPECT_EQ(carregar_estado().versao, "2");
  EXPECT_FALSE(std::filesystem::exists(parcial));
  std::uint64_t pedidos_blocos = 0, bytes_blocos = 0;
  const auto acessos = lento.acessos();
  for (std::size_t i = n; i < acessos.size(); ++i) {
    // No fallback to the whole archive.
    EXPECT_FALSE(acessos[i].uri.ends_with(teste::sha256_de(pak2))) << acessos[i].uri;
    if (acessos[i].uri.starts_with("/jogo/blocos/")) ++pedidos_blocos, bytes_blocos += acessos[i].bytes;
  }
  // Only the missing chunks, and the small gaps a range may cover between them.
  EXPECT_LE(bytes_blocos, faltando + pedidos_blocos * BLOCO_MAXIMO);
}

TEST_F(BlocosPontaAPonta, SemBlocosComoAntes) {
  std::mt19937_64 g(3);
  const std::string a = juntar(registros(80, g));
  teste::escrever(fonte() / "arquivo.pak", a);
  publicar("1", {"--sem-blocos"});
  EXPECT_EQ(teste::ler(site() / "jogo" / "manifesto.json").find("indice"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(site() / "jogo" / "blocos"));
  atualizar_ok("1");
  EXPECT_EQ(teste::ler(jogo() / "arquivo.pak"), a);
  EXPECT_EQ(pedidos(0, "/jogo/indices/").first + pedidos(0, "/jogo/blocos/").first, 0u);
  // Below the threshold: whole objects only, too.
  publicar("2", {"--limiar-blocos", std::to_string(a.size() + 1)});
  EXPECT_EQ(teste::ler(site() / "jogo" / "manifesto.json").find("indice"), std::string::npos);
}

TEST_F(BlocosPontaAPonta, PacotesAntigosSaemSoDepoisDoManifestoNovo) {
  std::mt19937_64 g(5);
  teste::escrever(fonte() / "arquivo.pak", juntar(registros(40, g)));
  publicar("1");
  const auto p1 = pacotes(), i1 = pacotes("indices");
  ASSERT_EQ(p1.size(), 2u);  // chunks and frames
  ASSERT_EQ(i1.size(), 2u);  // index and chunk table
  // Wholly new content: no chunk of release 1 is used by release 2, but its pack
  // stays while release 2 is the newest (a launcher may have started with 1).
  teste::escrever(fonte() / "arquivo.pak", juntar(registros(40, g)));
  publicar("2");
  const auto p2 = pacotes(), i2 = pacotes("indices");
  ASSERT_EQ(p2.size(), 4u);
  EXPECT_EQ(i2.size(), 4u);
  atualizar_ok("2");

  // A publication whose manifest cannot be written removes nothing.
  const std::string v3 = juntar(registros(40, g));
  teste::escrever(fonte() / "arquivo.pak", v3);
  std::filesystem::create_directories(site() / "jogo" / "manifesto.json.tmp");
  auto r = teste::rodar("kelvora-publicar", {"publicar", "--jogo", fonte().string(), "--versao", "3", "--exe",
                                            "Kelvora.exe", "--saida", site().string(), "--chave",
                                            std::string(KELVORA_CHAVE_TESTE_DIR) + "/chave_privada.pem"});
  ASSERT_EQ(r.status, 1) << r.out;
  for (const auto& p : p2) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  for (const auto& p : i2) EXPECT_TRUE(std::filesystem::exists(p)) << p;

  // Once release 3 is in place: release 1's pack and index are gone, release 2's stay.
  std::filesystem::remove(site() / "jogo" / "manifesto.json.tmp");
  teste::escrever(site() / "jogo" / "blocos" / "pacote-alheio.txt", "não é do publicador");
  publicar("3");
  const auto p3 = pacotes(), i3 = pacotes("indices");
  EXPECT_EQ(p3.size(), 5u);  // release 2's, release 3's and the foreign file
  for (const auto& p : p1) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : i1) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : p2) {
    if (!p1.contains(p)) {
      EXPECT_TRUE(p3.contains(p)) << p;
    }
  }
  EXPECT_TRUE(p3.contains(site() / "jogo" / "blocos" / "pacote-alheio.txt"));
  EXPECT_EQ(i3.size(), 4u);
  atualizar_ok("3");
  EXPECT_EQ(teste::ler(jogo() / "arquivo.pak"), v3);
}

// What an older launcher does with a chunked release: the manifest's `indice` is
// a member it does not know, so it reads the entry as before and fetches whole
// objects. KELVORA_SEM_BLOCOS=1 makes this launcher download the same way.
TEST_F(BlocosPontaAPonta, LauncherSemBlocosInstalaPublicacaoEmBlocos) {
  std::mt19937_64 g(13);
  auto v = registros(60, g);
  teste::escrever(fonte() / "dados" / "arquivo.pak", juntar(v));
  publicar("1");
  mexer(v, g, 3, 1, 1);
  const std::string v2 = juntar(v);
  const auto rodar = [](const std::string& versao) {
    auto s = teste::rodar("kelvora-comando-teste", {"atualizar", R"({"reparar":false})"}, {{"KELVORA_SEM_BLOCOS", "1"}});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_NE(s.out.find(R"({"ok":")" + versao + "\"}"), std::string::npos) << s.out;
  };
  rodar("1");
  teste::escrever(fonte() / "dados" / "arquivo.pak", v2);
  publicar("2");
  rodar("2");
  EXPECT_EQ(teste::ler(jogo() / "dados" / "arquivo.pak"), v2);
  EXPECT_EQ(pedidos(0, "/jogo/indices/").first + pedidos(0, "/jogo/blocos/").first, 0u);
  EXPECT_EQ(pedidos(0, "/jogo/objetos/").first, 3u);  // the game twice, the program once

  // The reader side: members it does not know, `indice` or later ones, are skipped.
  const std::string h(64, 'b');
  const std::string futuro = R"({"versao":"1","exe":"a","total":1,"novo":{"x":[1,{"y":null}]},"arquivos":[)"
                             R"({"caminho":"a","tamanho":1,"sha256":")" + h + R"(","indice":")" + h +
                             R"(","blocos2":{"n":[1,2,3]},"z":true}]})";
  auto m = ler_manifesto(futuro);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->arquivos.at(0).sha256, h);
}

// A release whose index is of the first format (as a publisher before frames
// wrote it: cut at 4/16/64 KiB, one pack): the launcher still reads it, reuses
// the installed file's chunks cut the same way, and fetches only the new ones.
TEST_F(BlocosPontaAPonta, IndiceDoPrimeiroFormatoAindaAtualiza) {
  std::mt19937_64 g(17);
  auto v = registros(80, g);
  teste::escrever(fonte() / "arquivo.pak", juntar(v));
  publicar("1");
  atualizar_ok("1");
  mexer(v, g, 2, 1, 1);
  const std::string v2 = juntar(v);
  teste::escrever(fonte() / "arquivo.pak", v2);
  publicar("2");

  // The first format's index and pack for v2, in place of the new ones.
  Indice x;
  std::string pacote;
  auto cortado = cortar_arquivo(fonte() / "arquivo.pak", CORTE_1,
                                [&](std::uint64_t, std::string_view b) -> kelvora::Resultado<void> {
                                  const std::string z = guardar_bloco(b);
                                  x.blocos.push_back(Bloco{sha256_de(b), static_cast<std::uint32_t>(b.size()),
                                                           static_cast<std::uint32_t>(z.size()), 0, pacote.size()});
                                  x.tamanho += b.size();
                                  pacote += z;
                                  return {};
                                });
  ASSERT_TRUE(cortado);
  x.pacotes = {sha256_de(pacote)};
  const std::string nome_pacote = hex(x.pacotes[0]), indice = codificar_indice(x), nome = hex(sha256_de(indice));
  teste::escrever(site() / "jogo/blocos" / nome_pacote.substr(0, 2) / nome_pacote, pacote);
  teste::escrever(site() / "jogo/indices" / nome.substr(0, 2) / nome, indice);
  const auto env = ler_envelope(teste::ler(site() / "jogo/manifesto.json")).value();
  const Manifesto m = ler_manifesto(env.manifesto).value();
  std::string texto = env.manifesto;
  const auto it = std::find_if(m.arquivos.begin(), m.arquivos.end(),
                               [](const Arquivo& a) { return a.caminho == "arquivo.pak"; });
  ASSERT_TRUE(it != m.arquivos.end() && it->indice);
  const std::size_t onde = texto.find(it->indice->texto());
  ASSERT_NE(onde, std::string::npos);
  texto.replace(onde, 64, nome);
  // Signed again with the build's test key, which the command driver trusts.
  const std::string pem = teste::ler(std::filesystem::path(KELVORA_CHAVE_TESTE_DIR) / "chave_privada.pem");
  std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(PEM_read_bio_PrivateKey(mem.get(), nullptr, nullptr, nullptr),
                                                        &EVP_PKEY_free);
  ASSERT_TRUE(k);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t n_sig = 64;
  ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k.get()), 1);
  ASSERT_EQ(EVP_DigestSign(md.get(), sig, &n_sig, reinterpret_cast<const unsigned char*>(texto.data()), texto.size()), 1);
  teste::escrever(site() / "jogo/manifesto.json",
                  teste::envelope(texto, std::string(reinterpret_cast<char*>(sig), n_sig)));

  const std::size_t n = nginx->acessos().size();
  atualizar_ok("2");
  EXPECT_EQ(teste::ler(jogo() / "arquivo.pak"), v2);
  EXPECT_EQ(pedidos(n, "/jogo/objetos/").first, 0u);
  EXPECT_EQ(pedidos(n, "/jogo/indices/").first, 1u);  // no chunk table in this format
  EXPECT_LT(pedidos(n, "/jogo/blocos/").second, pacote.size() / 4);
}

// Pack ranges through a scripted server in front of a real publication: what a
// failed, short or whole-body answer leads to.
class FaixasComFalhas : public teste::Isolado {
 protected:
  enum class Falha { nenhuma, indisponivel, cortada, inteira, ausente };

  FaixasComFalhas() {
    teste::definir_ambiente("KELVORA_BASE", s.base());
    std::mt19937_64 g(21);
    conteudo = juntar(registros(60, g));
    teste::escrever(tmp / "lancamento" / "Kelvora.exe", "MZ jogo");
    teste::escrever(tmp / "lancamento" / "arquivo.pak", conteudo);
    auto r = teste::rodar("kelvora-publicar",
                          {"publicar", "--jogo", (tmp / "lancamento").string(), "--versao", "1", "--exe", "Kelvora.exe",
                           "--saida", (tmp / "site").string(), "--chave",
                           std::string(KELVORA_CHAVE_TESTE_DIR) + "/chave_privada.pem"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto env = ler_envelope(teste::ler(tmp / "site/jogo/manifesto.json")).value();
    const Manifesto publicado = ler_manifesto(env.manifesto).value();
    for (const Arquivo& a : publicado.arquivos)
      if (a.caminho == "arquivo.pak") entrada = a;
    s.srv.Get(R"(/jogo/(objetos|indices|blocos)/.*)", [this](const httplib::Request& q, httplib::Response& resp) {
      const std::string corpo = teste::ler(tmp / "site" / q.path.substr(1));
      Falha f = Falha::nenhuma;
      {
        std::lock_guard lk(m);
        pedidos.push_back(q.path.substr(0, 13) + " " + q.get_header_value("Range"));
        if (q.path.starts_with("/jogo/blocos/") && !falhas.empty()) {
          f = falhas.front();
          if (falhas.size() > 1) falhas.erase(falhas.begin());
        }
      }
      if (f == Falha::indisponivel || f == Falha::ausente) {
        resp.status = f == Falha::ausente ? 404 : 503;
        return;
      }
      if (f == Falha::inteira) {
        teste::ignorar_range(q, resp);
        resp.set_content(corpo, "application/octet-stream");
        return;
      }
      if (f == Falha::cortada) {
        // A 206 whose connection drops half way through the range.
        const auto [desde, ate] = q.ranges.at(0);
        const std::size_t fim = ate < 0 ? corpo.size() : static_cast<std::size_t>(ate) + 1;
        const std::string faixa = corpo.substr(static_cast<std::size_t>(desde), fim - static_cast<std::size_t>(desde));
        const_cast<httplib::Request&>(q).ranges.clear();
        resp.status = 206;
        resp.set_header("Content-Range", "bytes " + std::to_string(desde) + "-" + std::to_string(fim - 1) + "/" +
                                             std::to_string(corpo.size()));
        resp.set_content_provider(faixa.size(), "application/octet-stream",
                                  [faixa](std::size_t, std::size_t, httplib::DataSink& sink) {
                                    sink.write(faixa.data(), faixa.size() / 2);
                                    return false;
                                  });
        return;
      }
      resp.set_content(corpo, "application/octet-stream");
    });
  }
  Resultado<Arquivo> baixar() {
    return teste::esperar_tarefa(rt, [this]() -> awaitable<Resultado<Arquivo>> {
      Cliente c = criar_cliente();
      co_return co_await baixar_com_blocos(entrada, std::nullopt, c, cont, rt, 40ms);
    });
  }
  std::size_t contar(std::string_view prefixo) {
    std::lock_guard lk(m);
    return static_cast<std::size_t>(
        std::count_if(pedidos.begin(), pedidos.end(), [&](const std::string& p) { return p.starts_with(prefixo); }));
  }

  Runtime rt;
  teste::Servidor s;
  Contadores cont;
  Arquivo entrada;
  std::string conteudo;
  std::mutex m;
  std::vector<Falha> falhas;  // for the pack requests in turn; the last one stays
  std::vector<std::string> pedidos;
};

TEST_F(FaixasComFalhas, FaixaFalhaOuCurtaTentaDeNovoAntesDoObjetoInteiro) {
  ASSERT_TRUE(entrada.indice);
  struct Caso {
    const char* nome;
    std::vector<Falha> falhas;
    std::size_t pedidos_pacote;
    std::size_t pedidos_objeto;
  };
  const std::vector<Caso> casos = {
      {"uma falha do servidor", {Falha::indisponivel, Falha::nenhuma}, 2, 0},
      {"conexão cortada no meio", {Falha::cortada, Falha::nenhuma}, 2, 0},
      {"falha em todas as tentativas", {Falha::indisponivel}, TENTATIVAS_FAIXA, 1},
      // A server that ignores Range: its whole pack is never read, nor asked again.
      {"200 com o pacote inteiro", {Falha::inteira}, 1, 1},
      {"pacote ausente", {Falha::ausente}, 1, 1},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // An installed file holding the first third: the missing chunks travel.
    std::filesystem::remove_all(jogo());
    teste::escrever(jogo() / "arquivo.pak", conteudo.substr(0, conteudo.size() / 3));
    {
      std::lock_guard lk(m);
      falhas = c.falhas;
      pedidos.clear();
    }
    cont.bytes = 0;
    cont.total = 0;
    auto r = baixar();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(teste::ler(jogo() / "arquivo.pak"), conteudo);
    EXPECT_EQ(contar("/jogo/blocos/"), c.pedidos_pacote);
    EXPECT_EQ(contar("/jogo/objetos"), c.pedidos_objeto);
    // Every byte that travelled is counted, failed ranges too, and the total ends
    // equal to them.
    EXPECT_EQ(cont.bytes.load(), cont.total.load());
    EXPECT_GT(cont.bytes.load(), 0u);
    if (std::string(c.nome) == "conexão cortada no meio") {
      // The second request starts past the chunks the first one delivered.
      std::lock_guard lk(m);
      std::vector<std::string> faixas;
      for (const auto& p : pedidos)
        if (p.starts_with("/jogo/blocos/")) faixas.push_back(p);
      ASSERT_EQ(faixas.size(), 2u);
      const auto inicio = [](const std::string& p) {
        const auto i = p.find("bytes=");
        return i == std::string::npos ? 0 : std::stoull(p.substr(i + 6));
      };
      const auto fim = [](const std::string& p) { return p.substr(p.rfind('-')); };
      EXPECT_GT(inicio(faixas[1]), inicio(faixas[0])) << faixas[0] << " / " << faixas[1];
      EXPECT_EQ(fim(faixas[1]), fim(faixas[0]));
    }
  }
}

}  // namespace
