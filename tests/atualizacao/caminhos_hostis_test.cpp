// No path in a signed manifest, nor in the state file, makes the launcher write,
// delete or read anything outside the game folder.
#include "apoio_atualizacao.hpp"
#include "update/run.hpp"

using namespace kelvora;
using namespace std::chrono_literals;

namespace {

class CaminhosHostis : public teste::BaseAtualizacao {
 protected:
  CaminhosHostis() {
    aj.pausa_base = 10ms;
    // Files next to the game folder that a hostile path would aim at.
    teste::escrever(tmp / "fora.txt", SENTINELA);
    teste::escrever(tmp / "vizinho/segredo.txt", SENTINELA);
  }

  // Every file outside the game folder and the launcher data, with its content.
  std::map<std::string, std::string> fora_do_jogo() {
    std::map<std::string, std::string> m;
    for (const auto& p : std::filesystem::recursive_directory_iterator(tmp.caminho())) {
      const std::string s = p.path().string();
      if (s == jogo().string() || s.starts_with(jogo().string() + "/") || s.starts_with((tmp / "dados").string()))
        continue;
      m[s] = p.is_regular_file() ? teste::ler(p.path()) : "<pasta>";
    }
    return m;
  }

  static constexpr const char* SENTINELA = "não mexa";
};

}  // namespace

TEST_F(CaminhosHostis, CaminhosDoManifesto) {
  const std::string absoluto = (tmp / "fora.txt").string();
  const std::string hostis[] = {
      "../fora.txt",
      "../../fora.txt",
      "dados/../../fora.txt",
      "a/b/../../../fora.txt",
      "./../fora.txt",
      "../vizinho/segredo.txt",
      absoluto,
      "//" + absoluto,
      "..\\fora.txt",
      "dados\\..\\..\\fora.txt",
      "C:\\fora.txt",
      "..",
      ".",
      "./x",
      "a/..",
      std::string("..\0/fora.txt", 12),
      std::string("x\0/../../fora.txt", 17),
  };
  const auto antes = fora_do_jogo();
  for (const auto& hostil : hostis) {
    // The hostile entry holds exactly the sentinel's bytes, so a read would "verify".
    pub.publicar("6.6.6", "Kelvora.exe", {{"Kelvora.exe", "exe"}, {hostil, "não mexa"}, {"z.bin", "depois"}});
    for (bool reparar : {false, true}) {
      auto r = atualizar_agora(reparar);
      ASSERT_FALSE(r) << hostil;
      EXPECT_EQ(r.error(), "caminho inválido no manifesto: " + hostil);
    }
    auto v = verificar_agora();
    ASSERT_FALSE(v) << hostil;
    EXPECT_EQ(v.error(), "caminho inválido no manifesto: " + hostil);
    EXPECT_EQ(fora_do_jogo(), antes) << hostil;
  }
  // Nothing was fetched or recorded either.
  EXPECT_TRUE(pub.pedidos().empty());
  EXPECT_FALSE(std::filesystem::exists(dados() / "estado.json"));
}

TEST_F(CaminhosHostis, RegistrosHostisNoEstadoNuncaSaoApagados) {
  // A tampered state file: recorded paths that leave the game folder.
  Estado e;
  e.versao = "0.1";
  for (const std::string& p : std::vector<std::string>{"../fora.txt", "../vizinho/segredo.txt", (tmp / "fora.txt").string(),
                              "a/../../fora.txt", "..\\fora.txt", "velho.txt"})
    e.arquivos[p] = Registro{8, 1, "x"};
  ASSERT_TRUE(salvar_estado(e));
  teste::escrever(jogo() / "velho.txt", "antigo");
  const auto antes = fora_do_jogo();
  pub.publicar("1.0", "Kelvora.exe", {{"Kelvora.exe", "exe"}});
  auto r = atualizar_agora(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fora_do_jogo(), antes);
  // The one recorded path inside the folder is removed; every record is dropped.
  EXPECT_FALSE(std::filesystem::exists(jogo() / "velho.txt"));
  EXPECT_EQ(carregar_estado().arquivos.size(), 1u);
}
