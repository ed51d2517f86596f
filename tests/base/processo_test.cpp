// Starting programs by argument vector: arguments reach the program exactly as
// given (no shell in between), exit codes and signals, a missing program, the
// captured output and its bound, the time limit that ends the whole group, the
// environment and folder, the child's own lock, and the background reaper.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "apoio.hpp"
#include "processo.hpp"

using namespace kelvora;
using namespace std::chrono_literals;

namespace {

class Processos : public teste::Isolado {
 protected:
  // Runs the process and gives what it wrote; fails the test on a failed start or time-out.
  Capturado capturar(Processo p) {
    auto r = capturar_saida(std::move(p), 60s);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    EXPECT_TRUE(r && *r) << "time limit";
    return r && *r ? **r : Capturado{-1, ""};
  }
};

// Whether the process is gone (or a zombie nobody reaped yet).
bool terminou(pid_t pid) {
  const std::string estado = teste::ler("/proc/" + std::to_string(pid) + "/stat");
  if (estado.empty()) return true;
  const auto fecha = estado.rfind(')');
  return fecha != std::string::npos && fecha + 2 < estado.size() && estado[fecha + 2] == 'Z';
}

}  // namespace

TEST_F(Processos, ArgumentosChegamComoDados) {
  // What a shell would expand, split or run: each one reaches printf as one argument.
  const std::vector<std::string> argumentos = {
      "a b",       "aspas \"duplas\"", "it's",  "$HOME",  "$(echo x)", "`echo y`", "*",
      "; echo z",  "| cat",            "&&",    "\\n",    "",          "linha\nquebrada", "-n",
      "ação ✓",
  };
  Processo p;
  p.argv = {"printf", "[%s]"};
  std::string esperado;
  for (const auto& a : argumentos) {
    p.argv.push_back(a);
    esperado += "[" + a + "]";
  }
  const Capturado c = capturar(p);
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.saida, esperado);
}

TEST_F(Processos, CodigosDeSaidaESinais) {
  struct Caso {
    std::vector<std::string> argv;
    int saida;  // exit code, or -1 for the signal
    int sinal;
  };
  const Caso casos[] = {
      {{"true"}, 0, 0},
      {{"false"}, 1, 0},
      {{"sh", "-c", "exit 42"}, 42, 0},
      {{"sh", "-c", "exit 255"}, 255, 0},
      {{"sh", "-c", "kill -TERM $$"}, -1, SIGTERM},
      {{"sh", "-c", "kill -KILL $$"}, -1, SIGKILL},
  };
  for (const Caso& c : casos) {
    Processo p;
    p.argv = c.argv;
    auto pid = iniciar_processo(p);
    ASSERT_TRUE(pid) << c.argv.back();
    auto espera = esperar_com_limite(*pid, 60s);
    ASSERT_TRUE(espera && *espera) << c.argv.back();
    const auto st = *espera;
    if (c.saida >= 0) {
      ASSERT_TRUE(WIFEXITED(*st)) << c.argv.back();
      EXPECT_EQ(WEXITSTATUS(*st), c.saida) << c.argv.back();
    } else {
      ASSERT_TRUE(WIFSIGNALED(*st)) << c.argv.back();
      EXPECT_EQ(WTERMSIG(*st), c.sinal) << c.argv.back();
    }
    // The captured run reports the same wait status.
    const Capturado cap = capturar(p);
    EXPECT_EQ(cap.status, *st) << c.argv.back();
  }
}

TEST_F(Processos, ProgramaQueNaoExiste) {
  int trava = ::open((tmp / "trava").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(trava, 0);
  struct Caso {
    std::vector<std::string> argv;
    int trava;
    std::string erro;
  };
  const Caso casos[] = {
      {{"kelvora-programa-que-nao-existe"}, -1, erro_so(ENOENT)},
      {{(tmp / "nada").string()}, -1, erro_so(ENOENT)},
      {{"kelvora-programa-que-nao-existe"}, trava, erro_so(ENOENT)},
      {{(tmp / "nada").string()}, trava, erro_so(ENOENT)},
      {{}, -1, erro_so(EINVAL)},
  };
  for (const Caso& c : casos) {
    Processo p;
    p.argv = c.argv;
    p.trava = c.trava;
    auto r = iniciar_processo(p);
    ASSERT_FALSE(r) << (c.argv.empty() ? "" : c.argv[0]);
    EXPECT_EQ(r.error(), c.erro);
  }
  // A file that is not executable.
  teste::escrever(tmp / "texto.sh", "echo nunca\n");
  Processo p;
  p.argv = {(tmp / "texto.sh").string()};
  auto r = capturar_saida(p, 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), erro_so(EACCES));
  ::close(trava);
}

TEST_F(Processos, SaidaCapturadaComLimite) {
  // Both streams, in the order written; standard input is empty, not the test's.
  Processo p;
  p.argv = {"sh", "-c", "echo fora; echo erro >&2; cat; echo fim"};
  Capturado c = capturar(p);
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.saida, "fora\nerro\nfim\n");
  // At most 64 KiB are kept.
  p.argv = {"head", "-c", "200000", "/dev/zero"};
  c = capturar(p);
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.saida, std::string(65536, '\0'));
}

TEST_F(Processos, LimiteDeTempoEncerraOGrupo) {
  // The child starts a grandchild in its group and waits: at the limit both end.
  const auto arquivo_pid = tmp / "neto.pid";
  Processo p;
  p.argv = {"sh", "-c", "sleep 600 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; wait", "sh",
            arquivo_pid.string()};
  p.grupo_proprio = true;
  auto filho = iniciar_processo(p);
  ASSERT_TRUE(filho) << filho.error();
  for (int i = 0; i < 6000 && !std::filesystem::exists(arquivo_pid); ++i) std::this_thread::sleep_for(10ms);
  const pid_t neto = std::stoi(teste::ler(arquivo_pid));
  auto st = esperar_com_limite(*filho, 0ms);
  ASSERT_TRUE(st) << st.error();
  EXPECT_FALSE(*st);
  EXPECT_TRUE(terminou(*filho));
  // The grandchild, now an orphan, is reaped by whoever adopts it (or left a zombie).
  for (int i = 0; i < 6000 && !terminou(neto); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(terminou(neto));

  // Captured output: nothing when the limit passes; the child's status within it.
  p.argv = {"sleep", "600"};
  auto r = capturar_saida(p, 100ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  p.argv = {"sh", "-c", "exit 7"};
  r = capturar_saida(p, 60s);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(WEXITSTATUS((*r)->status), 7);
}

TEST_F(Processos, AmbienteEPasta) {
  teste::definir_ambiente("KELVORA_TESTE_HERDADA", "herdada");
  teste::definir_ambiente("KELVORA_TESTE_TROCADA", "antiga");
  std::filesystem::create_directories(tmp / "outra pasta");
  Processo p;
  p.argv = {"sh", "-c", "printf '%s|%s|%s|' \"$KELVORA_TESTE_HERDADA\" \"$KELVORA_TESTE_TROCADA\" \"$KELVORA_TESTE_NOVA\"; "
                        "env | grep -c '^KELVORA_TESTE_TROCADA='; pwd"};
  p.ambiente = {{"KELVORA_TESTE_TROCADA", "nova"}, {"KELVORA_TESTE_NOVA", "a b=c"}};
  p.pasta = tmp / "outra pasta";
  const Capturado c = capturar(p);
  EXPECT_EQ(c.saida, "herdada|nova|a b=c|1\n" + (tmp / "outra pasta").string() + "\n");
}

TEST_F(Processos, TravaDoFilho) {
  // A child drops its lock when it closes any descriptor of the file, as exec
  // closes the inherited ones. The first child starts while another descriptor of
  // the file is open, as the launcher's probe of a running game may hold one on
  // another thread: the child must close it before it takes the lock.
  const auto arquivo = tmp / "trava";
  const int a = ::open(arquivo.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(a, 0);
  const int sonda = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(sonda, 0);
  Processo p;
  p.argv = {"sleep", "600"};
  p.grupo_proprio = true;
  p.trava = a;
  auto primeiro = iniciar_processo(p);
  ASSERT_TRUE(primeiro) << primeiro.error();
  struct Fim {
    pid_t pid;
    ~Fim() { ::kill(-pid, SIGKILL); }
  } fim_do_primeiro{*primeiro};
  ::close(sonda);
  // While the first child lives, another start on the same file is refused.
  const int b = ::open(arquivo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(b, 0);
  p.trava = b;
  auto segundo = iniciar_processo(p);
  if (segundo) ::kill(-*segundo, SIGKILL);
  ASSERT_FALSE(segundo);
  EXPECT_EQ(segundo.error(), TRAVA_OCUPADA);
  // Its end frees the lock.
  auto fim = esperar_com_limite(*primeiro, 0ms);
  ASSERT_TRUE(fim);
  EXPECT_FALSE(*fim);
  p.argv = {"true"};
  auto terceiro = iniciar_processo(p);
  ASSERT_TRUE(terceiro) << terceiro.error();
  auto st = esperar_com_limite(*terceiro, 60s);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ(**st, 0);
  ::close(a);
  ::close(b);
}

TEST_F(Processos, AcompanharColheOFilho) {
  Processo p;
  p.argv = {"sh", "-c", "exit 5"};
  auto pid = iniciar_processo(p);
  ASSERT_TRUE(pid);
  std::promise<std::pair<int, std::thread::id>> fim;
  acompanhar(*pid, [&fim](int status) { fim.set_value({status, std::this_thread::get_id()}); });
  auto futuro = fim.get_future();
  ASSERT_EQ(futuro.wait_for(60s), std::future_status::ready);
  const auto [status, thread] = futuro.get();
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_NE(thread, std::this_thread::get_id());
  // Reaped: no zombie left.
  EXPECT_TRUE(terminou(*pid));
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
}
