// Chunked releases: the format both sides share, and updates through nginx that
// move only new chunks, resume from partial files and fall back to whole objects.
#include <sys/stat.h>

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
  std::size_t novos = 0;
  for (const auto& [_, h] : cb) novos += !em_a.contains(h);
  EXPECT_LE(novos, 7u) << cb.size();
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
      {"bloco grande", com([](Indice& y) { y.blocos[1].tamanho = BLOCO_MAXIMO + 1, y.tamanho = 5000 + BLOCO_MAXIMO + 1; })},
      {"guardado maior", com([](Indice& y) { y.blocos[0].guardado = 5001; })},
      {"guardado zero", com([](Indice& y) { y.blocos[0].guardado = 0; })},
      {"pacote", com([](Indice& y) { y.blocos[0].pacote = 2; })},
  };
  for (const auto& [nome, b] : ruins) EXPECT_FALSE(ler_indice(b)) << nome;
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
  void atualizar_ok(const std::string& versao) {
    auto s = teste::rodar("kelvora-comando-teste", {"atualizar", R"({"reparar":false})"});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_NE(s.out.find(R"({"ok":")" + versao + "\"}"), std::string::npos) << s.out;
  }
  // Requests and body bytes since `desde`, by the start of the path.
  std::pair<std::size_t, std::uint64_t> pedidos(std::size_t desde, std::string_view prefixo) {
    std::pair<std::size_t, std::uint64_t> r{0, 0};
    const auto a = nginx->acessos();
    for (std::size_t i = desde; i < a.size(); ++i)
      if (a[i].uri.starts_with(prefixo)) ++r.first, r.second += a[i].bytes;
    return r;
  }
  std::set<std::filesystem::path> pacotes() {
    std::set<std::filesystem::path> s;
    if (std::filesystem::exists(site() / "jogo" / "blocos"))
      for (const auto& e : std::filesystem::recursive_directory_iterator(site() / "jogo" / "blocos"))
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
  atualizar_ok("2");
  EXPECT_EQ(teste::ler(jogo() / "dados" / "arquivo.pak"), v2);
  EXPECT_EQ(pedidos(n, "/jogo/objetos/").first, 0u);
  EXPECT_EQ(pedidos(n, "/jogo/indices/").first, 1u);
  const auto [req, bytes] = pedidos(n, "/jogo/blocos/");
  EXPECT_GE(req, 1u);
  EXPECT_LE(req, 4u);
  // Five changed records of at most 64 KiB, plus the chunks around them.
  EXPECT_LT(bytes, 5 * (64u << 10) + 10 * BLOCO_MAXIMO) << v2.size();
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
  auto v = registros(300, g);
  const std::string v1 = juntar(v);
  teste::escrever(fonte() / "arquivo.pak", v1);
  publicar("1");
  atualizar_ok("1");
  // The state names the installed file's index, and it is kept.
  const Estado estado = carregar_estado();
  const kelvora::Registro reg = estado.arquivos.at("arquivo.pak");
  ASSERT_TRUE(reg.indice);
  EXPECT_TRUE(indice_guardado(*reg.indice));

  // v2 keeps the first tenth of v1's records: most of the installed file is of no use.
  std::vector<Registro> w(v.begin(), v.begin() + 30);
  for (const auto& r : registros(30, g)) w.push_back(r);
  const std::string v2 = juntar(w);
  teste::escrever(fonte() / "arquivo.pak", v2);
  publicar("2");
  const auto envelope = JsonOrdenado::parse(teste::ler(site() / "jogo" / "manifesto.json"));
  const Manifesto m = ler_manifesto(envelope["manifesto"].get<std::string>()).value();
  const Arquivo entrada = m.arquivos.at(m.arquivos[0].caminho == "arquivo.pak" ? 0 : 1);
  ASSERT_EQ(entrada.caminho, "arquivo.pak");

  // The same assembly with and without the record, v1 back in place each time.
  Runtime rt;
  Cliente cliente = criar_cliente();
  const auto montar = [&](const kelvora::Registro* r) {
    teste::escrever(jogo() / "arquivo.pak", v1);
    const timespec tempos[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(reg.mtime), 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (jogo() / "arquivo.pak").c_str(), tempos, 0), 0);
    Contadores contadores;
    const std::uint64_t antes = bytes_lidos();
    auto feito = teste::esperar_tarefa(rt, [&]() -> awaitable<Resultado<Arquivo>> {
      co_return co_await montar_por_blocos(entrada, cliente, contadores, rt, r);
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
  // index: the chunks it needs (a tenth), the kept index, the final check.
  EXPECT_GT(cortando, v1.size() + v2.size()) << v1.size();
  EXPECT_LT(pelo_indice, v1.size() / 5 + v2.size() + (1u << 20)) << v1.size();
  EXPECT_EQ(pedidos(n, "/jogo/indices/").first, 1u);  // the new index only
  // Not trusted when the installed file's time differs from the record: cut afresh.
  kelvora::Registro outro = reg;
  outro.mtime += 1;
  EXPECT_GT(montar(&outro), v1.size());

  // Through the command driver, with the kept index gone: the installed file's
  // index comes from the server (checked by its hash); only v2's stays kept.
  teste::escrever(jogo() / "arquivo.pak", v1);
  const timespec tempos[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(reg.mtime), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (jogo() / "arquivo.pak").c_str(), tempos, 0), 0);
  std::filesystem::remove_all(dados() / "indices");
  const std::size_t n2 = nginx->acessos().size();
  atualizar_ok("2");
  EXPECT_EQ(teste::ler(jogo() / "arquivo.pak"), v2);
  EXPECT_EQ(pedidos(n2, "/jogo/indices/").first, 2u);
  EXPECT_EQ(pedidos(n2, "/jogo/objetos/").first, 0u);
  const Estado depois = carregar_estado();
  EXPECT_EQ(depois.arquivos.at("arquivo.pak").indice, entrada.indice);
  std::set<std::string> guardados;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dados() / "indices"))
    if (e.is_regular_file()) guardados.insert(e.path().filename());
  EXPECT_EQ(guardados, std::set<std::string>{*entrada.indice});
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
    ASSERT_EQ(novos.size(), 1u);
    if (apagar) {
      std::filesystem::remove(novos[0]);
    } else {
      std::string b = teste::ler(novos[0]);
      b[b.size() / 2] ^= 0x20;
      teste::escrever(novos[0], b);
    }
    const std::size_t n = nginx->acessos().size();
    atualizar_ok(apagar ? "3" : "2");
    EXPECT_EQ(teste::ler(jogo() / "arquivo.pak"), novo);
    EXPECT_EQ(pedidos(n, "/jogo/objetos/" + teste::sha256_de(novo).substr(0, 2)).first, 1u);
  }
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

}  // namespace
