#include "apoio.hpp"

using teste::rodar;

class Comando : public teste::Isolado {};

TEST_F(Comando, InfoENomesEArgumentos) {
  // No Wine on PATH, whatever this machine has installed.
  auto s = rodar("kelvora-comando", {"info"}, {{"PATH", (tmp / "vazio").string()}});
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out, R"({"ok":{"pasta":")" + jogo().string() +
                       R"(","versao_local":null,"plataforma":"linux","wine":null,"versao_launcher":"0.1.0","auto_teste":false,"jogo_aberto":false}})"
                       "\n");
  s = rodar("kelvora-comando", {"Info"});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.out, "{\"erro\":\"Command Info not found\"}\n");
  s = rodar("kelvora-comando", {"abrir_link", "{}"});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.out,
            "{\"erro\":\"invalid args `url` for command `abrir_link`: command abrir_link missing "
            "required key url\"}\n");
  s = rodar("kelvora-comando", {"atualizar", R"({"reparar":"sim"})"});
  EXPECT_EQ(s.status, 1);
  EXPECT_TRUE(s.out.starts_with(R"({"erro":"invalid args `reparar` for command `atualizar`: )"))
      << s.out;
}

TEST_F(Comando, UsoErrado) {
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"info", "[1]"}, {"info", "nao json"}, {"info", "{}", "mais"}, {"info", R"({"a":1,"a":2})"}}) {
    auto s = rodar("kelvora-comando", args);
    EXPECT_EQ(s.status, 2);
    EXPECT_TRUE(s.out.empty());
    EXPECT_NE(s.err.find("uso: kelvora-comando"), std::string::npos);
  }
}
