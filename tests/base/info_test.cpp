/*
 * Checks what info() reports and how para_json serializes it, each test inside the Isolado
 * fixture's tmp folder. A first start with no wine on PATH gives nulls and defaults without
 * creating the game or data folders. A saved state and an executable wine on PATH fill in the
 * local version and wine path. A KELVORA_PASTA holding ill-formed UTF-8 comes back as text with
 * replacement characters.
 */
#include "apoio.hpp"
#include "info.hpp"
#include "settings.hpp"
#include "update/state.hpp"

using namespace kelvora;
using teste::definir_ambiente;
namespace fs = std::filesystem;

class InfoComando : public teste::Isolado {};

TEST_F(InfoComando, PrimeiroInicioSemWine) {
  // PATH points at a folder that holds nothing, so no wine is found and the JSON carries null.
  definir_ambiente("PATH", (tmp / "vazio").string());
  const auto j = para_json(info());
  EXPECT_EQ(j.dump(), R"({"pasta":")" + jogo().string() +
                          R"(","versao_local":null,"plataforma":"linux","wine":null,)"
                          R"("versao_launcher":"0.1.0","auto_teste":false,"jogo_aberto":false})");
  // Looking never creates anything.
  EXPECT_FALSE(fs::exists(jogo()));
  EXPECT_FALSE(fs::exists(dados()));
}

TEST_F(InfoComando, VersaoWineETesteAutomatico) {
  Estado e;
  e.versao = "3.1";
  ASSERT_TRUE(salvar_estado(e));
  teste::escrever(tmp / "bin" / "wine", "");
  // The empty file only needs to be executable to be found on PATH.
  fs::permissions(tmp / "bin" / "wine", fs::perms::owner_all);
  definir_ambiente("PATH", (tmp / "bin").string());
  // Even the value "0" turns auto_teste on, so the variable being set is what counts.
  definir_ambiente("KELVORA_TESTE_AUTO", "0");
  const Info i = info();
  EXPECT_EQ(i.versao_local, "3.1");
  EXPECT_EQ(i.wine, (tmp / "bin" / "wine").string());
  EXPECT_TRUE(i.auto_teste);
}

TEST_F(InfoComando, PastaRenderizadaComoTexto) {
  struct Caso {
    std::string bytes, texto;
  } casos[] = {
      {"", ""},
      {"/jogos/Kelvôra", "/jogos/Kelvôra"},
      {"/a\xff" "b", "/a\xEF\xBF\xBD" "b"},
      // Each maximal ill-formed subpart becomes one U+FFFD.
      {"/\xE2\x82", "/\xEF\xBF\xBD"},
      {"/\xF0\x9F\x98", "/\xEF\xBF\xBD"},
      {"/\xC0\xAF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/\xED\xA0\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/\xF4\x90\x80\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/\xE2\x82\x41", "/\xEF\xBF\xBD" "A"},
  };
  for (const auto& c : casos) {
    definir_ambiente("KELVORA_PASTA", c.bytes);
    EXPECT_EQ(info().pasta, c.texto);
  }
  // A lone ill-formed byte must still dump without throwing, because pasta is already replaced
  // text.
  definir_ambiente("KELVORA_PASTA", "/\xff");
  EXPECT_NO_THROW(para_json(info()).dump());
}
