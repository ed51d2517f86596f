// The window under Xvfb: the real launcher, and the probe (the same shell and
// dispatcher with a test page and a few test commands) where the test needs
// the page to act and report.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "apoio.hpp"
#include "janela_x.hpp"
#include "json_estrito.hpp"

// Last: Xlib defines macros (Success, None, Status) that clash with the above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;
using kelvora::Json;

namespace {

constexpr int TELA_L = 1280, TELA_A = 800;

fs::path launcher() { return teste::pasta_build() / "kelvora"; }
fs::path sonda() { return teste::pasta_build() / "tests" / "kelvora-sonda"; }
fs::path sonda_incompleta() { return teste::pasta_build() / "tests" / "kelvora-sonda-incompleta"; }

using teste::Xvfb;

// A launcher (or probe) process with its standard output read line by line.
class Filho {
 public:
  Filho(const fs::path& programa, const std::vector<std::pair<std::string, std::string>>& ambiente,
        const fs::path& erros) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      bool trocar = v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=");
      for (auto& [n, _] : ambiente)
        if (v.starts_with(n + "=")) trocar = true;
      if (!trocar) env.emplace_back(v);
    }
    for (auto& [n, v] : ambiente) env.push_back(n + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, erros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string caminho = programa.string();
    char* argv[] = {caminho.data(), nullptr};
    inicio = Relogio::now();
    const int r = posix_spawn(&pid, caminho.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (r != 0) throw std::runtime_error("spawn " + caminho + ": " + std::strerror(r));
    out_ = p[0];
  }
  ~Filho() {
    if (pid > 0 && !terminou_) {
      ::kill(pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
    ::close(out_);
  }

  // The next line of output, or nothing when none came within `limite`.
  std::optional<std::string> linha(Relogio::duration limite = 20s) {
    const auto fim = Relogio::now() + limite;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - Relogio::now()).count();
      if (resta <= 0) return std::nullopt;
      pollfd pf{out_, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(resta)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // The next report of the probe page (a JSON object line) that has `chave`.
  Json relato(const std::string& chave, Relogio::duration limite = 20s) {
    const auto fim = Relogio::now() + limite;
    while (Relogio::now() < fim) {
      auto l = linha(fim - Relogio::now());
      if (!l) break;
      Json j = Json::parse(*l, nullptr, false);
      if (j.is_object() && j.contains(chave)) return j;
    }
    ADD_FAILURE() << "no report with " << chave;
    return Json::object();
  }

  // The exit status, once the process ended within `limite`.
  std::optional<int> esperar(Relogio::duration limite) {
    const auto fim = Relogio::now() + limite;
    while (Relogio::now() < fim) {
      int st;
      const pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        terminou_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  pid_t pid = -1;
  Relogio::time_point inicio;

 private:
  int out_ = -1;
  std::string buffer_;
  bool terminou_ = false;
};

unsigned long propriedade_cardinal(Display* x, Window w, const char* nome, bool& achou) {
  Atom tipo;
  int formato;
  unsigned long n = 0, resto = 0;
  unsigned char* dados = nullptr;
  achou = false;
  if (XGetWindowProperty(x, w, XInternAtom(x, nome, False), 0, 1, False, XA_CARDINAL, &tipo, &formato, &n, &resto,
                         &dados) == Success &&
      dados && n == 1) {
    achou = true;
    const unsigned long v = *reinterpret_cast<unsigned long*>(dados);
    XFree(dados);
    return v;
  }
  if (dados) XFree(dados);
  return 0;
}

// Windows come and go while the tree is read; a vanished one is not an error.
int ignorar_erro_x(Display*, XErrorEvent*) { return 0; }

// The mapped top-level window of process `pid`.
std::optional<Window> janela_de(Display* x, pid_t pid, Relogio::duration limite = 20s) {
  XSetErrorHandler(ignorar_erro_x);
  const auto fim = Relogio::now() + limite;
  while (Relogio::now() < fim) {
    Window raiz, pai, *filhos = nullptr;
    unsigned n = 0;
    XSync(x, False);
    if (XQueryTree(x, DefaultRootWindow(x), &raiz, &pai, &filhos, &n)) {
      for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes at;
        if (!XGetWindowAttributes(x, filhos[i], &at) || at.map_state != IsViewable) continue;
        bool achou;
        if (propriedade_cardinal(x, filhos[i], "_NET_WM_PID", achou) == static_cast<unsigned long>(pid) && achou) {
          const Window w = filhos[i];
          XFree(filhos);
          return w;
        }
      }
      if (filhos) XFree(filhos);
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// What a window manager's close button sends.
void pedir_fechar(Display* x, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, w, False, NoEventMask, &ev);
  XFlush(x);
}

std::string hex(Window w) {
  std::ostringstream s;
  s << "0x" << std::hex << w;
  return s.str();
}

teste::Saida ferramenta(const Xvfb& tela, const std::string& programa, const std::vector<std::string>& args) {
  return teste::rodar("/usr/bin/" + programa, args, {{"DISPLAY", tela.display()}});
}

struct Posicao {
  int x = -1, y = -1, l = -1, a = -1;
};

Posicao geometria_xwininfo(const Xvfb& tela, Window w) {
  const auto s = ferramenta(tela, "xwininfo", {"-id", hex(w)}).out;
  Posicao p;
  std::smatch m;
  auto numero = [&](const char* rotulo) {
    std::regex r(std::string(rotulo) + R"(\s*(-?\d+))");
    return std::regex_search(s, m, r) ? std::stoi(m[1]) : -1;
  };
  p.x = numero("Absolute upper-left X:");
  p.y = numero("Absolute upper-left Y:");
  p.l = numero("Width:");
  p.a = numero("Height:");
  return p;
}

// A loopback HTTP server that records the paths it was asked for.
class ServidorLocal {
 public:
  ServidorLocal() {
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(m_);
        caminhos_.push_back(req.path);
      }
      res.status = 404;
      res.set_content("{}", "application/json");
    });
    porta_ = srv_.bind_to_any_port("127.0.0.1");
    t_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~ServidorLocal() {
    srv_.stop();
    t_.join();
  }
  int porta() const { return porta_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(porta_); }
  std::vector<std::string> caminhos() {
    std::lock_guard lk(m_);
    return caminhos_;
  }
  bool esperar(const std::string& caminho, Relogio::duration limite) {
    const auto fim = Relogio::now() + limite;
    while (Relogio::now() < fim) {
      for (const auto& c : caminhos())
        if (c == caminho) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  httplib::Server srv_;
  int porta_ = 0;
  std::thread t_;
  std::mutex m_;
  std::vector<std::string> caminhos_;
};

// A loopback port that takes connections and never answers: a request to it
// runs until its time-out.
class ServidorMudo {
 public:
  ServidorMudo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    porta_ = ntohs(a.sin_port);
    t_ = std::thread([this] {
      while (!parar_) {
        pollfd pf{fd_, POLLIN, 0};
        if (::poll(&pf, 1, 100) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          std::lock_guard lk(m_);
          conexoes_.push_back(c);
        }
      }
    });
  }
  ~ServidorMudo() {
    parar_ = true;
    t_.join();
    for (int c : conexoes_) ::close(c);
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(porta_); }
  size_t conexoes() {
    std::lock_guard lk(m_);
    return conexoes_.size();
  }

 private:
  int fd_ = -1;
  int porta_ = 0;
  std::atomic<bool> parar_{false};
  std::thread t_;
  std::mutex m_;
  std::vector<int> conexoes_;
};

class Janela : public teste::Isolado {
 protected:
  Xvfb tela;
  fs::path bin() const { return tmp / "bin"; }
  fs::path registro() const { return tmp / "registro"; }

  Janela() {
    // A fake opener that records its arguments and stays alive for a while,
    // as a browser would, writing its pid first.
    fs::create_directories(registro());
    teste::escrever(bin() / "xdg-open",
                    "#!/bin/sh\n"
                    "out='" + registro().string() + "'/$$\n"
                    "printf '%s\\n' \"$#\" \"$@\" > \"$out.tmp\" && /bin/mv \"$out.tmp\" \"$out\"\n"
                    "exec /bin/sleep 30\n");
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
  }
  ~Janela() override {
    // Openers outlive the launcher on purpose; not the test.
    for (const auto& e : fs::directory_iterator(registro()))
      if (e.path().extension() != ".tmp") ::kill(std::stoi(e.path().filename().string()), SIGKILL);
  }

  std::vector<std::pair<std::string, std::string>> ambiente(const std::string& base = "http://127.0.0.1:9") const {
    return {{"DISPLAY", tela.display()},
            {"HOME", home().string()},
            {"XDG_DATA_HOME", (tmp / "dados").string()},
            {"KELVORA_PASTA", jogo().string()},
            {"KELVORA_BASE", base},
            {"PATH", bin().string() + ":/usr/bin:/bin"}};
  }

  std::unique_ptr<Filho> iniciar_sonda(const Json& config, std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto amb = ambiente();
    amb.emplace_back("KELVORA_SONDA", config.dump());
    for (auto& e : extra) amb.push_back(e);
    return std::make_unique<Filho>(sonda(), amb, tmp / "sonda.err");
  }

  std::string erros(const char* nome) { return teste::ler(tmp / nome); }
};

}  // namespace

// ---- the real launcher ------------------------------------------------------

TEST(JanelaSemTela, Sai101ComAMensagem) {
  teste::PastaTemp tmp;
  for (auto display : {std::string(), std::string(":4999")}) {
    std::vector<std::pair<std::string, std::string>> amb = {{"HOME", tmp.caminho().string()}};
    if (!display.empty()) amb.emplace_back("DISPLAY", display);
    Filho f(launcher(), amb, tmp / "err");
    auto st = f.esperar(20s);
    ASSERT_TRUE(st) << display;
    EXPECT_EQ(*st, 101) << display;
    const std::string err = teste::ler(tmp / "err");
    EXPECT_TRUE(err.starts_with("erro ao abrir o launcher: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    if (!display.empty()) {
      EXPECT_NE(err.find(display), std::string::npos) << err;
    }
  }
}

TEST_F(Janela, TamanhoPosicaoEPropriedades) {
  Filho f(launcher(), ambiente(), tmp / "err");
  auto w = janela_de(tela.x(), f.pid);
  ASSERT_TRUE(w) << erros("err");
  const Posicao p = geometria_xwininfo(tela, *w);
  EXPECT_EQ(p.l, 980);
  EXPECT_EQ(p.a, 600);
  EXPECT_EQ(p.x, (TELA_L - 980) / 2);
  EXPECT_EQ(p.y, (TELA_A - 600) / 2);

  const std::string props = ferramenta(tela, "xprop", {"-id", hex(*w)}).out;
  // No decorations asked of the window manager; the size cannot change.
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0, 0x0, 0x0"), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 980 by 600"), std::string::npos) << props;
  EXPECT_NE(props.find("program specified maximum size: 980 by 600"), std::string::npos) << props;
  EXPECT_NE(props.find("WM_NAME(UTF8_STRING) = \"Kelvora\""), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Kelvora\""), std::string::npos) << props;
  EXPECT_NE(props.find("WM_CLASS(STRING) = \"br.com.kelvora.launcher\", \"kelvora\""), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_NORMAL"), std::string::npos) << props;
  EXPECT_NE(props.find("Icon (32 x 32)"), std::string::npos) << props;
  EXPECT_EQ(props.find("SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_EQ(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
}

// Screenshots from the first moment on: each shows nothing (the window is not
// there yet), the background colour, or the page; never a light frame.
TEST_F(Janela, NenhumQuadroClaroNaPartida) {
  Filho f(launcher(), ambiente(), tmp / "err");
  const std::string recorte =
      "980x600+" + std::to_string((TELA_L - 980) / 2) + "+" + std::to_string((TELA_A - 600) / 2);
  const std::regex linha(R"(^\s*(\d+):\s*\(\s*(\d+),\s*(\d+),\s*(\d+))");
  int quadros = 0, com_pagina = 0, so_fundo = 0;
  while (com_pagina < 3 && Relogio::now() - f.inicio < 30s) {
    const fs::path q = tmp / ("quadro-" + std::to_string(quadros) + ".png");
    ferramenta(tela, "import", {"-window", "root", "-crop", recorte, "png:" + q.string()});
    if (!fs::exists(q)) continue;
    ++quadros;
    const auto hist = teste::rodar("/usr/bin/convert", {q.string(), "-format", "%c", "histogram:info:-"}).out;
    long total = 0, claros = 0, fundo = 0, preto = 0;
    std::istringstream ls(hist);
    std::string l;
    std::smatch m;
    while (std::getline(ls, l)) {
      if (!std::regex_search(l, m, linha)) continue;
      const long n = std::stol(m[1]);
      const int r = std::stoi(m[2]), g = std::stoi(m[3]), b = std::stoi(m[4]);
      total += n;
      if (r >= 200 && g >= 200 && b >= 200) claros += n;
      if (r == 5 && g == 11 && b == 24) fundo += n;
      if (r == 0 && g == 0 && b == 0) preto += n;
    }
    ASSERT_EQ(total, 980 * 600) << q;
    EXPECT_LT(claros * 100, total * 2) << q << ": " << claros << " light pixels";
    if (fundo == total) ++so_fundo;
    if (fundo + preto < total * 9 / 10) ++com_pagina;
    fs::remove(q);
  }
  EXPECT_EQ(com_pagina, 3) << "the page never painted in " << quadros << " screenshots";
  // Seen only when a screenshot falls between the window's mapping and the
  // page's first paint, so not required.
  std::printf("%d screenshots, %d with the bare background\n", quadros, so_fundo);
}

// The page asks for `info`, gets its answer, and goes on to the check, whose
// request reaches the loopback server: page, bridge, dispatcher, task, network.
TEST_F(Janela, ChamadasDaPaginaChegamAoServidor) {
  ServidorLocal srv;
  Filho f(launcher(), ambiente(srv.base()), tmp / "err");
  EXPECT_TRUE(srv.esperar("/jogo/manifesto.json", 30s)) << erros("err");
}

// Closing while the page's requests hang on a silent server ends the process
// at once.
TEST_F(Janela, FechaNaHoraComPedidoEmCurso) {
  ServidorMudo mudo;
  Filho f(launcher(), ambiente(mudo.base()), tmp / "err");
  auto w = janela_de(tela.x(), f.pid);
  ASSERT_TRUE(w);
  const auto fim = Relogio::now() + 30s;
  while (mudo.conexoes() == 0 && Relogio::now() < fim) std::this_thread::sleep_for(20ms);
  ASSERT_GT(mudo.conexoes(), 0u) << "no request reached the server";
  pedir_fechar(tela.x(), *w);
  // Well before the request's own 30 s time-out: the process did not wait for it.
  auto st = f.esperar(10s);
  ASSERT_TRUE(st) << "still running after the window was closed";
  EXPECT_EQ(*st, 0);
}

// ---- the probe --------------------------------------------------------------

TEST_F(Janela, PonteIdaEVoltaEEventos) {
  const std::string link = std::string(KELVORA_SITE) + "/noticias/1";
  auto f = iniciar_sonda({{"cenario", "ponte"}, {"link", link}});
  const Json carga = f->relato("carregada");
  EXPECT_EQ(carga.value("tem_ponte", false), true);
  const Json r = f->relato("cenario")["r"];
  ASSERT_TRUE(r.is_object()) << erros("sonda.err");

  // A UI-thread command, its members in the record's order.
  EXPECT_EQ(r["info"]["pasta"], jogo().string());
  EXPECT_EQ(r["nome_errado"], (Json{{"instancia", true}, {"mensagem", "Command Info not found"}}));
  EXPECT_EQ(r["sem_args"]["mensagem"],
            "invalid args `url` for command `abrir_link`: command abrir_link missing required key url");
  EXPECT_EQ(r["link"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(r["link_fora"]["mensagem"], "link fora do site do Kelvora");
  EXPECT_TRUE(r["tarefa"].contains("ok") || r["tarefa"].contains("mensagem")) << r["tarefa"];
  // The fast task answers before the slow one; the UI-thread call at once.
  EXPECT_EQ(r["ordem"], (Json{"info", 20, 700}));
  // Events from two threads: all of them, to both listeners, in order, before the answer.
  EXPECT_EQ(r["eventos"]["n"], 400);
  EXPECT_EQ(r["eventos"]["h1"], true);
  EXPECT_EQ(r["eventos"]["h2"], true);
  EXPECT_EQ(r["eventos"]["primeiro"], (Json{{"event", "progresso"}, {"payload", {{"i", 0}}}}));
  EXPECT_EQ(r["eventos"]["outros"], 0);
  EXPECT_EQ(r["depois_de_parar"], (Json{{"h1", 405}, {"h2", 400}}));
  EXPECT_EQ(r["sem_ouvinte"], (Json{{"ok", 5}}));
  EXPECT_EQ(r["depois_de_tudo"], (Json{{"h1", 405}, {"h2", 400}}));

  // Inline scripts and fetches are refused by the policy; fonts and pictures load.
  EXPECT_EQ(r["pagina"]["script_embutido"], false);
  EXPECT_EQ(r["pagina"]["fetch"], "recusado");
  EXPECT_EQ(r["pagina"]["fonte"], 1);
  EXPECT_GT(r["pagina"]["logo"].get<int>(), 0);
  EXPECT_GT(r["pagina"]["fundo"].get<int>(), 0);
  EXPECT_EQ(r["pagina"]["imagem_de_fora"], 0);

  // The link went to the opener as one argument.
  const auto fim = Relogio::now() + 10s;
  while (fs::is_empty(registro()) && Relogio::now() < fim) std::this_thread::sleep_for(20ms);
  std::vector<std::string> args;
  for (const auto& e : fs::directory_iterator(registro()))
    if (e.path().extension() != ".tmp") {
      std::istringstream s(teste::ler(e.path()));
      for (std::string l; std::getline(s, l);) args.push_back(l);
    }
  EXPECT_EQ(args, (std::vector<std::string>{"1", link}));
}

TEST_F(Janela, RegistrosChegamNaOrdemDosMembros) {
  auto f = iniciar_sonda({{"cenario", "ponte"}, {"link", "x"}});
  f->relato("carregada");
  // The raw report line keeps the order in which the page received the members.
  std::optional<std::string> l;
  while ((l = f->linha()) && l->find("\"cenario\":\"ponte\"") == std::string::npos) {
  }
  ASSERT_TRUE(l);
  const auto info = l->find("\"info\":{\"pasta\":");
  ASSERT_NE(info, std::string::npos) << *l;
  const std::vector<std::string> ordem = {"pasta", "versao_local", "plataforma", "wine", "versao_launcher",
                                          "auto_teste"};
  size_t pos = info;
  for (const auto& k : ordem) {
    const auto p = l->find("\"" + k + "\":", pos);
    ASSERT_NE(p, std::string::npos) << k << " in " << *l;
    pos = p;
  }
}

// Other origins never load: not in a frame, a new window or the top frame; the
// page stays on its own origin and keeps working.
TEST_F(Janela, OutrasOrigensRecusadas) {
  ServidorLocal srv;
  auto f = iniciar_sonda({{"cenario", "origem"}, {"porta", srv.porta()}});
  Json j = f->relato("passo", 30s);
  EXPECT_EQ(j["passo"], "quadros");
  EXPECT_EQ(j["janela_nova"], true);
  for (const char* destino : {"/fora", "kelvora://outro/index.html", "about:blank", "data:text/html,x"}) {
    j = f->relato("passo", 30s);
    EXPECT_EQ(j["passo"], "ficou") << destino;
    EXPECT_NE(j.value("destino", "").find(destino), std::string::npos) << j;
    EXPECT_EQ(j["origem"], "kelvora://app") << destino;
  }
  EXPECT_EQ(f->relato("passo", 30s)["passo"], "fim");
  EXPECT_TRUE(srv.caminhos().empty()) << srv.caminhos().front();
  // Only the launcher's window is on the screen.
  const std::string janelas = ferramenta(tela, "xdotool", {"search", "--onlyvisible", "--name", "."}).out;
  EXPECT_EQ(std::count(janelas.begin(), janelas.end(), '\n'), 1) << janelas;
}

// Resizing, moving, retitling, full screen and new windows are refused to the page.
TEST_F(Janela, OperacoesRecusadas) {
  auto f = iniciar_sonda({{"cenario", "limites"}});
  auto w = janela_de(tela.x(), f->pid);
  ASSERT_TRUE(w);
  const Posicao antes = geometria_xwininfo(tela, *w);
  const Json r = f->relato("telaCheia");
  EXPECT_EQ(r["telaCheia"], "recusada");
  EXPECT_EQ(r["janela_nova"], true);
  const Posicao depois = geometria_xwininfo(tela, *w);
  EXPECT_EQ(std::tie(depois.x, depois.y, depois.l, depois.a), std::tie(antes.x, antes.y, antes.l, antes.a));
  EXPECT_EQ(depois.l, 980);
  EXPECT_EQ(depois.a, 600);
  const std::string props = ferramenta(tela, "xprop", {"-id", hex(*w), "_NET_WM_NAME", "_NET_WM_STATE"}).out;
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Kelvora\""), std::string::npos) << props;
  EXPECT_EQ(props.find("FULLSCREEN"), std::string::npos) << props;
  const std::string janelas = ferramenta(tela, "xdotool", {"search", "--onlyvisible", "--name", "."}).out;
  EXPECT_EQ(std::count(janelas.begin(), janelas.end(), '\n'), 1) << janelas;
}

// A primary press on an element that carries the mark moves the window; its
// unmarked child, buttons (marked or not) and unmarked places do not.
TEST_F(Janela, ArrastarPelaMarca) {
  auto f = iniciar_sonda({{"cenario", "arrastar"}});
  auto w = janela_de(tela.x(), f->pid);
  ASSERT_TRUE(w);
  const Json pontos = f->relato("pontos")["pontos"];
  auto arrastar = [&](const std::string& onde) {
    const Posicao antes = geometria_xwininfo(tela, *w);
    const int x = antes.x + pontos[onde]["x"].get<int>(), y = antes.y + pontos[onde]["y"].get<int>();
    ferramenta(tela, "xdotool", {"mousemove", std::to_string(x), std::to_string(y)});
    ferramenta(tela, "xdotool", {"mousedown", "1"});
    // The page sees the press before the move begins.
    EXPECT_TRUE(f->relato("pressao").is_object()) << onde;
    std::this_thread::sleep_for(200ms);
    ferramenta(tela, "xdotool", {"mousemove", std::to_string(x + 20), std::to_string(y + 10)});
    ferramenta(tela, "xdotool", {"mousemove", std::to_string(x + 60), std::to_string(y + 40)});
    std::this_thread::sleep_for(200ms);
    ferramenta(tela, "xdotool", {"mouseup", "1"});
    std::this_thread::sleep_for(200ms);
    const Posicao depois = geometria_xwininfo(tela, *w);
    return std::pair{depois.x - antes.x, depois.y - antes.y};
  };
  EXPECT_EQ(arrastar("marca"), std::pair(60, 40));
  EXPECT_EQ(arrastar("barra"), std::pair(60, 40));
  EXPECT_EQ(arrastar("runa"), std::pair(0, 0));
  EXPECT_EQ(arrastar("minimizar"), std::pair(0, 0));
  EXPECT_EQ(arrastar("fechar"), std::pair(0, 0));
  EXPECT_EQ(arrastar("conteudo"), std::pair(0, 0));
}

// The page asks to minimise: the shell asks the window system to iconify the
// window (what a window manager acts on; Xvfb has none, so the request itself
// is what is observed).
TEST_F(Janela, Minimizar) {
  Display* x = tela.x();
  XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
  XFlush(x);
  auto f = iniciar_sonda({{"cenario", "minimizar"}});
  auto w = janela_de(x, f->pid);
  ASSERT_TRUE(w);
  EXPECT_EQ(f->relato("passo")["passo"], "antes");
  EXPECT_EQ(f->relato("passo")["passo"], "depois");
  const Atom mudar = XInternAtom(x, "WM_CHANGE_STATE", False);
  bool iconificar = false;
  const auto fim = Relogio::now() + 10s;
  while (!iconificar && Relogio::now() < fim) {
    while (XPending(x)) {
      XEvent ev;
      XNextEvent(x, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == mudar && ev.xclient.window == *w &&
          ev.xclient.data.l[0] == IconicState)
        iconificar = true;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(iconificar);
  // Minimising changes nothing else: the process runs on.
  EXPECT_FALSE(f->esperar(500ms));
}

// The shell tells the page when the window gains or loses the focus and when
// another window covers it entirely (so the scene can rest); uncovered, it
// says so at once.
TEST_F(Janela, ContaFocoECobertura) {
  Display* x = tela.x();
  auto f = iniciar_sonda({{"cenario", "janela"}});
  auto w = janela_de(x, f->pid);
  ASSERT_TRUE(w);
  f->relato("pronto");
  auto chega = [&](const char* chave, bool valor) {
    const auto fim = Relogio::now() + 20s;
    while (Relogio::now() < fim) {
      const Json j = f->relato(chave, fim - Relogio::now());
      if (j.contains(chave) && j[chave] == valor) return true;
    }
    return false;
  };
  // Whatever focus it started with: given, taken away, given again.
  XSetInputFocus(x, *w, RevertToParent, CurrentTime);
  XSetInputFocus(x, None, RevertToNone, CurrentTime);
  XFlush(x);
  EXPECT_TRUE(chega("focada", false));
  XSetInputFocus(x, *w, RevertToParent, CurrentTime);
  XFlush(x);
  EXPECT_TRUE(chega("focada", true));

  XSetWindowAttributes a{};
  a.override_redirect = True;
  const Window capa = XCreateWindow(x, DefaultRootWindow(x), 0, 0, DisplayWidth(x, DefaultScreen(x)),
                                    DisplayHeight(x, DefaultScreen(x)), 0, CopyFromParent, InputOutput,
                                    CopyFromParent, CWOverrideRedirect, &a);
  XMapRaised(x, capa);
  XFlush(x);
  EXPECT_TRUE(chega("visivel", false));
  XUnmapWindow(x, capa);
  XFlush(x);
  EXPECT_TRUE(chega("visivel", true));
  XDestroyWindow(x, capa);
  XFlush(x);
}

// Closing from the page while a slow command runs ends the process at once;
// the opener it started keeps running.
TEST_F(Janela, FecharComComandoLento) {
  auto f = iniciar_sonda({{"cenario", "fechar"}});
  EXPECT_EQ(f->relato("passo")["passo"], "fechando");
  // The slow command still has two minutes to go.
  auto st = f->esperar(10s);
  ASSERT_TRUE(st) << "still running after the window was closed";
  EXPECT_EQ(*st, 0);
  // The opener wrote its record (named by its pid) and sleeps on.
  pid_t opener = 0;
  for (const auto& e : fs::directory_iterator(registro()))
    if (e.path().extension() != ".tmp") opener = std::stoi(e.path().filename().string());
  ASSERT_GT(opener, 0);
  EXPECT_EQ(::kill(opener, 0), 0) << "the opener ended with the launcher";
  ::kill(opener, SIGKILL);
}

// A program whose built-in files are incomplete refuses to start, in one line.
TEST_F(Janela, ConfiguracaoIncompletaSai101) {
  Filho f(sonda_incompleta(), ambiente(), tmp / "err");
  auto st = f.esperar(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 101);
  const std::string err = teste::ler(tmp / "err");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("/img/fundo.webp"), std::string::npos) << err;
  EXPECT_FALSE(janela_de(tela.x(), f.pid, 100ms));
}
