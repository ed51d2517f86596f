// End to end through the window: the real launcher (built to trust the test
// key) under Xvfb with a window manager, against nginx on loopback serving a
// release made by kelvora-publicar. Everything is observed from outside, as a
// player or the server would: pixels of the window, clicks, the files
// installed, the requests nginx logged, and what a fake `wine` and `xdg-open`
// on PATH were asked to run.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "janela_x.hpp"
#include "nginx.hpp"
#include "update/sha256.hpp"
#include "update/state.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using teste::Cor;
using teste::Imagem;
using teste::Relogio;

namespace {

// ---- where things are in the 980 × 600 window -------------------------------
// From the page's layout, whose sizes do not depend on text: the footer is the
// bottom 132 px with 34 px of padding; the actions (a 46 px options button, a
// 14 px gap, the 236 × 68 main button) sit at its right, the progress block
// (info line over the 44 px lightning line) takes the rest; the close button
// is the last 42 × 30 button of the 38 px title bar, 6 px from the right.
constexpr int LARGURA = 980, ALTURA = 600;
struct Ponto {
  int x, y;
};
constexpr Ponto BOTAO_PRINCIPAL{828, 534};
constexpr Ponto BOTAO_OPCOES{673, 534};
constexpr Ponto BOTAO_FECHAR{953, 19};
// The lightning line: the drawing's 600 units stretched over x 34..622; its
// centre line near y 544, zig-zagging 11 units up and down, the glow beyond.
constexpr int RAIO_X0 = 34, RAIO_X1 = 622, RAIO_Y0 = 518, RAIO_Y1 = 572;
// The main button and its inner face (rim excluded).
constexpr teste::Retangulo BOTAO{710, 500, 236, 68};
constexpr teste::Retangulo FACE{732, 506, 192, 56};

int luz(Cor c) { return (299 * c.r + 587 * c.g + 114 * c.b) / 1000; }

// The charged bolt: the gradient from #5cc8ff to white, and its white core.
// The bare track is a dim rgba(186, 220, 248, .22) over the dark footer.
bool carregado(Cor c) { return c.b >= 200 && c.g >= 150; }
bool branco(Cor c) { return std::min({c.r, c.g, c.b}) >= 235; }

// Columns of the lightning line holding any charged pixel.
std::vector<bool> colunas_carregadas(const Imagem& img) {
  std::vector<bool> v(LARGURA, false);
  for (int x = RAIO_X0; x <= RAIO_X1 + 4; ++x)
    for (int y = RAIO_Y0; y <= RAIO_Y1 && !v[x]; ++y) v[x] = carregado(img(x, y));
  return v;
}

// The spark: a disc of white 8 px across (the bolt's strokes are at most 3.2 px
// wide, so only the spark holds a 4 × 4 block of white). Its centre x.
std::optional<int> faisca(const Imagem& img) {
  long soma = 0, n = 0;
  for (int y = RAIO_Y0; y + 4 <= RAIO_Y1; ++y)
    for (int x = RAIO_X0; x + 4 <= RAIO_X1 + 6; ++x) {
      bool bloco = true;
      for (int dy = 0; dy < 4 && bloco; ++dy)
        for (int dx = 0; dx < 4 && bloco; ++dx) bloco = branco(img(x + dx, y + dy));
      if (bloco) {
        soma += x + 2;
        ++n;
      }
    }
  if (n == 0) return std::nullopt;
  return static_cast<int>(soma / n);
}

// During a download: the bolt is charged from its left end up to the spark, and
// not beyond it (the track ahead stays dim).
struct Raio {
  std::optional<int> faisca;
  int carregado_ate = 0;  // the first column from the left end that is not charged
  int carregadas_adiante = 0;  // charged columns well ahead of the spark
};

Raio ler_raio(const Imagem& img) {
  Raio r;
  r.faisca = faisca(img);
  const auto col = colunas_carregadas(img);
  int x = RAIO_X0 + 2;
  while (x <= RAIO_X1 && col[x]) ++x;
  r.carregado_ate = x;
  if (r.faisca)
    for (int i = *r.faisca + 30; i <= RAIO_X1; ++i) r.carregadas_adiante += col[i];
  return r;
}

bool baixando_com_faisca(const Imagem& img) {
  const Raio r = ler_raio(img);
  return r.faisca && *r.faisca >= RAIO_X0 + 30 && *r.faisca <= RAIO_X1 - 40 &&
         r.carregado_ate >= *r.faisca - 12 && r.carregadas_adiante == 0;
}

// The main button is enabled: its silver-and-gold rim is in full colour (the
// disabled button is desaturated and darkened).
int ouro_do_aro(const Imagem& img) {
  int maior = 0;
  for (int y = BOTAO.y; y < BOTAO.y + BOTAO.a; ++y)
    for (int x = BOTAO.x; x < BOTAO.x + BOTAO.l; ++x) {
      const Cor c = img(x, y);
      maior = std::max(maior, c.r - c.b);
    }
  return maior;
}
bool botao_ativo(const Imagem& img) { return ouro_do_aro(img) >= 100; }

// The label of the main button: its near-white letters on the blue face.
struct Rotulo {
  int x0 = 0, x1 = -1, y0 = 0, y1 = -1, pixels = 0;
  int largura() const { return x1 - x0 + 1; }
  int altura() const { return y1 - y0 + 1; }
};
Rotulo rotulo(const Imagem& img) {
  Rotulo r{FACE.x + FACE.l, FACE.x - 1, FACE.y + FACE.a, FACE.y - 1, 0};
  for (int y = FACE.y; y < FACE.y + FACE.a; ++y)
    for (int x = FACE.x; x < FACE.x + FACE.l; ++x) {
      const Cor c = img(x, y);
      if (c.r >= 200 && c.g >= 215 && c.b >= 225) {
        r.x0 = std::min(r.x0, x);
        r.x1 = std::max(r.x1, x);
        r.y0 = std::min(r.y0, y);
        r.y1 = std::max(r.y1, y);
        ++r.pixels;
      }
    }
  return r;
}

// Ready to play: the bolt charged end to end, the button enabled, its label a
// one-line word of five capitals ("JOGAR" is about 93 px wide in its 22 px face;
// the other enabled labels are longer: "TENTAR" 115 px, "INSTALAR",
// "CONTINUAR" more).
bool pronto_para_jogar(const Imagem& img) {
  const auto col = colunas_carregadas(img);
  for (int x = RAIO_X0 + 2; x <= RAIO_X1 - 2; ++x)
    if (!col[x]) return false;
  if (!botao_ativo(img)) return false;
  const Rotulo r = rotulo(img);
  return r.largura() >= 80 && r.largura() <= 105 && r.altura() >= 14 && r.altura() <= 26;
}

int contar(const Imagem& img, teste::Retangulo r, const std::function<bool(Cor)>& f) {
  int n = 0;
  for (int y = r.y; y < r.y + r.a; ++y)
    for (int x = r.x; x < r.x + r.l; ++x) n += f(img(x, y));
  return n;
}

// The status card's dot in the online colour #5df2b4.
int ponto_online(const Imagem& img) {
  return contar(img, {596, 68, 30, 30}, [](Cor c) {
    return std::abs(c.r - 93) < 40 && std::abs(c.g - 242) < 40 && std::abs(c.b - 180) < 40;
  });
}

// Gold text (#e8b85a): the news dates. The welcome item has none.
bool dourado(Cor c) { return c.r >= 170 && c.b <= 130 && c.r - c.b >= 80 && c.g >= 110 && c.g <= 210; }
int datas_de_noticias(const Imagem& img) { return contar(img, {590, 135, 352, 330}, dourado); }

double media_luz(const Imagem& img, teste::Retangulo r) {
  long soma = 0;
  for (int y = r.y; y < r.y + r.a; ++y)
    for (int x = r.x; x < r.x + r.l; ++x) soma += luz(img(x, y));
  return static_cast<double>(soma) / (r.l * r.a);
}

// A dialog is open: its veil darkens the whole window around the panel, so the
// left strip (logo and scene) is far darker than before.
bool veu_sobre(const Imagem& antes, const Imagem& agora) {
  const teste::Retangulo faixa{0, 40, 200, 420};
  return media_luz(agora, faixa) < 0.7 * media_luz(antes, faixa);
}

// Rows inside a dialog panel (centred, 520 px wide) holding gold: the Wine
// dialog's three distribution labels; any dialog's 1 px accent line.
int linhas_douradas(const Imagem& img) {
  int linhas = 0;
  for (int y = 40; y < 560; ++y) {
    bool tem = false;
    for (int x = 256; x < 724 && !tem; ++x) tem = dourado(img(x, y));
    linhas += tem;
  }
  return linhas;
}

struct Caixa {
  int x0, x1, y0, y1;
  Ponto centro() const { return {(x0 + x1) / 2, (y0 + y1) / 2}; }
};

// The light 1 px border of dialog panels and dialog buttons, over the dark panel.
bool cor_de_borda(Cor c) { return luz(c) >= 40 && luz(c) <= 130 && c.b > c.r + 15; }

// Runs of border colour down column x, between rows y0 and y1, `min` to `max` long.
std::vector<std::pair<int, int>> trechos(const Imagem& img, int x, int y0, int y1, int min, int max) {
  std::vector<std::pair<int, int>> v;
  int inicio = -1;
  for (int y = y0; y <= y1; ++y) {
    const bool b = y < y1 && cor_de_borda(img(x, y));
    if (b && inicio < 0) inicio = y;
    if (!b && inicio >= 0) {
      if (y - inicio >= min && y - inicio <= max) v.emplace_back(inicio, y - 1);
      inicio = -1;
    }
  }
  return v;
}

// The open dialog's panel, by the straight part of its left side: the first
// column with a border run taller than any button. Its width is 520 px.
std::optional<Caixa> painel(const Imagem& img) {
  for (int x = 150; x < 330; ++x)
    for (auto [y0, y1] : trechos(img, x, 0, ALTURA, 150, ALTURA)) return Caixa{x, x + 519, y0, y1};
  return std::nullopt;
}

// The buttons inside a dialog panel, found by their borders: vertical runs as
// tall as a button's straight side (38 px less its rounded corners), taller
// than any letter. Grouped into rows; each row's edges pair into buttons.
std::vector<std::vector<Caixa>> botoes_do_painel(const Imagem& img) {
  const auto p = painel(img);
  if (!p) return {};
  struct Borda {
    int x, y0, y1;
  };
  std::vector<Borda> bordas;
  for (int x = p->x0 + 4; x <= p->x1 - 4; ++x)
    for (auto [y0, y1] : trechos(img, x, p->y0, p->y1, 16, 32)) {
      // Anti-aliasing may draw one border over two columns: keep one.
      const bool repetida = std::any_of(bordas.begin(), bordas.end(), [&](const Borda& b) {
        return b.x >= x - 2 && std::abs(b.y0 - y0) <= 3;
      });
      if (!repetida) bordas.push_back({x, y0, y1});
    }
  std::sort(bordas.begin(), bordas.end(),
            [](const Borda& a, const Borda& b) { return std::tie(a.y0, a.x) < std::tie(b.y0, b.x); });
  std::vector<std::vector<Borda>> linhas;
  for (const auto& b : bordas) {
    if (linhas.empty() || std::abs(linhas.back().front().y0 - b.y0) > 3) linhas.emplace_back();
    linhas.back().push_back(b);
  }
  std::vector<std::vector<Caixa>> r;
  for (auto& l : linhas) {
    std::sort(l.begin(), l.end(), [](const Borda& a, const Borda& b) { return a.x < b.x; });
    std::vector<Caixa> caixas;
    for (std::size_t i = 0; i + 1 < l.size(); i += 2) caixas.push_back({l[i].x, l[i + 1].x, l[i].y0, l[i].y1});
    r.push_back(caixas);
  }
  return r;
}

std::vector<std::string> campos(const std::string& linha, char sep) {
  std::vector<std::string> v;
  std::string c;
  for (char ch : linha) {
    if (ch == sep) {
      v.push_back(c);
      c.clear();
    } else {
      c += ch;
    }
  }
  return v;
}

// A fake `wine` that logs each run as one line: working folder, WINEPREFIX,
// the path it was started as and its arguments, each ended by 0x1F.
constexpr const char* WINE_FALSO = R"sh(#!/bin/sh
if [ "$1" = --version ]; then echo wine-falso; exit 0; fi
{
  printf '%s\037' "$(pwd -P)" "${WINEPREFIX-<ausente>}" "$0"
  for a in "$@"; do printf '%s\037' "$a"; done
  printf '\n'
} >> "$FALSO_LOG"
# The game stays up past the early-exit window, as a game the player plays would.
if [ "$1" = Kelvora.exe ]; then exec /bin/sleep 45; fi
exit 0
)sh";

struct Execucao {
  std::string pasta, prefixo, programa;
  std::vector<std::string> args;
};

class PontaJanela : public teste::Isolado {
 protected:
  PontaJanela() : gerente(tela, tmp / "twm") {
    fs::create_directories(site());
    fs::create_directories(registro());
    // Two PATH folders: one with the fake Wine, one without; both with the fake
    // opener, which records its arguments in a file named by its pid.
    for (const fs::path& b : {com_wine(), sem_wine()}) {
      instalar_script(b / "xdg-open", "#!/bin/sh\n"
                                      "out='" + registro().string() + "'/$$\n"
                                      "printf '%s\\n' \"$#\" \"$@\" > \"$out.tmp\" && /bin/mv \"$out.tmp\" \"$out\"\n");
    }
    instalar_script(com_wine() / "wine", WINE_FALSO);
    escrever_api();
  }

  // A failed test leaves its last screenshots and the logs in the build folder
  // (Testing/ponta/<test>/), for a person to look at.
  ~PontaJanela() override {
    if (!HasFailure()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path pasta = teste::pasta_build() / "Testing" / "ponta" /
                           (std::string(info->test_suite_name()) + "." + info->name());
    std::error_code ec;
    fs::remove_all(pasta, ec);
    fs::create_directories(pasta, ec);
    for (const auto& [nome, img] : fotos_) img.salvar_png(pasta / (nome + ".png"));
    fs::copy_file(tmp / "launcher.log", pasta / "launcher.log", ec);
    if (nginx) teste::escrever(pasta / "nginx-erros.log", nginx->log_erros());
    std::printf("screenshots and logs in %s\n", pasta.c_str());
  }

  static void instalar_script(const fs::path& caminho, std::string_view texto) {
    teste::escrever(caminho, texto);
    fs::permissions(caminho, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  fs::path fonte() const { return tmp / "lancamento"; }
  fs::path site() const { return tmp / "site"; }
  fs::path registro() const { return tmp / "registro"; }
  fs::path com_wine() const { return tmp / "bin-com-wine"; }
  fs::path sem_wine() const { return tmp / "bin-sem-wine"; }
  fs::path log_wine() const { return tmp / "wine.log"; }

  // The server's status and news answers, as static files.
  void escrever_api() {
    teste::escrever(site() / "api/status", R"({"online": true, "jogadores": 128})");
    teste::escrever(site() / "api/noticias",
                    R"([{"titulo": "Temporada de inverno", "data": "2025-06-21", "texto": "Novos mapas.", "link": ")" +
                        std::string(KELVORA_SITE) +
                        R"(/noticias/1"},
                        {"titulo": "Manutenção", "data": "2025-06-14T09:00:00Z", "texto": "Servidor parado por uma hora."}])");
  }

  // Whole objects only: these tests pace and count the object transfers (chunked
  // releases have their own tests).
  void publicar(const std::string& versao) {
    auto r = teste::rodar("kelvora-publicar",
                          {"publicar", "--sem-blocos", "--jogo", fonte().string(), "--versao", versao, "--exe", "Kelvora.exe",
                           "--saida", site().string(), "--chave",
                           std::string(KELVORA_CHAVE_TESTE_DIR) + "/chave_privada.pem"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A small release, installed before the window opens (by the command driver
  // that trusts the same key), so the launcher starts on "JOGAR".
  void instalar_antes() {
    teste::escrever(fonte() / "Kelvora.exe", teste::aleatorio(50'000, 1));
    teste::escrever(fonte() / "dados/mapa.dat", teste::aleatorio(200'000, 2));
    ASSERT_NO_FATAL_FAILURE(publicar("1.0"));
    nginx = std::make_unique<teste::Nginx>(site());
    auto s = teste::rodar("kelvora-comando-teste", {"atualizar", R"({"reparar":false})"},
                          {{"KELVORA_BASE", nginx->base()}});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    ASSERT_EQ(kelvora::carregar_estado().versao, "1.0");
  }

  teste::Ambiente ambiente(bool auto_teste, const fs::path& path) {
    teste::Ambiente amb = {{"DISPLAY", tela.display()},
                           {"HOME", home().string()},
                           {"XDG_DATA_HOME", (tmp / "dados").string()},
                           {"KELVORA_PASTA", jogo().string()},
                           {"KELVORA_BASE", nginx ? nginx->base() : "http://127.0.0.1:9"},
                           {"PATH", path.string()},
                           {"FALSO_LOG", log_wine().string()}};
    if (auto_teste) amb.emplace_back("KELVORA_TESTE_AUTO", "1");
    return amb;
  }

  std::unique_ptr<teste::Filho> abrir(bool auto_teste, const fs::path& path) {
    auto f = std::make_unique<teste::Filho>(teste::pasta_build() / "tests" / "kelvora-teste",
                                            ambiente(auto_teste, path), tmp / "launcher.log");
    const auto w = teste::janela_de(tela, f->pid(), 60s);
    if (!w) {
      ADD_FAILURE() << "no window: " << teste::ler(tmp / "launcher.log");
      return f;
    }
    janela = *w;
    const auto g = teste::geometria(tela, janela);
    EXPECT_EQ(g.l, LARGURA);
    EXPECT_EQ(g.a, ALTURA);
    origem = {g.x, g.y};
    return f;
  }

  Imagem foto() { return teste::capturar(tela, {origem.x, origem.y, LARGURA, ALTURA}); }

  // Screenshots until one satisfies `condicao`; the last one is kept as `nome`.
  std::optional<Imagem> esperar_tela(const std::string& nome, const std::function<bool(const Imagem&)>& condicao,
                                     Relogio::duration limite) {
    Imagem img;
    const bool ok = teste::esperar_ate(
        [&] {
          img = foto();
          return condicao(img);
        },
        limite, 100ms);
    fotos_.emplace_back(nome, img);
    if (!ok) {
      ADD_FAILURE() << "the screen never showed " << nome;
      return std::nullopt;
    }
    return img;
  }

  // An enabled main button in the mode "pronto" pulses: its brightness swings
  // over the 2.8 s of its call; a button in any other state holds still.
  void conferir_chamado() {
    double menor = 1e9, maior = 0;
    teste::esperar_ate(
        [&] {
          const double b = media_luz(foto(), BOTAO);
          menor = std::min(menor, b);
          maior = std::max(maior, b);
          return maior - menor >= 4;
        },
        10s, 150ms);
    EXPECT_GE(maior - menor, 4) << "the main button does not pulse: brightness " << menor << ".." << maior;
  }

  void clicar(Ponto p) { teste::clicar(tela, origem.x + p.x, origem.y + p.y); }

  std::vector<Execucao> execucoes_wine() const {
    std::vector<Execucao> v;
    std::ifstream f(log_wine());
    std::string linha;
    while (std::getline(f, linha)) {
      auto c = campos(linha, '\037');
      if (c.size() < 3) continue;
      v.push_back({c[0], c[1], c[2], {c.begin() + 3, c.end()}});
    }
    return v;
  }

  // Arguments each run of the fake opener got ("count", then each one).
  std::vector<std::vector<std::string>> aberturas() const {
    std::vector<std::vector<std::string>> v;
    for (const auto& e : fs::directory_iterator(registro())) {
      if (e.path().extension() == ".tmp") continue;
      std::istringstream s(teste::ler(e.path()));
      std::vector<std::string> args;
      for (std::string l; std::getline(s, l);) args.push_back(l);
      v.push_back(args);
    }
    return v;
  }

  void conferir_instalacao() {
    for (const auto& e : fs::recursive_directory_iterator(fonte())) {
      if (!e.is_regular_file()) continue;
      const auto rel = fs::relative(e.path(), fonte());
      EXPECT_EQ(teste::ler(jogo() / rel), teste::ler(e.path())) << rel;
      EXPECT_FALSE(fs::exists(jogo() / (rel.string() + ".part"))) << rel;
    }
  }

  std::string objeto(const std::string& caminho) const {
    return "/jogo/objetos/" + kelvora::sha256_arquivo(fonte() / caminho).value().substr(0, 2) + "/" +
           kelvora::sha256_arquivo(fonte() / caminho).value();
  }

  teste::Xvfb tela;
  teste::GerenteJanelas gerente;
  std::unique_ptr<teste::Nginx> nginx;
  teste::JanelaX janela = 0;
  Ponto origem{0, 0};
  std::vector<std::pair<std::string, Imagem>> fotos_;
};

bool pedido(const std::vector<teste::Acesso>& acessos, const std::string& uri) {
  return std::any_of(acessos.begin(), acessos.end(), [&](const teste::Acesso& a) { return a.uri == uri; });
}

}  // namespace

// The typical first start with the test flag set: check, install by itself with
// the lightning bar charging and the spark at its head, then "JOGAR".
TEST_F(PontaJanela, PrimeiraPartidaInstalaEOferecerJogar) {
  teste::escrever(fonte() / "Kelvora.exe", teste::aleatorio(300'000, 1));
  teste::escrever(fonte() / "dados/grande.bin", teste::aleatorio(12 << 20, 2));
  for (int i = 0; i < 6; ++i)
    teste::escrever(fonte() / ("dados/mapas/m" + std::to_string(i) + ".dat"), teste::aleatorio(20'000 + 999 * i, 10 + i));
  teste::escrever(fonte() / "config.ini", "volume=10\n");
  ASSERT_NO_FATAL_FAILURE(publicar("1.0"));
  // Objects at 2 MB/s per connection: the large one takes some six seconds.
  nginx = std::make_unique<teste::Nginx>(site(),
                                         teste::OpcoesNginx{.extra_servidor = "location /jogo/objetos/ { limit_rate 2m; }", .extra_http = ""});
  auto launcher = abrir(true, sem_wine());
  ASSERT_NE(janela, 0u);

  // During the download: the bolt charged from its left end to the spark.
  const auto baixando = esperar_tela("baixando", baixando_com_faisca, 90s);
  ASSERT_TRUE(baixando);

  // Installed: every file as published, the version recorded.
  ASSERT_TRUE(teste::esperar_ate([] { return kelvora::carregar_estado().versao == "1.0"; }, 120s))
      << teste::ler(tmp / "launcher.log");
  conferir_instalacao();
  EXPECT_EQ(kelvora::carregar_estado().arquivos.size(), 9u);

  // Then ready to play, with the server online and the news listed.
  const auto pronto = esperar_tela("jogar", pronto_para_jogar, 60s);
  ASSERT_TRUE(pronto);
  conferir_chamado();
  EXPECT_GE(ponto_online(*pronto), 20) << "the status card does not show the server online";
  EXPECT_GE(datas_de_noticias(*pronto), 50) << "the news card shows no dated news";

  // The server saw the status, the news, the manifest and each object once.
  const auto acessos = nginx->acessos();
  EXPECT_TRUE(pedido(acessos, "/api/status"));
  EXPECT_TRUE(pedido(acessos, "/api/noticias"));
  EXPECT_TRUE(pedido(acessos, "/jogo/manifesto.json"));
  for (const char* c : {"Kelvora.exe", "dados/grande.bin", "dados/mapas/m5.dat", "config.ini"})
    EXPECT_EQ(std::count_if(acessos.begin(), acessos.end(),
                            [&](const teste::Acesso& a) { return a.uri == objeto(c) && a.status == 200; }),
              1)
        << c;
}

// A click on "JOGAR" with Wine on PATH: the prefix is prepared (35 Wine runs),
// the game starts under Wine in the game folder, and the window is minimised.
TEST_F(PontaJanela, JogarPreparaOWineAbreOJogoEMinimiza) {
  ASSERT_NO_FATAL_FAILURE(instalar_antes());
  auto launcher = abrir(false, com_wine());
  ASSERT_NE(janela, 0u);
  ASSERT_TRUE(esperar_tela("jogar", pronto_para_jogar, 60s));
  EXPECT_EQ(teste::estado_wm(tela, janela), 1L);  // normal

  clicar(BOTAO_PRINCIPAL);
  ASSERT_TRUE(teste::esperar_ate([&] { return execucoes_wine().size() >= 36; }, 60s))
      << execucoes_wine().size() << " Wine runs";
  const auto v = execucoes_wine();
  ASSERT_EQ(v.size(), 36u);
  const std::string wine = (com_wine() / "wine").string();
  const std::string prefixo = (dados() / "wine").string();
  for (const auto& e : v) {
    EXPECT_EQ(e.programa, wine);
    EXPECT_EQ(e.prefixo, prefixo);
  }
  EXPECT_EQ(v[0].args, (std::vector<std::string>{"wineboot", "-i"}));
  for (std::size_t i = 1; i <= 34; ++i) {
    ASSERT_EQ(v[i].args.size(), 10u) << i;
    EXPECT_EQ(v[i].args[0], "reg");
    EXPECT_EQ(v[i].args[1], "add");
  }
  EXPECT_EQ(v[1].args[2], "HKCU\\Software\\Gravity Soft\\RenewSetup");
  EXPECT_EQ(v[16].args[2], "HKLM\\Software\\Gravity Soft\\RenewSetup");
  EXPECT_EQ(v[34].args[4], "Decorated");
  // The game: exactly the Wine path and "Kelvora.exe", in the game folder.
  EXPECT_EQ(v[35].args, (std::vector<std::string>{"Kelvora.exe"}));
  EXPECT_EQ(v[35].pasta, fs::canonical(jogo()).string());
  EXPECT_TRUE(teste::ler(dados() / "wine/.kelvora-configurado").starts_with("kelvora-prefixo 2\n"));

  // Then the window goes to the task bar: iconic and unmapped.
  EXPECT_TRUE(teste::esperar_ate(
      [&] { return teste::estado_wm(tela, janela) == 3L && !teste::mapeada(tela, janela); }, 30s))
      << "WM_STATE " << teste::estado_wm(tela, janela).value_or(-1);
  // Minimising changes nothing else: the launcher runs on.
  EXPECT_TRUE(launcher->vivo());
}

// While the game it started runs, the window offers no second start: brought
// back from the taskbar, the main button is disabled ("EM JOGO") and a click on
// it starts nothing. The fake game stays up 45 s.
TEST_F(PontaJanela, SegundaPartidaRecusadaEnquantoOJogoRoda) {
  ASSERT_NO_FATAL_FAILURE(instalar_antes());
  auto launcher = abrir(false, com_wine());
  ASSERT_NE(janela, 0u);
  const auto pronto = esperar_tela("jogar", pronto_para_jogar, 60s);
  ASSERT_TRUE(pronto);
  clicar(BOTAO_PRINCIPAL);
  ASSERT_TRUE(teste::esperar_ate([&] { return execucoes_wine().size() >= 36; }, 60s))
      << execucoes_wine().size() << " Wine runs";
  ASSERT_TRUE(teste::esperar_ate([&] { return teste::estado_wm(tela, janela) == 3L; }, 30s));
  // A double click on the launcher brings this window back.
  teste::Filho segundo(teste::pasta_build() / "tests" / "kelvora-teste", ambiente(false, com_wine()),
                       tmp / "segundo.log");
  EXPECT_EQ(segundo.esperar(60s), 0) << teste::ler(tmp / "segundo.log");
  ASSERT_TRUE(teste::esperar_ate([&] { return teste::estado_wm(tela, janela) == 1L && teste::mapeada(tela, janela); },
                                 30s));
  // The button is disabled while the game runs.
  const auto em_jogo = esperar_tela("em-jogo", [&](const Imagem& img) { return !botao_ativo(img); }, 10s);
  ASSERT_TRUE(em_jogo);
  clicar(BOTAO_PRINCIPAL);
  std::this_thread::sleep_for(2s);
  const auto depois = execucoes_wine();
  EXPECT_EQ(depois.size(), 36u) << "a second game was started: " << (depois.size() > 36 ? depois[36].args.at(0) : "");
  EXPECT_TRUE(launcher->vivo());
}

// Without Wine on PATH, a click on "JOGAR" opens the dialog that explains how
// to install it; nothing is prepared and the window stays.
TEST_F(PontaJanela, SemWineMostraODialogo) {
  ASSERT_NO_FATAL_FAILURE(instalar_antes());
  auto launcher = abrir(false, sem_wine());
  ASSERT_NE(janela, 0u);
  const auto antes = esperar_tela("jogar", pronto_para_jogar, 60s);
  ASSERT_TRUE(antes);

  clicar(BOTAO_PRINCIPAL);
  const auto dialogo = esperar_tela(
      "dialogo-wine", [&](const Imagem& img) { return veu_sobre(*antes, img) && linhas_douradas(img) >= 12; }, 30s);
  ASSERT_TRUE(dialogo);
  EXPECT_FALSE(fs::exists(dados() / "wine"));
  EXPECT_TRUE(teste::mapeada(tela, janela));
  EXPECT_EQ(teste::estado_wm(tela, janela), 1L);
}

// The options dialog opens on a click on the gear; its "Abrir a pasta" hands
// the game folder to the desktop's opener, as its one argument.
TEST_F(PontaJanela, OpcoesAbrirAPasta) {
  ASSERT_NO_FATAL_FAILURE(instalar_antes());
  auto launcher = abrir(false, sem_wine());
  ASSERT_NE(janela, 0u);
  const auto antes = esperar_tela("jogar", pronto_para_jogar, 60s);
  ASSERT_TRUE(antes);

  clicar(BOTAO_OPCOES);
  // The options panel: a row of three buttons ("Reparar instalação", "Abrir a
  // pasta", "Site do Kelvora") over its close button; no gold labels.
  std::vector<std::vector<Caixa>> botoes;
  const auto opcoes = esperar_tela(
      "opcoes",
      [&](const Imagem& img) {
        if (!veu_sobre(*antes, img) || linhas_douradas(img) > 2) return false;
        botoes = botoes_do_painel(img);
        return botoes.size() == 2 && botoes[0].size() == 3 && botoes[1].size() == 1;
      },
      30s);
  ASSERT_TRUE(opcoes);
  EXPECT_TRUE(aberturas().empty());

  clicar(botoes[0][1].centro());
  ASSERT_TRUE(teste::esperar_ate([&] { return !aberturas().empty(); }, 30s));
  EXPECT_EQ(aberturas(), (std::vector<std::vector<std::string>>{{"1", jogo().string()}}));
}

// The close button during a download ends the process at once; the next start
// continues the partial file where it stopped (a Range request) and installs
// every file right.
TEST_F(PontaJanela, FecharNoDownloadESeguirDepois) {
  teste::escrever(fonte() / "Kelvora.exe", teste::aleatorio(100'000, 1));
  teste::escrever(fonte() / "dados/grande.bin", teste::aleatorio(24 << 20, 2));
  teste::escrever(fonte() / "dados/pequeno.dat", teste::aleatorio(30'000, 3));
  ASSERT_NO_FATAL_FAILURE(publicar("1.0"));
  const fs::path parcial = jogo() / "dados/grande.bin.part";
  std::uintmax_t tamanho_parcial = 0;
  {
    // 2 MB/s: twelve seconds for the large file, closed after the first megabyte.
    nginx = std::make_unique<teste::Nginx>(
        site(), teste::OpcoesNginx{.extra_servidor = "location /jogo/objetos/ { limit_rate 2m; }", .extra_http = ""});
    auto launcher = abrir(true, sem_wine());
    ASSERT_NE(janela, 0u);
    std::error_code ec;
    ASSERT_TRUE(teste::esperar_ate([&] { return fs::file_size(parcial, ec) >= (1u << 20) && !ec; }, 90s))
        << teste::ler(tmp / "launcher.log");
    clicar(BOTAO_FECHAR);
    // Well before the download could end: the process did not wait for it.
    const auto fim = launcher->esperar(10s);
    ASSERT_TRUE(fim) << "still running after the window was closed";
    EXPECT_EQ(*fim, 0);
    tamanho_parcial = fs::file_size(parcial);
    EXPECT_LT(tamanho_parcial, 24u << 20);
    EXPECT_NE(kelvora::carregar_estado().versao, "1.0");
  }

  // Started again, against a server at full speed.
  nginx = std::make_unique<teste::Nginx>(site());
  auto launcher = abrir(true, sem_wine());
  ASSERT_NE(janela, 0u);
  ASSERT_TRUE(teste::esperar_ate([] { return kelvora::carregar_estado().versao == "1.0"; }, 120s))
      << teste::ler(tmp / "launcher.log");
  conferir_instalacao();
  bool retomou = false;
  for (const auto& a : nginx->acessos())
    if (a.uri == objeto("dados/grande.bin")) {
      EXPECT_EQ(a.status, 206);
      EXPECT_EQ(a.range, "bytes=" + std::to_string(tamanho_parcial) + "-");
      EXPECT_EQ(a.bytes, (24u << 20) - tamanho_parcial);
      retomou = true;
    }
  EXPECT_TRUE(retomou) << "the large file was not asked for again";
  EXPECT_TRUE(esperar_tela("jogar", pronto_para_jogar, 60s));
}

// A second launcher on the same data folder (a double click) opens no window of
// its own: it brings the first one back from the taskbar and ends.
TEST_F(PontaJanela, SegundaJanelaTrazAPrimeiraDeVolta) {
  auto f = abrir(false, sem_wine());
  ASSERT_TRUE(janela);
  const auto min = teste::rodar("/usr/bin/xdotool", {"windowminimize", std::to_string(janela)},
                                {{"DISPLAY", tela.display()}});
  ASSERT_EQ(min.status, 0) << min.err;
  ASSERT_TRUE(teste::esperar_ate([&] { return teste::estado_wm(tela, janela) == 3L; }, 30s));
  teste::Filho segundo(teste::pasta_build() / "tests" / "kelvora-teste", ambiente(false, sem_wine()),
                       tmp / "segundo.log");
  EXPECT_EQ(segundo.esperar(60s), 0) << teste::ler(tmp / "segundo.log");
  EXPECT_TRUE(teste::esperar_ate(
      [&] { return teste::estado_wm(tela, janela) == 1L && teste::mapeada(tela, janela); }, 30s))
      << "WM_STATE " << teste::estado_wm(tela, janela).value_or(-1);
  EXPECT_TRUE(f->vivo());
}
