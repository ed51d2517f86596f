// The publisher's tool: key pair, static layout, signatures checked by the
// openssl command line, republishing, and refusals.
#include <sys/stat.h>

#include "apoio_atualizacao.hpp"

using namespace kelvora;

namespace {

class Publicar : public ::testing::Test {
 protected:
  Publicar() {
    auto r = teste::rodar("kelvora-publicar", {"chave", (tmp / "chaves").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    saida_chave = r.out;
    teste::escrever(tmp / "jogo/Kelvora.exe", "MZ executável");
    teste::escrever(tmp / "jogo/dados/mapa.bin", std::string(3 << 20, 'm'));
    teste::escrever(tmp / "jogo/dados/copia.bin", std::string(3 << 20, 'm'));  // same object
    teste::escrever(tmp / "jogo/config.ini", "volume=10\n");
    teste::escrever(tmp / "jogo/ação/ç.txt", "nome em UTF-8");
  }
  teste::Saida publicar(const std::string& versao, std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"publicar", "--jogo", (tmp / "jogo").string(), "--versao", versao,
                               "--exe", "Kelvora.exe", "--preservar", "config.ini",
                               "--saida", (tmp / "site").string(), "--chave", privada().string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return teste::rodar("kelvora-publicar", a);
  }
  std::filesystem::path privada() const { return tmp / "chaves/chave_privada.pem"; }
  std::string publica() const { return teste::ler(tmp / "chaves/chave_publica.txt"); }
  Envelope envelope() { return ler_envelope(teste::ler(tmp / "site/jogo/manifesto.json")).value(); }
  std::vector<std::filesystem::path> objetos() {
    std::vector<std::filesystem::path> v;
    for (const auto& p : std::filesystem::recursive_directory_iterator(tmp / "site/jogo/objetos"))
      if (p.is_regular_file()) v.push_back(p.path());
    std::sort(v.begin(), v.end());
    return v;
  }

  teste::PastaTemp tmp;
  std::string saida_chave;
};

struct timespec mtime(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

bool operator==(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

TEST_F(Publicar, ChaveGuardadaEmSegredo) {
  struct stat st;
  ASSERT_EQ(::stat(privada().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pem = teste::ler(privada());
  // A standard Ed25519 key file that the openssl command line reads.
  auto lida = teste::rodar("/usr/bin/openssl", {"pkey", "-in", privada().string(), "-noout", "-text"});
  ASSERT_EQ(lida.status, 0) << lida.err;
  EXPECT_NE(lida.out.find("ED25519"), std::string::npos) << lida.out.substr(0, 40);
  // The public key: the line the launcher builds in, usable as it is.
  const std::string pub = publica();
  ASSERT_EQ(pub.size(), 45u);
  EXPECT_EQ(pub.back(), '\n');
  EXPECT_TRUE(decodificar_chave(pub));
  // Only the public key is ever shown.
  EXPECT_EQ(saida_chave.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(saida_chave.find(pem.substr(28, 20)), std::string::npos);
  EXPECT_NE(saida_chave.find(pub), std::string::npos);
  // A second key never overwrites the first.
  auto r = teste::rodar("kelvora-publicar", {"chave", (tmp / "chaves").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(teste::ler(privada()), pem);
}

TEST_F(Publicar, LayoutAssinadoQueOLauncherEOOpensslAceitam) {
  auto r = publicar("1.0");
  ASSERT_EQ(r.status, 0) << r.err;
  const Envelope e = envelope();
  auto m = aceitar_manifesto(e, publica());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->versao, "1.0");
  EXPECT_EQ(m->exe, "Kelvora.exe");
  ASSERT_EQ(m->arquivos.size(), 5u);
  std::uint64_t total = 0;
  for (const Arquivo& a : m->arquivos) {
    const auto origem = tmp / "jogo" / a.caminho;
    EXPECT_EQ(a.tamanho, std::filesystem::file_size(origem)) << a.caminho;
    EXPECT_EQ(a.sha256, sha256_arquivo(origem).value()) << a.caminho;
    EXPECT_EQ(a.preservar, a.caminho == "config.ini");
    EXPECT_TRUE(caminho_local(a.caminho)) << a.caminho;
    const std::string sha = a.sha256.texto();
    const auto objeto = tmp / "site/jogo/objetos" / sha.substr(0, 2) / sha;
    EXPECT_EQ(teste::ler(objeto), teste::ler(origem)) << a.caminho;
    total += a.tamanho;
  }
  EXPECT_EQ(m->total, total);
  EXPECT_EQ(m->arquivos[0].caminho, "Kelvora.exe");  // byte order of the paths
  EXPECT_EQ(objetos().size(), 4u);                    // two paths share one object

  // The openssl command line verifies the signature over the exact manifest text...
  teste::PastaTemp v;
  teste::escrever(v / "manifesto.txt", e.manifesto);
  teste::escrever(v / "sig.bin", decodificar_base64(e.assinatura).value());
  auto pub = teste::rodar("/usr/bin/openssl",
                          {"pkey", "-in", privada().string(), "-pubout", "-out", (v / "pub.pem").string()});
  ASSERT_EQ(pub.status, 0) << pub.err;
  auto ok = teste::rodar("/usr/bin/openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", (v / "pub.pem").string(),
                                             "-rawin", "-in", (v / "manifesto.txt").string(), "-sigfile",
                                             (v / "sig.bin").string()});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  // ... and refuses it for a text that differs by one space.
  teste::escrever(v / "manifesto.txt", e.manifesto + " ");
  ok = teste::rodar("/usr/bin/openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", (v / "pub.pem").string(),
                                        "-rawin", "-in", (v / "manifesto.txt").string(), "-sigfile",
                                        (v / "sig.bin").string()});
  EXPECT_NE(ok.status, 0);
}

TEST_F(Publicar, RepublicarSoCopiaONovoEOEnvelopeVemPorUltimo) {
  ASSERT_EQ(publicar("1.0").status, 0);
  const auto antes = objetos();
  const auto envelope_antes = teste::ler(tmp / "site/jogo/manifesto.json");
  std::map<std::filesystem::path, timespec> tempos;
  for (const auto& o : antes) tempos[o] = mtime(o);

  // The same folder again: no object is copied or touched; only a new manifest
  // is signed (the next publication, its validity renewed).
  auto r = publicar("1.0");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("0 objeto(s) novo(s)"), std::string::npos) << r.out;
  EXPECT_EQ(objetos(), antes);
  for (const auto& [p, t] : tempos) EXPECT_TRUE(mtime(p) == t) << p;
  EXPECT_EQ(aceitar_manifesto(envelope(), publica()).value().sequencia, 2u);

  // A new release: one changed file, one added; only their objects are new.
  teste::escrever(tmp / "jogo/Kelvora.exe", "MZ executável 2");
  teste::escrever(tmp / "jogo/novo.dat", "novo");
  r = publicar("2.0");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(objetos().size(), antes.size() + 2);
  for (const auto& o : antes) EXPECT_TRUE(mtime(o) == tempos[o]) << o;
  auto m = aceitar_manifesto(envelope(), publica());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->versao, "2.0");

  // When an object cannot be written, the envelope of the release before stays.
  const std::string sha = teste::sha256_de("terceira");
  teste::escrever(tmp / "jogo/terceira.dat", "terceira");
  std::filesystem::remove_all(tmp / "site/jogo/objetos" / sha.substr(0, 2));
  teste::escrever(tmp / "site/jogo/objetos" / sha.substr(0, 2), "um arquivo no lugar da pasta");
  const auto envelope_2 = teste::ler(tmp / "site/jogo/manifesto.json");
  r = publicar("3.0");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(teste::ler(tmp / "site/jogo/manifesto.json"), envelope_2);
  EXPECT_NE(envelope_2, envelope_antes);
}

TEST_F(Publicar, SequenciaCresceAValidadeSeRenova) {
  using namespace std::chrono;
  auto sequencia_e_validade = [this] {
    const Manifesto m = aceitar_manifesto(envelope(), publica()).value();
    const auto agora = floor<seconds>(system_clock::now());
    // In whole hours, rounded: the publication was a moment ago.
    return std::pair{m.sequencia.value_or(0), duration_cast<hours>(m.expira.value() - agora + minutes(30)).count()};
  };
  ASSERT_EQ(publicar("1.0").status, 0);
  EXPECT_EQ(sequencia_e_validade(), (std::pair<std::uint64_t, long>{1, 90 * 24}));
  ASSERT_EQ(publicar("1.1", {"--validade", "7"}).status, 0);
  EXPECT_EQ(sequencia_e_validade(), (std::pair<std::uint64_t, long>{2, 7 * 24}));
  ASSERT_EQ(publicar("1.2", {"--sequencia", "40"}).status, 0);
  EXPECT_EQ(sequencia_e_validade().first, 40u);
  ASSERT_EQ(publicar("1.3").status, 0);
  EXPECT_EQ(sequencia_e_validade().first, 41u);

  // Never back: launchers that installed 41 would refuse it.
  auto r = publicar("1.4", {"--sequencia", "41"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("precisa ser maior que a da publicação anterior (41)"), std::string::npos) << r.err;
  EXPECT_EQ(sequencia_e_validade().first, 41u);
  for (const auto& ruim : std::vector<std::vector<std::string>>{
           {"--sequencia", "0"}, {"--sequencia", "-1"}, {"--sequencia", "x"}, {"--validade", "0"}, {"--validade", ""}}) {
    r = publicar("1.5", ruim);
    EXPECT_EQ(r.status, 2) << ruim[0] << " " << ruim[1];
  }
  // A manifest in the output folder that cannot be read: the publisher must say the number.
  teste::escrever(tmp / "site/jogo/manifesto.json", "{}");
  r = publicar("1.6");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--sequencia"), std::string::npos) << r.err;
  ASSERT_EQ(publicar("1.6", {"--sequencia", "50"}).status, 0);
  EXPECT_EQ(sequencia_e_validade().first, 50u);
}

TEST_F(Publicar, RecusasEAjuda) {
  auto r = publicar("1.0", {"--preservar", "nao-existe.ini"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nao-existe.ini"), std::string::npos) << r.err;
  r = teste::rodar("kelvora-publicar", {"publicar", "--jogo", (tmp / "jogo").string(), "--versao", "1", "--exe",
                                        "falta.exe", "--saida", (tmp / "site").string(), "--chave",
                                        privada().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("falta.exe"), std::string::npos) << r.err;
  r = teste::rodar("kelvora-publicar", {"publicar", "--jogo", (tmp / "jogo").string()});
  EXPECT_EQ(r.status, 2);
  r = teste::rodar("kelvora-publicar", {"publicar", "--jogo", (tmp / "jogo").string(), "--versao", "1", "--exe",
                                        "Kelvora.exe", "--saida", (tmp / "site").string(), "--chave",
                                        (tmp / "chaves/chave_publica.txt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("não é uma chave privada Ed25519"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(tmp / "site/jogo/manifesto.json"));

  r = teste::rodar("kelvora-publicar", {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* termo : {"kelvora-publicar chave PASTA", "kelvora-publicar publicar", "--jogo", "--versao",
                            "--exe", "--preservar", "--saida", "--chave", "--sequencia", "--validade", "jogo/manifesto.json",
                            "jogo/objetos"})
    EXPECT_NE(r.out.find(termo), std::string::npos) << termo;
}
