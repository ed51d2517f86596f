#include "processo.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "tentar.hpp"
#include "threads.hpp"

extern char** environ;

namespace kelvora {

namespace {

std::vector<std::string> montar_ambiente(const Processo& p) {
  std::vector<std::string> amb;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    bool substituida = false;
    for (const auto& [nome, _] : p.ambiente) {
      if (v.size() > nome.size() && v.starts_with(nome) && v[nome.size()] == '=') {
        substituida = true;
        break;
      }
    }
    if (!substituida) amb.emplace_back(v);
  }
  for (const auto& [nome, valor] : p.ambiente) amb.push_back(nome + "=" + valor);
  return amb;
}

// The program to hand to execve: a name without "/" is looked up on PATH as a
// shell does (an empty entry is the working folder); nullopt when nothing fits.
std::optional<std::string> caminho_programa(const std::string& nome) {
  if (nome.find('/') != std::string::npos) return nome;
  const char* path = std::getenv("PATH");
  std::string_view resto(path ? path : "/usr/bin:/bin");
  while (true) {
    const size_t fim = resto.find(':');
    std::string pasta(resto.substr(0, fim));
    std::string c = pasta.empty() ? "./" + nome : pasta + "/" + nome;
    struct stat st;
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0) return c;
    if (fim == std::string_view::npos) break;
    resto.remove_prefix(fim + 1);
  }
  return std::nullopt;
}

// What the child reports through its pipe when it cannot run the program.
struct Relato {
  int trava;  // 1: the lock was held by another process
  int erro;
};

// Closes every descriptor from 3 up but `a` and `b`; async-signal-safe.
void fechar_outros(int a, int b) {
  if (a > b) std::swap(a, b);
  struct rlimit lim {};
  const unsigned teto = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                            ? static_cast<unsigned>(std::min<rlim_t>(lim.rlim_cur, 1u << 20))
                            : 65536u;
  auto fechar = [teto](unsigned de, unsigned ate) {
    if (de > ate) return;
    if (::close_range(de, ate, 0) == 0) return;
    for (unsigned fd = de; fd <= ate && fd < teto; ++fd) ::close(static_cast<int>(fd));
  };
  unsigned de = 3;
  for (int fd : {a, b}) {
    if (fd < 3) continue;
    if (static_cast<unsigned>(fd) > de) fechar(de, static_cast<unsigned>(fd) - 1);
    de = static_cast<unsigned>(fd) + 1;
  }
  fechar(de, ~0u);
}

// fork + exec, for a child that must take its lock itself: posix_spawn has no
// step for that. Between fork and exec the child only makes async-signal-safe calls.
Resultado<pid_t> iniciar_com_trava(const Processo& p, char** argv, char** envp) {
  auto programa = caminho_programa(p.argv[0]);
  if (!programa) return falha(erro_so(ENOENT));
  // Found relative to the launcher's folder, run after the child changed folder.
  if (programa->front() != '/') {
    std::error_code ec;
    programa = std::filesystem::absolute(*programa, ec).string();
  }
  const char* pasta = p.pasta ? p.pasta->c_str() : nullptr;
  int canal[2];
  if (::pipe2(canal, O_CLOEXEC) != 0) return falha(erro_so(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(canal[0]);
    ::close(canal[1]);
    return falha(erro_so(e));
  }
  if (pid == 0) {
    auto morrer = [&](int trava, int erro) {
      Relato r{trava, erro};
      [[maybe_unused]] auto n = ::write(canal[1], &r, sizeof r);
      ::_exit(127);
    };
    struct sigaction padrao {};
    padrao.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &padrao, nullptr);
    sigset_t vazio;
    sigemptyset(&vazio);
    ::sigprocmask(SIG_SETMASK, &vazio, nullptr);
    if (p.grupo_proprio) ::setpgid(0, 0);
    if (p.saida >= 0) {
      const int nulo = ::open("/dev/null", O_RDONLY);
      if (nulo < 0) morrer(0, errno);
      if (::dup2(nulo, 0) < 0 || ::dup2(p.saida, 1) < 0 || ::dup2(p.saida, 2) < 0) morrer(0, errno);
    }
    // Only the lock and the report pipe stay. Another descriptor of the lock file
    // (the launcher may be probing it on another thread) would be closed by exec
    // and drop the lock with it; and the game has no use for the launcher's.
    fechar_outros(p.trava, canal[1]);
    // Kept open across exec: closing any descriptor of the file would drop the lock.
    if (::fcntl(p.trava, F_SETFD, 0) != 0) morrer(0, errno);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(p.trava, F_SETLK, &fl) != 0) morrer(errno == EACCES || errno == EAGAIN ? 1 : 0, errno);
    if (pasta && ::chdir(pasta) != 0) morrer(0, errno);
    ::execve(programa->c_str(), argv, envp);
    morrer(0, errno);
  }
  ::close(canal[1]);
  Relato r{};
  ssize_t n;
  while ((n = ::read(canal[0], &r, sizeof r)) < 0 && errno == EINTR) {
  }
  ::close(canal[0]);
  if (n == 0) return pid;  // the pipe closed on exec: the program runs
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof r)) return falha(erro_so(EIO));
  if (r.trava) return falha(TRAVA_OCUPADA);
  return falha(erro_so(r.erro));
}

}  // namespace

Resultado<pid_t> iniciar_processo(const Processo& p) {
  if (p.argv.empty()) return falha(erro_so(EINVAL));
  std::vector<char*> argv;
  for (const auto& a : p.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> amb = montar_ambiente(p);
  std::vector<char*> envp;
  for (auto& a : amb) envp.push_back(a.data());
  envp.push_back(nullptr);

  if (p.trava >= 0) return iniciar_com_trava(p, argv.data(), envp.data());

  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  if (p.saida >= 0) {
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&acoes, p.saida, 1);
    posix_spawn_file_actions_adddup2(&acoes, p.saida, 2);
  }
  if (p.pasta) posix_spawn_file_actions_addchdir_np(&acoes, p.pasta->c_str());
  // Children get default signal handling and their own mask cleared.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t vazio, todos;
  sigemptyset(&vazio);
  sigfillset(&todos);
  posix_spawnattr_setsigmask(&attr, &vazio);
  posix_spawnattr_setsigdefault(&attr, &todos);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (p.grupo_proprio) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const bool buscar = p.argv[0].find('/') == std::string::npos;
  const int r = buscar ? posix_spawnp(&pid, argv[0], &acoes, &attr, argv.data(), envp.data())
                       : posix_spawn(&pid, argv[0], &acoes, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&acoes);
  if (r != 0) return falha(erro_so(r));
  return pid;
}

Resultado<void> iniciar_solto(const Processo& p) {
  KELVORA_TENTAR_EM(pid, iniciar_processo(p));
  acompanhar(*pid, [](int) {});
  return {};
}

Resultado<std::optional<int>> esperar_com_limite(pid_t pid, std::chrono::milliseconds limite) {
  KELVORA_REGRA_THREAD(pode_bloquear(), "waiting for a process never on the UI, task or transfer threads");
  using relogio = std::chrono::steady_clock;
  const auto prazo = relogio::now() + limite;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int st = 0;
  while (true) {
    const pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      if (pidfd >= 0) ::close(pidfd);
      return std::optional<int>(st);
    }
    if (w < 0 && errno != EINTR) {
      const int e = errno;
      if (pidfd >= 0) ::close(pidfd);
      return falha(erro_so(e));
    }
    const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(prazo - relogio::now());
    if (resta.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd pf{pidfd, POLLIN, 0};
      ::poll(&pf, 1, static_cast<int>(std::min<long long>(resta.count(), 60'000)));
    } else {
      std::this_thread::sleep_for(std::min(resta, std::chrono::milliseconds(20)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // Out of time: the whole group (the child and what it started in it), then the child itself.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return std::optional<int>();
}

Resultado<std::optional<Capturado>> capturar_saida(Processo p, std::chrono::milliseconds limite) {
  // A memory file rather than a pipe: a daemon started by the child may keep a pipe open for good.
  const int fd = ::memfd_create("kelvora-saida", MFD_CLOEXEC);
  if (fd < 0) return falha(erro_so(errno));
  p.saida = fd;
  p.grupo_proprio = true;
  auto pid = iniciar_processo(p);
  if (!pid) {
    ::close(fd);
    return falha(pid.error());
  }
  auto st = esperar_com_limite(*pid, limite);
  if (!st || !*st) {
    ::close(fd);
    if (!st) return falha(st.error());
    return std::optional<Capturado>();
  }
  std::string texto;
  char buf[4096];
  ssize_t n;
  off_t pos = 0;
  while (texto.size() < 65536 && (n = ::pread(fd, buf, sizeof buf, pos)) > 0) {
    texto.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  ::close(fd);
  return std::optional<Capturado>(Capturado{**st, std::move(texto)});
}

void acompanhar(pid_t pid, std::function<void(int status)> fim) {
  std::thread([pid, fim = std::move(fim)] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    fim(st);
  }).detach();
}

}  // namespace kelvora
