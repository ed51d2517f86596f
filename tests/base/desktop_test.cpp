// The desktop actions against a logging fake opener on a temporary PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "apoio.hpp"
#include "desktop.hpp"
#include "settings.hpp"

using namespace kelvora;
namespace fs = std::filesystem;

namespace {

const std::string SITE_{SITE};
const std::string PREFIXO = SITE_ + "/";

// SITE with its scheme or host in other letter case.
std::string trocar_caixa(std::string s, size_t de, size_t ate) {
  for (size_t i = de; i < ate && i < s.size(); ++i)
    s[i] = static_cast<char>(std::isupper(static_cast<unsigned char>(s[i]))
                                 ? std::tolower(static_cast<unsigned char>(s[i]))
                                 : std::toupper(static_cast<unsigned char>(s[i])));
  return s;
}

std::string host_do_site() { return SITE_.substr(std::string("https://").size()); }

}  // namespace

TEST(LinkDoSite, Tabela) {
  const std::string host = host_do_site();
  struct Caso {
    std::string url;
    bool aceito;
  };
  const std::vector<Caso> casos = {
      {PREFIXO, true},
      {SITE_, false},  // the origin without "/"
      {PREFIXO + "noticias/1?id=2", true},
      {PREFIXO + "noticias?id=2&x=3", false},
      {PREFIXO + "a b", false},
      {PREFIXO + "a%20b", true},
      {PREFIXO + "%22%27%60%24%26%7C%3B%0A", true},  // escapes are not decoded
      {PREFIXO + "notícia/ação", true},
      {PREFIXO + "\xff\xfe", true},  // any byte that is not refused
      {PREFIXO + "a\tb\rc\x01", true},
      {PREFIXO + "a>b<c(d)*e\\f#g~h{i}", true},
      {PREFIXO + "#frag", true},
      {trocar_caixa(PREFIXO, 0, 5), false},                     // HTTPS://
      {trocar_caixa(PREFIXO, 8, 9), false},                     // first letter of the host
      {"https://" + host + ".evil.example/", false},            // longer host
      {"https://" + host + "@evil.example/", false},            // user-info trick
      {"https://" + host + ":443/", false},                     // explicit port
      {"https://evil.example/" + host + "/", false},            // host later in the path
      {"https://evil.example/?u=" + PREFIXO, false},            // prefix later in the text
      {"http://" + host + "/", false},                          // other scheme
      {"https://x" + host + "/", false},
      {" " + PREFIXO, false},
      {PREFIXO.substr(0, PREFIXO.size() - 1), false},  // shorter than the prefix
      {"", false},
      {PREFIXO + std::string("a\0b", 3), false},  // cannot be passed as one argument
  };
  for (const auto& c : casos) EXPECT_EQ(link_do_site(c.url), c.aceito) << "url: " << c.url;
  // Every refused character, alone, anywhere after the prefix.
  for (char c : std::string("\"' \n`$&|;")) {
    EXPECT_FALSE(link_do_site(PREFIXO + c)) << int(c);
    EXPECT_FALSE(link_do_site(PREFIXO + "noticias/" + c + "fim")) << int(c);
  }
}

class Desktop : public teste::Isolado {
 protected:
  fs::path bin() const { return tmp / "bin"; }
  fs::path registro() const { return tmp / "registro"; }

  // A fake opener that writes its argument count and arguments (NUL-separated)
  // into one file per run.
  void instalar_opener_falso() {
    fs::create_directories(registro());
    teste::escrever(bin() / "xdg-open",
                    "#!/bin/sh\n"
                    "out='" + registro().string() + "'/$$\n"
                    "{ printf '%s\\0' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$out.tmp\"\n"
                    "/bin/mv \"$out.tmp\" \"$out\"\n");
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
    teste::definir_ambiente("PATH", bin().string());
  }

  // The argument lists of the opener runs, waiting up to 10 s for `n` of them.
  std::vector<std::vector<std::string>> chamadas(size_t n) {
    std::vector<std::vector<std::string>> r;
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      r.clear();
      for (const auto& e : fs::directory_iterator(registro())) {
        if (e.path().extension() == ".tmp") continue;
        std::string bruto = teste::ler(e.path());
        std::vector<std::string> partes;
        size_t i = 0;
        while (i < bruto.size()) {
          size_t fim = bruto.find('\0', i);
          partes.push_back(bruto.substr(i, fim - i));
          i = fim + 1;
        }
        r.push_back(partes);
      }
      if (r.size() >= n || std::chrono::steady_clock::now() > limite) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return r;
  }
};

// One argument, handed over unchanged: nothing reads shell syntax in between.
TEST_F(Desktop, AbreComUmArgumentoSemShell) {
  instalar_opener_falso();
  const std::string link = PREFIXO + "n/a>b<c(d)*e\\f\tg%20h?x=1#ação";
  ASSERT_TRUE(abrir_link(link));
  auto c = chamadas(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], (std::vector<std::string>{"1", link}));

  fs::remove_all(registro());
  fs::create_directories(registro());
  ASSERT_TRUE(abrir_site());
  c = chamadas(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], (std::vector<std::string>{"1", SITE_}));
}

TEST_F(Desktop, LinkRecusadoNaoIniciaNada) {
  instalar_opener_falso();
  for (const std::string& url : std::vector<std::string>{SITE_, PREFIXO + "a b", "https://evil.example/", PREFIXO + "x;y"}) {
    auto r = abrir_link(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "link fora do site do Kelvora");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(fs::is_empty(registro()));
}

// Each successful call starts its own opener, also when repeated at once;
// none is left as a zombie.
TEST_F(Desktop, CadaChamadaUmOpenerSemZumbis) {
  instalar_opener_falso();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(abrir_site());
  ASSERT_TRUE(abrir_link(PREFIXO));
  EXPECT_EQ(chamadas(4).size(), 4u);
  // The reaper runs in the background: give it a moment, then look for zombies.
  const std::string eu = std::to_string(::getpid());
  bool zumbi = true;
  for (int t = 0; t < 100 && zumbi; ++t) {
    zumbi = false;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream f(e.path() / "stat");
      std::string linha;
      if (!std::getline(f, linha)) continue;
      const auto fecha = linha.rfind(')');
      if (fecha == std::string::npos) continue;
      std::istringstream resto(linha.substr(fecha + 2));
      std::string estado, pai;
      resto >> estado >> pai;
      if (pai == eu && estado == "Z") zumbi = true;
    }
    if (zumbi) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(zumbi);
}

TEST_F(Desktop, PastaCriadaEAberta) {
  instalar_opener_falso();
  ::unsetenv("KELVORA_PASTA");
  const mode_t antes = ::umask(0);
  auto r = abrir_pasta();
  ::umask(antes);
  ASSERT_TRUE(r) << r.error();
  const fs::path jogo = dados() / "jogo";
  ASSERT_TRUE(fs::is_directory(jogo));
  struct stat st;
  ASSERT_EQ(::stat(jogo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  ASSERT_EQ(::stat(dados().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  auto c = chamadas(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], (std::vector<std::string>{"1", jogo.string()}));
}

// The path goes over byte for byte, strange characters and all.
TEST_F(Desktop, PastaComCaracteresEstranhos) {
  instalar_opener_falso();
  const fs::path pasta = tmp / "meu jogo; $HOME `x` 'a' \"b\" \xe9";
  teste::definir_ambiente("KELVORA_PASTA", pasta.string());
  ASSERT_TRUE(abrir_pasta());
  EXPECT_TRUE(fs::is_directory(pasta));
  auto c = chamadas(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], (std::vector<std::string>{"1", pasta.string()}));
}

TEST_F(Desktop, PastaQueNaoPodeSerCriada) {
  instalar_opener_falso();
  teste::escrever(tmp / "arquivo", "x");
  teste::definir_ambiente("KELVORA_PASTA", (tmp / "arquivo").string());
  auto r = abrir_pasta();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");

  teste::definir_ambiente("KELVORA_PASTA", (tmp / "arquivo" / "sub").string());
  r = abrir_pasta();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");

  teste::definir_ambiente("KELVORA_PASTA", "");
  r = abrir_pasta();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directories(tmp / "trancada");
    fs::permissions(tmp / "trancada", fs::perms::owner_read | fs::perms::owner_exec);
    teste::definir_ambiente("KELVORA_PASTA", (tmp / "trancada" / "jogo").string());
    r = abrir_pasta();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(fs::is_empty(registro()));
}

TEST_F(Desktop, SemOpenerNoPath) {
  fs::create_directories(tmp / "vazio");
  teste::definir_ambiente("PATH", (tmp / "vazio").string());
  const std::string enoent = "No such file or directory (os error 2)";
  auto r = abrir_link(PREFIXO);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), enoent);
  r = abrir_site();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), enoent);
  r = abrir_pasta();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), enoent);
  EXPECT_TRUE(fs::is_directory(jogo()));  // the folder was made before the start failed
  // The link test comes first.
  r = abrir_link("https://evil.example/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "link fora do site do Kelvora");
}
