// Real Wine: the real `jogar` through kelvora-comando under the system's Wine, with a
// small MinGW-built Windows program (sonda_jogo.c) standing in for the game. It
// writes what it saw to "sonda.txt" in its folder. One process runs every case in
// order, so the cases that do not need a fresh prefix share one prepared prefix.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "apoio.hpp"

using namespace teste;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

namespace {

// kelvora-comando with its standard output read line by line as it comes.
class Comando {
 public:
  Comando(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& ambiente) {
    const teste::Linha l("kelvora-comando", args, ambiente);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    inicio_ = Relogio::now();
    if (posix_spawn(&pid_, l.caminho.c_str(), &fa, nullptr, l.argv.data(), l.envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    leitor_ = std::thread([this, fd = out[0]] {
      std::string resto;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        resto.append(buf, static_cast<size_t>(n));
        size_t p;
        while ((p = resto.find('\n')) != std::string::npos) {
          std::lock_guard lk(m_);
          linhas_.push_back({std::chrono::duration<double>(Relogio::now() - inicio_).count(), resto.substr(0, p)});
          resto.erase(0, p + 1);
        }
      }
      ::close(fd);
    });
  }
  ~Comando() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      esperar();
    }
  }
  int esperar() {
    int st = 0;
    if (pid_ > 0) {
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    if (leitor_.joinable()) leitor_.join();
    return status_;
  }
  void matar() { ::kill(pid_, SIGKILL); }
  // Lines so far with the seconds since the start at which each arrived.
  std::vector<std::pair<double, std::string>> linhas() {
    std::lock_guard lk(m_);
    return linhas_;
  }
  bool esperar_linha(const std::string& trecho, Relogio::duration limite) {
    const auto fim = Relogio::now() + limite;
    while (Relogio::now() < fim) {
      for (auto& [_, l] : linhas())
        if (l.find(trecho) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  Relogio::time_point inicio_;
  std::thread leitor_;
  std::mutex m_;
  std::vector<std::pair<double, std::string>> linhas_;
};

std::map<std::string, std::string> ler_sonda(const fs::path& arquivo) {
  std::map<std::string, std::string> m;
  std::ifstream f(arquivo);
  for (std::string l; std::getline(f, l);)
    if (auto p = l.find('='); p != std::string::npos) m[l.substr(0, p)] = l.substr(p + 1);
  return m;
}

// The Windows view of a Unix path, through Wine's Z: drive.
std::string caminho_windows(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (auto& c : s)
    if (c == '/') c = '\\';
  return s;
}

// Every line of the driver's output is JSON; the events by name, and the last line.
struct Relato {
  std::vector<std::pair<double, Json>> eventos;
  Json fim;
};
Relato analisar(Comando& c) {
  Relato r;
  for (auto& [t, l] : c.linhas()) {
    auto j = Json::parse(l, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << l;
    if (j.is_discarded()) continue;
    if (j.contains("evento")) r.eventos.push_back({t, j});
    else r.fim = j;
  }
  return r;
}
std::vector<Json> do_evento(const Relato& r, const std::string& nome) {
  std::vector<Json> v;
  for (auto& [_, j] : r.eventos)
    if (j["evento"] == nome) v.push_back(j["payload"]);
  return v;
}

}  // namespace

class WineReal : public ::testing::Test {
 protected:
  // One folder for the whole run: the shared data folder keeps its prepared prefix.
  static inline PastaTemp* raiz = nullptr;
  static void SetUpTestSuite() { raiz = new PastaTemp(); }
  static void TearDownTestSuite() {
    // Wine's processes of these prefixes end before their folders go.
    for (const auto& e : fs::directory_iterator(raiz->caminho()))
      if (fs::exists(e.path() / "kelvora" / "wine"))
        rodar("/usr/bin/wineserver", {"-k"}, {{"WINEPREFIX", (e.path() / "kelvora" / "wine").string()}});
    delete raiz;
  }

  // A data folder and game folder, both with spaces and accents, the probe installed as the game.
  struct Lugar {
    fs::path dados;  // XDG_DATA_HOME
    fs::path jogo;   // KELVORA_PASTA
  };
  static Lugar lugar(const std::string& nome) {
    Lugar l{raiz->caminho() / (nome + " dados ç"), raiz->caminho() / (nome + " Kelvora Ação") / "jogo com espaço"};
    fs::create_directories(l.dados);
    fs::create_directories(l.jogo);
    fs::copy_file(KELVORA_SONDA_JOGO, l.jogo / "Kelvora.exe", fs::copy_options::overwrite_existing);
    return l;
  }
  static std::vector<std::pair<std::string, std::string>> ambiente(const Lugar& l,
                                                                  std::vector<std::pair<std::string, std::string>> mais = {}) {
    mais.push_back({"XDG_DATA_HOME", l.dados.string()});
    mais.push_back({"KELVORA_PASTA", l.jogo.string()});
    mais.push_back({"HOME", (raiz->caminho() / "home").string()});
    return mais;
  }
  static fs::path prefixo(const Lugar& l) { return l.dados / "kelvora" / "wine"; }

  // What the probe saw: its argument, folder, environment and the registry values the
  // preparation wrote, through the 32-bit view and (for HKLM) the 64-bit one too.
  static void conferir_sonda(const Lugar& l) {
    auto s = ler_sonda(l.jogo / "sonda.txt");
    ASSERT_EQ(s["fim"], "sim");
    EXPECT_EQ(s["argc"], "1");
    EXPECT_EQ(s["argv0"], caminho_windows(l.jogo / "Kelvora.exe"));
    EXPECT_EQ(s["pasta"], caminho_windows(l.jogo));
    EXPECT_EQ(s["env.WINEPREFIX"], prefixo(l).string());
    EXPECT_EQ(s["env.WINEDEBUG"], "-all");
    EXPECT_EQ(s["env.SONDA_MARCA"], "olá, ç");
    const std::map<std::string, std::string> valores = {
        {"ISFULLSCREENMODE", "0"}, {"WIDTH", "1024"}, {"HEIGHT", "768"}, {"BITPERPIXEL", "32"},
        {"GUIDDEVICE", "e03de684aa46cf11816f0000c020156e"}, {"MouseExclusive", "0"}};
    for (const auto& [nome, valor] : valores)
      for (const char* visao : {"hkcu32", "hklm32", "hklm64"}) EXPECT_EQ(s[std::string(visao) + "." + nome], valor) << visao << nome;
    EXPECT_EQ(s["hklm32.BITWISE"], "1");
    EXPECT_EQ(s["hklm32.CHECKSAVE"], "1");
    EXPECT_EQ(s["hkcu32.renderer"], "gl");
    EXPECT_EQ(s["hkcu32.Decorated"], "N");
  }

  // The newest log of the data folder.
  static fs::path ultimo_registro(const Lugar& l) {
    fs::path ultimo;
    for (const auto& e : fs::directory_iterator(l.dados / "kelvora" / "logs"))
      if (ultimo.empty() || fs::last_write_time(e.path()) > fs::last_write_time(ultimo)) ultimo = e.path();
    return ultimo;
  }

  // The game's start and end. The driver stays only for the early-exit window, and
  // Wine alone may take longer than that to start a program on a loaded machine, so
  // the end is then awaited through `info`.
  static void conferir_fim(const Relato& r, const Lugar& l) {
    const auto jogo = do_evento(r, "jogo");
    ASSERT_GE(jogo.size(), 1u);
    EXPECT_EQ(jogo[0].dump(), R"({"estado":"aberto"})");
    fs::path registro = ultimo_registro(l);
    if (jogo.size() == 2) {
      EXPECT_EQ(jogo[1]["estado"], "fechado");
      EXPECT_EQ(jogo[1]["codigo"], 0);
      EXPECT_EQ(jogo[1]["cedo"], true);
      EXPECT_EQ(jogo[1]["registro"], registro.string());
      EXPECT_NE(jogo[1]["mensagem"].get<std::string>().find(registro.string()), std::string::npos);
    } else {
      std::printf("[ nota ] the game outlived the driver's early-exit window\n");
    }
    bool fechou = false;
    for (int i = 0; i < 240 && !fechou; ++i) {
      fechou = rodar("kelvora-comando", {"info"}, ambiente(l)).out.find("\"jogo_aberto\":false}") != std::string::npos;
      if (!fechou) std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(fechou);
    // What the game and Wine wrote is in the log, not in the driver's output.
    EXPECT_NE(ler(registro).find("sonda: saida padrao"), std::string::npos) << registro;
    EXPECT_NE(ler(registro).find("sonda: saida de erro"), std::string::npos) << registro;
  }

  // Step times as the log notes them: wineboot, and the 34 writes.
  static void medir_passos(const Lugar& l) {
    const std::string log = ler(ultimo_registro(l));
    const auto p2 = log.find("== passo 2 de 35 (");
    const auto fim = log.find("== fim (");
    if (p2 == std::string::npos || fim == std::string::npos) return;
    const double wineboot = std::stod(log.substr(p2 + 18)), total = std::stod(log.substr(fim + 8));
    std::printf("[ medida ] wineboot -i %.1f s; 34 reg add %.1f s (%.2f s cada)\n", wineboot, total - wineboot,
                (total - wineboot) / 34);
  }
};

TEST_F(WineReal, PrimeiraPartidaPreparaEAbreOJogo) {
  const Lugar l = lugar("a");
  // A C locale: the launcher gives Wine a UTF-8 one, so the accents arrive intact.
  Comando c({"jogar"}, ambiente(l, {{"LC_ALL", "C"}, {"SONDA_MARCA", "olá, ç"}}));
  EXPECT_EQ(c.esperar(), 0);
  const Relato r = analisar(c);
  EXPECT_EQ(r.fim.dump(), R"({"ok":null})");
  const auto prep = do_evento(r, "preparando");
  ASSERT_EQ(prep.size(), 35u);
  for (int i = 0; i < 35; ++i) EXPECT_EQ(prep[i]["passo"], i + 1);
  medir_passos(l);
  conferir_fim(r, l);
  conferir_sonda(l);
  const std::string marcador = ler(prefixo(l) / ".kelvora-configurado");
  EXPECT_TRUE(marcador.starts_with("kelvora-prefixo 2\nwine: wine-")) << marcador;
  EXPECT_NE(marcador.find("32 bits: sim\n"), std::string::npos) << marcador;
  std::printf("[ medida ] primeiro evento de preparo em %.2f s; jogo aberto em %.2f s\n", r.eventos.front().first,
              r.eventos.at(35).first);
}

TEST_F(WineReal, PrefixoPreparadoVaiDiretoEOSegundoInicioERecusado) {
  const Lugar l = lugar("a");
  fs::remove(l.jogo / "sonda.txt");
  Comando c({"jogar"}, ambiente(l, {{"SONDA_DORME", "4000"}, {"SONDA_MARCA", "olá, ç"}}));
  ASSERT_TRUE(c.esperar_linha("\"aberto\"", 60s));
  // While it runs: refused from another driver, and info tells.
  const auto amb = ambiente(l);
  // The first driver holds the data folder until its `jogar` has answered, a
  // moment after the event: until then the refusal is the launcher's.
  auto s = rodar("kelvora-comando", {"jogar"}, amb);
  for (int i = 0; i < 100 && s.out == "{\"erro\":\"O launcher já está aberto.\"}\n"; ++i) {
    std::this_thread::sleep_for(100ms);
    s = rodar("kelvora-comando", {"jogar"}, amb);
  }
  EXPECT_EQ(s.out, "{\"erro\":\"O jogo já está aberto.\"}\n");
  s = rodar("kelvora-comando", {"info"}, amb);
  EXPECT_NE(s.out.find("\"jogo_aberto\":true}"), std::string::npos) << s.out;
  EXPECT_EQ(c.esperar(), 0);
  const Relato r = analisar(c);
  EXPECT_TRUE(do_evento(r, "preparando").empty());
  const auto jogo = do_evento(r, "jogo");
  ASSERT_GE(jogo.size(), 1u);
  if (jogo.size() == 2) {
    EXPECT_GE(jogo[1]["segundos"].get<double>(), 4.0);
  }
  // Once it ended, no game is open any more and a start is allowed again.
  bool fechou = false;
  for (int i = 0; i < 240 && !fechou; ++i) {
    fechou = rodar("kelvora-comando", {"info"}, amb).out.find("\"jogo_aberto\":false}") != std::string::npos;
    if (!fechou) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(fechou);
  conferir_sonda(l);
  std::printf("[ medida ] prefixo preparado: jogo aberto em %.2f s\n", r.eventos.front().first);
}

TEST_F(WineReal, SemSuporteA32BitsAvisaSemPreparar) {
  const Lugar l = lugar("b");
  // The distribution's wrapper as it is without its 32-bit part: the loader it names is absent.
  const fs::path bin = raiz->caminho() / "bin-sem-32";
  escrever(bin / "wine",
           "#!/bin/sh\nwine32=" + (bin / "lib/wine/wine").string() + "\nwine64=" + (bin / "lib/wine/wine64").string() +
               "\nexec /usr/bin/wine \"$@\"\n");
  fs::permissions(bin / "wine", fs::perms::owner_all);
  auto s = rodar("kelvora-comando", {"jogar"}, ambiente(l, {{"PATH", bin.string() + ":/usr/bin:/bin"}}));
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.out, "{\"erro\":\"WINE_SEM_32BITS\"}\n");
  EXPECT_FALSE(fs::exists(prefixo(l)));
}

TEST_F(WineReal, PreparacaoInterrompidaRecomecaNumPrefixoNovo) {
  const Lugar l = lugar("c");
  {
    Comando c({"jogar"}, ambiente(l, {{"SONDA_MARCA", "olá, ç"}}));
    ASSERT_TRUE(c.esperar_linha("\"passo\":1,", 30s));
    // Killed while `wineboot` creates the prefix, with every Wine process of it.
    std::this_thread::sleep_for(3s);
    c.matar();
    c.esperar();
    rodar("/usr/bin/wineserver", {"-k"}, {{"WINEPREFIX", prefixo(l).string()}});
  }
  ASSERT_TRUE(fs::exists(prefixo(l)));
  EXPECT_FALSE(fs::exists(prefixo(l) / ".kelvora-configurado"));
  Comando c({"jogar"}, ambiente(l, {{"SONDA_MARCA", "olá, ç"}}));
  EXPECT_EQ(c.esperar(), 0);
  const Relato r = analisar(c);
  EXPECT_EQ(r.fim.dump(), R"({"ok":null})");
  EXPECT_EQ(do_evento(r, "preparando").size(), 35u);
  conferir_fim(r, l);
  conferir_sonda(l);
  EXPECT_TRUE(fs::exists(l.dados / "kelvora" / "wine.anterior"));
}
