/*
 * Test helpers: a temporary folder that is removed with its contents, an environment that points
 * the launcher's folders and server at test places and restores every variable it touched,
 * whole-file writes and reads, seeded random bytes, and starting tool programs. Programs are
 * started through Linha, which resolves a bare name under the build's tools folder and merges
 * environment overrides. iniciar leaves the child running with its standard streams on /dev/null
 * for matar to end; rodar waits for the child and returns its output and exit code.
 */
#include "apoio.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace teste {

PastaTemp::PastaTemp() {
  std::string modelo = (fs::temp_directory_path() / "kelvora-teste-XXXXXX").string();
  // mkdtemp replaces the six X's with a unique suffix and creates the folder with owner-only
  // permissions.
  if (!::mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp failed");
  caminho_ = modelo;
}

PastaTemp::~PastaTemp() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = fs::recursive_directory_iterator(caminho_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Errors go into ec, so the destructor never throws. Adding owner_all to each folder lets
    // remove_all delete its entries.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(caminho_, ec);
}

void definir_ambiente(const std::string& nome, std::optional<std::string> valor) {
  if (valor)
    ::setenv(nome.c_str(), valor->c_str(), 1);
  else
    ::unsetenv(nome.c_str());
}

namespace {
const char* const VARIAVEIS[] = {"HOME", "XDG_DATA_HOME", "KELVORA_PASTA", "KELVORA_BASE",
                                 "KELVORA_TESTE_AUTO", "PATH"};
}

// PATH is saved but not set here, so a test may change it and the destructor still restores it.
// KELVORA_TESTE_AUTO is cleared so the outer environment cannot reach the test.
Isolado::Isolado() {
  for (const char* v : VARIAVEIS) {
    const char* atual = std::getenv(v);
    salvo_.emplace_back(v, atual ? std::optional<std::string>(atual) : std::nullopt);
  }
  fs::create_directories(home());
  definir_ambiente("HOME", home().string());
  definir_ambiente("XDG_DATA_HOME", (tmp / "dados").string());
  definir_ambiente("KELVORA_PASTA", jogo().string());
  definir_ambiente("KELVORA_BASE", "http://127.0.0.1:9");
  definir_ambiente("KELVORA_TESTE_AUTO", std::nullopt);
}

Isolado::~Isolado() {
  // A variable that was absent before is unset again, not set to an empty value.
  for (auto& [nome, valor] : salvo_) definir_ambiente(nome, valor);
}

void escrever(const fs::path& arquivo, std::string_view bytes) {
  if (arquivo.has_parent_path()) fs::create_directories(arquivo.parent_path());
  // trunc makes the file hold exactly these bytes, even when it already existed and was longer.
  std::ofstream f(arquivo, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ler(const fs::path& arquivo) {
  // A file that cannot be opened gives an empty string.
  std::ifstream f(arquivo, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

fs::path pasta_build() { return KELVORA_BIN_DIR; }
fs::path pasta_fonte() { return KELVORA_FONTE_DIR; }

Linha::Linha(const std::string& programa, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& ambiente)
    : caminho(programa.find('/') == std::string::npos ? (pasta_build() / "tools" / programa).string() : programa) {
  // A name with no '/' is taken from the build's tools folder; any other path is used as given,
  // since posix_spawn does no PATH search.
  argv_s.push_back(caminho);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // The pointers are taken only after argv_s is complete, because a later push could reallocate
  // and move the strings they point into.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool trocar = false;
    // Matching "NAME=" rather than the bare name keeps an override of PATH from dropping a
    // variable such as PATHX.
    for (auto& [n, _] : ambiente)
      if (v.starts_with(n + "=")) trocar = true;
    if (!trocar) env_s.emplace_back(v);
  }
  // Overrides come last, so each named variable appears once, with its new value.
  for (auto& [n, val] : ambiente) env_s.push_back(n + "=" + val);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
}

pid_t iniciar(const std::string& programa, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& ambiente) {
  Linha l(programa, args, ambiente);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int r = posix_spawn(&pid, l.caminho.c_str(), &fa, nullptr, l.argv.data(), l.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno, so r is what gets reported.
  if (r != 0) throw std::runtime_error("spawn " + l.caminho + ": " + std::to_string(r));
  return pid;
}

int matar(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // This is the raw wait status; waiting here also reaps the child.
  return st;
}

std::string aleatorio(std::size_t n, unsigned semente) {
  std::mt19937_64 g(semente);
  std::string s(n, '\0');
  // Only whole 8-byte words are filled: for n = 10 the first 8 bytes are random and the last 2
  // stay zero.
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = g();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

Saida rodar(const std::string& programa, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& ambiente) {
  Linha l(programa, args, ambiente);
  const std::string& caminho = l.caminho;

  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the child, except the two copies that dup2 installs,
  // since dup2 clears the flag on them.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  const int r = posix_spawn(&pid, caminho.c_str(), &fa, nullptr, l.argv.data(), l.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (r != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("spawn " + caminho + ": " + std::to_string(r));
  }
  Saida s;
  // Reads until end of file, which comes only because the parent closed its copies of the write
  // ends; a read error also stops the loop.
  auto drenar = [](int fd, std::string& dst) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) dst.append(buf, static_cast<size_t>(n));
    ::close(fd);
  };
  // stderr is drained on its own thread, so a child that fills one pipe never blocks while this
  // thread waits on the other.
  std::thread t([&] { drenar(err[0], s.err); });
  drenar(out[0], s.out);
  t.join();
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child ended by a signal gives -1 instead of an exit code.
  s.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return s;
}

}  // namespace teste
