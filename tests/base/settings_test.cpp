#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "apoio.hpp"
#include "settings.hpp"

using namespace kelvora;
using teste::definir_ambiente;
namespace fs = std::filesystem;

class Configuracoes : public teste::Isolado {};

TEST_F(Configuracoes, PastaDeDadosSegueOAmbiente) {
  const std::string h = home().string();
  const std::string banco = getpwuid(getuid())->pw_dir;
  struct Caso {
    std::optional<std::string> xdg, home;
    std::string esperado;
  } casos[] = {
      {"/xdg/dados", h, "/xdg/dados/kelvora"},
      {"/xdg/dados/", h, "/xdg/dados/kelvora"},
      {"relativo/dados", h, h + "/.local/share/kelvora"},
      {"", h, h + "/.local/share/kelvora"},
      {std::nullopt, h, h + "/.local/share/kelvora"},
      // An empty HOME falls back to the user database.
      {std::nullopt, "", banco + "/.local/share/kelvora"},
      {std::nullopt, std::nullopt, banco + "/.local/share/kelvora"},
  };
  for (const auto& c : casos) {
    definir_ambiente("XDG_DATA_HOME", c.xdg);
    definir_ambiente("HOME", c.home);
    EXPECT_EQ(fs::path(c.esperado).lexically_normal(), pasta_dados().lexically_normal())
        << "XDG_DATA_HOME=" << c.xdg.value_or("<unset>") << " HOME=" << c.home.value_or("<unset>");
  }
}

TEST_F(Configuracoes, PastaDoJogo) {
  definir_ambiente("KELVORA_PASTA", std::nullopt);
  EXPECT_EQ(pasta_jogo(), pasta_dados() / "jogo");
  definir_ambiente("KELVORA_PASTA", "");
  EXPECT_EQ(pasta_jogo().native(), "");
  definir_ambiente("KELVORA_PASTA", "/outro/lugar/");
  EXPECT_EQ(pasta_jogo().native(), "/outro/lugar/");
  // Moving the game folder leaves the data folder where it was.
  EXPECT_EQ(pasta_dados(), tmp / "dados" / "kelvora");
}

TEST_F(Configuracoes, UrlBase) {
  struct Caso {
    std::optional<std::string> valor;
    std::string esperado;
  } casos[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/a//b///", "http://127.0.0.1:8080/a//b"},
      {"///", ""},
      {"", ""},
      {" http://x ", " http://x "},
      {std::string("http://\xff/"), SITE},
      {std::nullopt, SITE},
  };
  for (const auto& c : casos) {
    definir_ambiente("KELVORA_BASE", c.valor);
    EXPECT_EQ(url_base(), c.esperado) << c.valor.value_or("<unset>");
  }
}

TEST_F(Configuracoes, TesteAutomaticoBastaEstarPresente) {
  for (const char* v : {"1", "0", ""}) {
    definir_ambiente("KELVORA_TESTE_AUTO", v);
    EXPECT_TRUE(teste_auto()) << v;
  }
  definir_ambiente("KELVORA_TESTE_AUTO", std::nullopt);
  EXPECT_FALSE(teste_auto());
}

TEST_F(Configuracoes, AcharWine) {
  const fs::path a = tmp / "a", b = tmp / "b", c = tmp / "c", d = tmp / "d";
  teste::escrever(a / "wine", "#!/bin/sh\n");
  fs::permissions(a / "wine", fs::perms::owner_all);
  const fs::path e = tmp / "e";
  teste::escrever(e / "wine32", "#!/bin/sh\n");
  fs::permissions(e / "wine32", fs::perms::owner_all);
  teste::escrever(b / "wine32", "#!/bin/sh\n");  // not executable: passed over, as a shell would
  fs::create_directories(c / "wine");  // a directory is passed over
  fs::create_directories(d);
  fs::create_symlink(a / "wine", d / "wine");

  struct Caso {
    std::optional<std::string> path;
    std::optional<std::string> esperado;
  } casos[] = {
      {a.string() + ":" + e.string(), (e / "wine32").string()},
      {e.string() + ":" + a.string(), (e / "wine32").string()},
      {b.string() + ":" + a.string(), (a / "wine").string()},
      {b.string(), std::nullopt},
      {c.string() + ":" + a.string(), (a / "wine").string()},
      {a.string() + "/", (a / "wine").string()},
      {d.string(), (d / "wine").string()},
      {c.string(), std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {a.string() + ":\xff", std::nullopt},
  };
  for (const auto& caso : casos) {
    definir_ambiente("PATH", caso.path);
    EXPECT_EQ(achar_wine(), caso.esperado) << caso.path.value_or("<unset>");
  }

  // An empty piece means the bare name, relative to the working directory.
  const fs::path antes = fs::current_path();
  fs::current_path(a);
  definir_ambiente("PATH", ":" + c.string());
  EXPECT_EQ(achar_wine(), std::optional<std::string>("wine"));
  fs::current_path(antes);
}
