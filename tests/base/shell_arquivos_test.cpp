// The built-in interface files and the page's origin, without a display.
#include <array>

#include "apoio.hpp"
#include "shell_arquivos.hpp"

using namespace kelvora;

namespace {

std::string servido(std::string_view caminho) {
  const auto& a = arquivo_para(caminho);
  auto r = descomprimir(a.comprimido);
  EXPECT_TRUE(r) << caminho;
  return r ? *r : std::string();
}

}  // namespace

// Each required file decodes to exactly the file of ui/ it was built from.
TEST(ArquivosEmbutidos, IguaisAosArquivosDaInterface) {
  ASSERT_TRUE(conferir_arquivos());
  ASSERT_EQ(caminhos_obrigatorios().size(), 18u);
  for (std::string_view caminho : caminhos_obrigatorios()) {
    const auto fonte = teste::pasta_fonte() / "ui" / std::string(caminho.substr(1));
    const std::string original = teste::ler(fonte);
    ASSERT_FALSE(original.empty()) << fonte;
    EXPECT_EQ(arquivo_para(caminho).caminho, caminho);
    EXPECT_TRUE(servido(caminho) == original) << caminho;
    // Stored compressed, not as they are (the fonts are already dense).
    if (!caminho.ends_with(".woff2") && !caminho.ends_with(".webp")) {
      EXPECT_LT(arquivo_para(caminho).comprimido.size(), original.size()) << caminho;
    }
  }
}

TEST(ArquivosEmbutidos, CaminhosDosPedidos) {
  const std::string pagina = servido("/index.html");
  for (std::string_view c : {"", "/", "/index.html", "?x=1", "/?x=1#y", "/index.html#topo", "/nada",
                             "/img/", "/img/logo.webp/", "/IMG/LOGO.WEBP", "/img/%6Cogo.webp", "//img/logo.webp",
                             "/fonts", "/../index.html"})
    EXPECT_EQ(arquivo_para(c).caminho, "/index.html") << c;
  EXPECT_EQ(arquivo_para("/img/logo.webp?v=2#frente").caminho, "/img/logo.webp");
  EXPECT_EQ(arquivo_para("/img/logo.webp#x?y").caminho, "/img/logo.webp");
  EXPECT_EQ(arquivo_para("/app.js?").caminho, "/app.js");
  EXPECT_FALSE(pagina.empty());
}

TEST(ArquivosEmbutidos, TiposDeConteudo) {
  EXPECT_EQ(tipo_conteudo("/index.html"), "text/html");
  EXPECT_EQ(tipo_conteudo("/app.js"), "text/javascript");
  EXPECT_EQ(tipo_conteudo("/style.css"), "text/css");
  EXPECT_EQ(tipo_conteudo("/img/logo.webp"), "image/webp");
  EXPECT_EQ(tipo_conteudo("/img/fundo.webp"), "image/webp");
  for (std::string_view f : {"/fonts/cinzel-600.woff2", "/fonts/alegreya-700.woff2"})
    EXPECT_EQ(tipo_conteudo(f), "font/woff2");
}

TEST(ArquivosEmbutidos, PoliticaExata) {
  EXPECT_STREQ(POLITICA_CONTEUDO,
               "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
               "font-src 'self'; script-src 'self'; connect-src ipc: http://ipc.localhost");
}

TEST(ArquivosEmbutidos, BrotliDanificado) {
  const auto& a = arquivo_para("/app.js");
  std::vector<unsigned char> bytes(a.comprimido.begin(), a.comprimido.end());
  auto cortado = std::span<const unsigned char>(bytes).first(bytes.size() / 2);
  EXPECT_FALSE(descomprimir(cortado));
  bytes.push_back(0);
  EXPECT_FALSE(descomprimir(bytes));  // bytes after the end
  const std::array<unsigned char, 4> lixo{0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(descomprimir(lixo));
}

// Calls and navigations are accepted only on the page's own origin.
TEST(ArquivosEmbutidos, MesmaOrigem) {
  for (std::string_view u : {"kelvora://app", "kelvora://app/", "kelvora://app/index.html", "kelvora://app?x",
                             "kelvora://app#x", "kelvora://app/a/b?c#d"})
    EXPECT_TRUE(mesma_origem(u)) << u;
  for (std::string_view u :
       {"", "kelvora://", "kelvora://ap", "kelvora://app.evil/", "kelvora://appx/", "kelvora://app:80/",
        "kelvora://app@evil/", "kelvora://outro/index.html", "KELVORA://app/", "kelvora://APP/",
        "https://app/", "http://127.0.0.1/", "about:blank", "about:srcdoc", "data:text/html,x",
        "blob:kelvora://app/1", "file:///etc/passwd", " kelvora://app/"})
    EXPECT_FALSE(mesma_origem(u)) << u;
  EXPECT_EQ(caminho_da_url("kelvora://app/img/logo.webp?x"), "/img/logo.webp?x");
  EXPECT_EQ(caminho_da_url("kelvora://app"), "");
  EXPECT_EQ(caminho_da_url("kelvora://outro/x"), "");
}
