// The update check and the command `verificar`, on real files in a temporary folder.
#include <sys/stat.h>

#include <cstring>

#include "apoio_atualizacao.hpp"
#include "update/blocos.hpp"
#include "update/indices_guardados.hpp"

using namespace kelvora;
using namespace std::chrono_literals;

namespace {

class Conferencia : public teste::BaseAtualizacao {
 protected:
  Conferencia() { pub.publicar("1.0", "Kelvora.exe", arquivos); }
  void instalar() {
    for (const auto& a : arquivos) teste::escrever(jogo() / a.caminho, a.conteudo);
  }
  // The state a finished update leaves: the version and a record per file on disk.
  void registrar(std::optional<std::string> versao = "1.0") {
    Estado e;
    e.versao = versao;
    for (const auto& a : arquivos)
      e.arquivos[a.caminho] = Registro{a.conteudo.size(), tempo_modificacao(jogo() / a.caminho),
                                       teste::sha256_de(a.conteudo)};
    ASSERT_TRUE(salvar_estado(e));
  }
  Manifesto manifesto() { return ler_manifesto(pub.manifesto()).value(); }

  // Rewrites a file with other bytes of the same size and puts its modification time back.
  void trocar_mantendo_metadados(const std::string& caminho) {
    const auto p = jogo() / caminho;
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    std::string c = teste::ler(p);
    for (auto& ch : c) ch = static_cast<char>(ch ^ 0x5a);
    teste::escrever(p, c);
    const timespec tempos[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), tempos, 0), 0);
  }

  std::vector<teste::ArquivoTeste> arquivos{
      {"Kelvora.exe", "executável do jogo"},
      {"dados/mapa.bin", std::string(3 << 20, 'm')},  // more than one 1 MiB piece
      {"dados/vazio.bin", ""},
      {"config.ini", "volume=10\n", true},
  };
};

std::uint64_t soma(const std::vector<teste::ArquivoTeste>& v) {
  std::uint64_t t = 0;
  for (auto& a : v) t += a.conteudo.size();
  return t;
}

}  // namespace

TEST_F(Conferencia, SemNadaInstaladoTudoEBaixado) {
  auto v = verificar_agora();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->versao_remota, "1.0");
  EXPECT_EQ(v->versao_local, std::nullopt);
  EXPECT_FALSE(v->instalado);
  EXPECT_EQ(v->baixar_arquivos, 4u);
  EXPECT_EQ(v->baixar_bytes, soma(arquivos));
  EXPECT_EQ(v->total, soma(arquivos));
  EXPECT_EQ(para_json(*v).dump(),
            R"({"versao_remota":"1.0","versao_local":null,"instalado":false,"baixar_arquivos":4,"baixar_bytes":)" +
                std::to_string(soma(arquivos)) + R"(,"total":)" + std::to_string(soma(arquivos)) + "}");
  // The manifest just checked is kept for `atualizar`; nothing is written.
  ASSERT_TRUE(app.manifesto.valor);
  EXPECT_EQ(*app.manifesto.valor, manifesto());
  EXPECT_FALSE(std::filesystem::exists(dados() / "estado.json"));
  EXPECT_FALSE(std::filesystem::exists(jogo()));
}

TEST_F(Conferencia, InstalacaoIntactaNaoLeNenhumConteudo) {
  instalar();
  registrar();
  // Same size, same time, other bytes: only reading could notice.
  trocar_mantendo_metadados("dados/mapa.bin");
  trocar_mantendo_metadados("Kelvora.exe");
  auto v = verificar_agora();
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE(v->instalado);
  EXPECT_EQ(v->versao_local, "1.0");
  EXPECT_EQ(v->baixar_arquivos, 0u);
  EXPECT_EQ(v->baixar_bytes, 0u);

  // A repair reads every present, non-preserved file and finds the two changes.
  Estado e = carregar_estado();
  teste::Eventos ev;
  auto lista = conferir_arquivos(&ev.emissor, manifesto(), e, true);
  ASSERT_TRUE(lista) << lista.error();
  ASSERT_EQ(lista->size(), 2u);
  EXPECT_EQ((*lista)[0].caminho, "Kelvora.exe");
  EXPECT_EQ((*lista)[1].caminho, "dados/mapa.bin");
  const auto lidos = ev.lista();
  ASSERT_EQ(lidos.size(), 3u);
  EXPECT_EQ(lidos[0].nome, "progresso");
  EXPECT_EQ(lidos[0].payload,
            R"({"fase":"conferindo","feito":0,"total":4,"velocidade":0,"arquivos_feitos":0,"arquivos_total":4,"arquivo":"Kelvora.exe"})");
  EXPECT_EQ(lidos[1].json()["arquivo"], "dados/mapa.bin");
  EXPECT_EQ(lidos[2].payload,
            R"({"fase":"conferindo","feito":2,"total":4,"velocidade":0,"arquivos_feitos":2,"arquivos_total":4,"arquivo":"dados/vazio.bin"})");
}

TEST_F(Conferencia, EstadoPerdidoComArquivosIntactos) {
  instalar();
  Estado e;
  teste::Eventos ev;
  auto lista = conferir_arquivos(&ev.emissor, manifesto(), e, false);
  ASSERT_TRUE(lista) << lista.error();
  EXPECT_TRUE(lista->empty());
  // Every non-preserved file read once and recorded; the preserved one left alone.
  EXPECT_EQ(ev.lista().size(), 3u);
  ASSERT_EQ(e.arquivos.size(), 3u);
  EXPECT_EQ(e.arquivos["dados/mapa.bin"],
            (Registro{3u << 20, tempo_modificacao(jogo() / "dados/mapa.bin"), teste::sha256_de(arquivos[1].conteudo)}));
  EXPECT_FALSE(e.arquivos.contains("config.ini"));

  auto v = verificar_agora();
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->instalado);  // no version recorded
  EXPECT_EQ(v->baixar_arquivos, 0u);
  // `verificar` saves nothing, so the same check reads them again next time.
  EXPECT_FALSE(std::filesystem::exists(dados() / "estado.json"));
  EXPECT_EQ(para_json(*verificar_agora()), para_json(*v));
}

TEST_F(Conferencia, RegistrosVelhosTamanhosErradosEPreservados) {
  instalar();
  registrar();
  // Touched but unchanged: read again, found right, recorded with the new time.
  const auto p = jogo() / "Kelvora.exe";
  const timespec tempos[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), tempos, 0), 0);
  // Wrong size: listed without being read.
  teste::escrever(jogo() / "dados/vazio.bin", "agora tem algo");
  // A preserved file the player edited stays; one that was deleted comes back.
  teste::escrever(jogo() / "config.ini", "volume=3, com outro tamanho\n");
  Estado e = carregar_estado();
  teste::Eventos ev;
  auto lista = conferir_arquivos(&ev.emissor, manifesto(), e, false);
  ASSERT_TRUE(lista);
  ASSERT_EQ(lista->size(), 1u);
  EXPECT_EQ((*lista)[0].caminho, "dados/vazio.bin");
  ASSERT_EQ(ev.lista().size(), 1u);
  EXPECT_EQ(ev.lista()[0].json()["arquivo"], "Kelvora.exe");
  EXPECT_EQ(e.arquivos["Kelvora.exe"].mtime, 1'000'000'000u);

  std::filesystem::remove(jogo() / "config.ini");
  lista = conferir_arquivos(nullptr, manifesto(), e, false);
  ASSERT_TRUE(lista);
  ASSERT_EQ(lista->size(), 2u);
  EXPECT_EQ((*lista)[1].caminho, "config.ini");
  EXPECT_TRUE((*lista)[1].preservar);
}

TEST_F(Conferencia, DigestosEmMaiusculasNuncaConferem) {
  instalar();
  std::string texto = pub.manifesto();
  for (const auto& a : arquivos) {
    const std::string d = teste::sha256_de(a.conteudo);
    std::string D = d;
    for (auto& c : D) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    texto.replace(texto.find(d), d.size(), D);
  }
  pub.envelope_bruto(teste::envelope_assinado(k, texto));
  auto v = verificar_agora();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->baixar_arquivos, 3u);  // every file of the right size, read and listed; not the preserved one
}

TEST_F(Conferencia, CaminhoRejeitadoFalhaEMantemOCache) {
  instalar();
  ASSERT_TRUE(verificar_agora());
  const Manifesto anterior = *app.manifesto.valor;
  auto com_hostil = arquivos;
  com_hostil.push_back({"dados/../../fora.txt", "x"});
  pub.publicar("2.0", "Kelvora.exe", com_hostil);
  auto v = verificar_agora();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "caminho inválido no manifesto: dados/../../fora.txt");
  EXPECT_EQ(*app.manifesto.valor, anterior);

  // A fetch failure leaves it too.
  pub.envelope_bruto("{}");
  v = verificar_agora();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "Manifesto ilegível: missing field `manifesto`");
  EXPECT_EQ(*app.manifesto.valor, anterior);
  // And so does a manifest signed with another key.
  pub.envelope_bruto(teste::envelope_assinado(teste::ParChaves(), pub.manifesto()));
  EXPECT_EQ(verificar_agora().error(), MSG_ASSINATURA);
}

TEST_F(Conferencia, ArquivoQueNaoSeLeDaOErroDoSistema) {
  // A folder where a 4096-byte file should be: the size matches, the read fails.
  std::filesystem::create_directories(jogo() / "pasta.bin" / "dentro");
  struct stat st;
  ASSERT_EQ(::stat((jogo() / "pasta.bin").c_str(), &st), 0);
  pub.publicar("1.0", "Kelvora.exe", {{"pasta.bin", std::string(static_cast<std::size_t>(st.st_size), 'p')}});
  auto v = verificar_agora();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(app.manifesto.valor);
}

namespace {

// Checks on many files and large ones: the hashing is spread over every core.
class ConferenciaParalela : public teste::Isolado {
 protected:
  // A file of pseudo-random bytes (cut into varied chunks).
  static std::string bytes(std::size_t n, std::uint64_t semente) {
    std::string s(n, '\0');
    std::uint64_t x = semente * 0x9e3779b97f4a7c15ull + 1;
    for (std::size_t i = 0; i < n; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&s[i], &x, std::min<std::size_t>(8, n - i));
    }
    return s;
  }
  // The manifest entry for a file in the game folder, with its chunk index kept
  // as an update leaves it: 1 the first format, 2 the current one (a head listing
  // the frames and naming a chunk table; kept without the table, as a first
  // install leaves it: the check goes by the frames).
  Arquivo entrada(const std::string& caminho, const std::string& conteudo, int com_indice) {
    teste::escrever(jogo() / caminho, conteudo);
    Arquivo a{caminho, conteudo.size(), teste::sha256_de(conteudo), false, std::nullopt};
    if (com_indice == 2) {
      Indice x;
      x.tamanho = conteudo.size();
      x.pacotes = {sha256_de("pacote")};
      std::uint64_t posicao = 0;
      std::vector<std::uint64_t> inicio;  // of each frame in the file
      auto r = cortar_arquivo(jogo() / caminho, [&](std::uint64_t, std::string_view b) -> Resultado<void> {
        const auto n = static_cast<std::uint32_t>(b.size());
        x.blocos.push_back(Bloco{truncar_id(sha256_de(b)), n, n, 0, posicao});
        // Frames of whole chunks, as the head requires.
        if (x.quadros.empty() || x.quadros.back().tamanho + n > QUADRO_MAXIMO) {
          x.quadros.push_back(Quadro{{}, 0, 0, 0, posicao, 0});
          inicio.push_back(posicao);
        }
        x.quadros.back().tamanho += n;
        x.quadros.back().guardado += n;
        ++x.quadros.back().blocos;
        posicao += b.size();
        return {};
      });
      EXPECT_TRUE(r);
      for (std::size_t q = 0; q < x.quadros.size(); ++q)
        x.quadros[q].sha = sha256_de(std::string_view(conteudo).substr(inicio[q], x.quadros[q].tamanho));
      const std::string tabela = codificar_tabela(x);
      const std::string cabeca = codificar_indice_2(x, tabela);
      a.indice = hex(sha256_de(cabeca));
      guardar_indice(a.indice->texto(), cabeca);
      // No chunk list without the table; the frames are enough for the check.
      EXPECT_FALSE(indice_guardado(a.indice->texto()));
      guardar_indice(hex(sha256_de(tabela)), tabela);
      const auto lido = indice_guardado(a.indice->texto());
      EXPECT_TRUE(lido && lido->ids_curtos && lido->blocos.size() == x.blocos.size());
      std::filesystem::remove(dados() / "indices" / hex(sha256_de(tabela)).substr(0, 2) / hex(sha256_de(tabela)));
    } else if (com_indice == 1) {
      Indice x;
      x.tamanho = conteudo.size();
      x.pacotes = {sha256_de("pacote")};
      std::uint64_t posicao = 0;
      auto r = cortar_arquivo(jogo() / caminho, [&](std::uint64_t, std::string_view b) -> Resultado<void> {
        x.blocos.push_back(Bloco{sha256_de(b), static_cast<std::uint32_t>(b.size()),
                                 static_cast<std::uint32_t>(b.size()), 0, posicao});
        posicao += b.size();
        return {};
      });
      EXPECT_TRUE(r);
      const std::string codificado = codificar_indice(x);
      a.indice = hex(sha256_de(codificado));
      guardar_indice(a.indice->texto(), codificado);
    }
    return a;
  }
  static void estragar(const std::filesystem::path& p, std::uint64_t onde) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    std::string c = teste::ler(p);
    c[onde] = static_cast<char>(c[onde] ^ 1);
    teste::escrever(p, c);
    const timespec tempos[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), tempos, 0), 0);
  }
  // The events of a check: their order and each file's name.
  static void conferir_ordem(const std::vector<std::pair<std::uint64_t, std::string>>& ev, const Manifesto& m,
                             const std::vector<std::size_t>& esperados) {
    ASSERT_EQ(ev.size(), esperados.size());
    for (std::size_t k = 0; k < ev.size(); ++k) {
      EXPECT_EQ(ev[k].first, esperados[k]);
      EXPECT_EQ(ev[k].second, m.arquivos[esperados[k]].caminho);
    }
  }
};

TEST_F(ConferenciaParalela, MuitosArquivosEUmGrandeNaOrdemDoManifesto) {
  const std::size_t GRANDE = 40u << 20;  // several pieces per thread
  for (const int com_indice : {2, 1, 0}) {
    SCOPED_TRACE(com_indice ? "índice guardado, formato " + std::to_string(com_indice) : "sem índice");
    std::filesystem::remove_all(jogo());
    std::filesystem::remove_all(dados());
    Manifesto m;
    m.versao = "1";
    m.exe = "f000.bin";
    for (std::size_t i = 0; i < 300; ++i) {
      if (i == 150) m.arquivos.push_back(entrada("dados/grande.pak", bytes(GRANDE, 7), com_indice));
      const std::string nome = "f" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i) + ".bin";
      m.arquivos.push_back(entrada(nome, bytes(1 + i * 97 % 5000, i), 0));
    }
    // One byte in the middle of the large file, and three small files.
    estragar(jogo() / "dados/grande.pak", GRANDE / 2 + 12345);
    for (const char* c : {"f003.bin", "f200.bin", "f299.bin"}) estragar(jogo() / c, 0);

    std::vector<std::pair<std::uint64_t, std::string>> ev;
    Emissor emissor([&ev](const std::string&, std::string payload) {
      auto j = JsonOrdenado::parse(payload);
      ev.emplace_back(j["feito"].get<std::uint64_t>(), j["arquivo"].get<std::string>());
    });
    Estado e;
    auto lista = conferir_arquivos(&emissor, m, e, true);
    ASSERT_TRUE(lista) << lista.error();
    std::vector<std::string> nomes;
    for (const Arquivo& a : *lista) nomes.push_back(a.caminho);
    EXPECT_EQ(nomes, (std::vector<std::string>{"f003.bin", "dados/grande.pak", "f200.bin", "f299.bin"}));
    std::vector<std::size_t> todos(m.arquivos.size());
    for (std::size_t i = 0; i < todos.size(); ++i) todos[i] = i;
    conferir_ordem(ev, m, todos);
    EXPECT_EQ(e.arquivos.size(), m.arquivos.size() - 4);
    EXPECT_FALSE(e.arquivos.contains("dados/grande.pak"));

    // Put right, the large file is recorded with its index.
    teste::escrever(jogo() / "dados/grande.pak", bytes(GRANDE, 7));
    lista = conferir_arquivos(nullptr, m, e, true);
    ASSERT_TRUE(lista);
    EXPECT_EQ(lista->size(), 3u);
    ASSERT_TRUE(e.arquivos.contains("dados/grande.pak"));
    EXPECT_EQ(e.arquivos["dados/grande.pak"].sha256, m.arquivos[150].sha256);
    EXPECT_EQ(e.arquivos["dados/grande.pak"].indice, m.arquivos[150].indice);
  }
}

TEST_F(ConferenciaParalela, ArquivoQueMudaDuranteAConferenciaEBaixado) {
  // Each file's event goes out before it is read: the emitter changes two files
  // right then, one growing, one rewritten with its old size and time.
  Manifesto m;
  m.versao = "1";
  m.exe = "a.bin";
  m.arquivos = {entrada("a.bin", bytes(5000, 1), 0), entrada("cresce.bin", bytes(70000, 2), 0),
                entrada("grande.pak", bytes(20u << 20, 3), 2), entrada("z.bin", bytes(10, 4), 0)};
  std::vector<std::pair<std::uint64_t, std::string>> ev;
  Emissor emissor([&](const std::string&, std::string payload) {
    auto j = JsonOrdenado::parse(payload);
    ev.emplace_back(j["feito"].get<std::uint64_t>(), j["arquivo"].get<std::string>());
    if (ev.back().second == "cresce.bin") teste::escrever(jogo() / "cresce.bin", bytes(70001, 2));
    if (ev.back().second == "grande.pak") estragar(jogo() / "grande.pak", (20u << 20) - 1);
  });
  Estado e;
  auto lista = conferir_arquivos(&emissor, m, e, true);
  ASSERT_TRUE(lista) << lista.error();
  ASSERT_EQ(lista->size(), 2u);
  EXPECT_EQ((*lista)[0].caminho, "cresce.bin");
  EXPECT_EQ((*lista)[1].caminho, "grande.pak");
  EXPECT_EQ(e.arquivos.size(), 2u);
  EXPECT_FALSE(e.arquivos.contains("cresce.bin"));
  conferir_ordem(ev, m, {0, 1, 2, 3});
}

}  // namespace
