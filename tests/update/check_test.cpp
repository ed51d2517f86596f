// The update check and the command `verificar`, on real files in a temporary folder.
#include <sys/stat.h>

#include "apoio_atualizacao.hpp"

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
