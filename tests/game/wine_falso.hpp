#pragma once
// A logging fake `wine` placed first on a temporary PATH, for the game start tests.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "apoio.hpp"
#include "game/start.hpp"
#include "game/wine_prefix.hpp"

namespace teste {

// One run of the fake, as it saw itself.
struct Execucao {
  std::string pasta;       // working folder (physical)
  std::string prefixo;     // WINEPREFIX, or "<ausente>"
  std::string debug;       // WINEDEBUG, or "<ausente>"
  std::string arch;        // WINEARCH, or "<ausente>"
  std::string lc_all;      // LC_ALL, or "<ausente>"
  std::string programa;    // the path it was started as
  std::vector<std::string> args;
};

// Logs one line per run (fields ended by 0x1F), then acts as the FALSO_* variables say:
// FALSO_REG_SAIDA (exit status of `reg`, or "sinal" to die by SIGKILL),
// FALSO_WINEBOOT_SAIDA (exit status of `wineboot`), FALSO_WINEBOOT_DORME (seconds
// `wineboot` waits on a child of its own), FALSO_WINEBOOT_QUEBRA (wineboot removes the
// execute bits of the program, so the next Wine run cannot start), FALSO_WINEBOOT_PASTA
// (wineboot makes a folder where the marker goes), FALSO_JOGO_DORME (seconds the game
// stays up), FALSO_JOGO_SAIDA (its exit status, or "sinal" for SIGTERM). `--version`
// prints FALSO_VERSAO (default "wine-falso 1.0") without logging; with FALSO_VERSAO_QUEBRA
// it also removes the program's execute bits. Every run writes a line on each stream,
// as Wine's tools do.
inline constexpr const char* SCRIPT_WINE = R"sh(#!/bin/sh
if [ "$1" = --version ]; then
  if [ -n "$FALSO_VERSAO_QUEBRA" ]; then chmod a-x "$0"; fi
  echo "${FALSO_VERSAO:-wine-falso 1.0}"; exit 0
fi
{
  printf '%s\037' "$(pwd -P)" "${WINEPREFIX-<ausente>}" "${WINEDEBUG-<ausente>}" "${WINEARCH-<ausente>}" "${LC_ALL-<ausente>}" "$0"
  for a in "$@"; do printf '%s\037' "$a"; done
  printf '\n'
} >> "$FALSO_LOG"
echo "falso: saida de $1"
echo "falso: erro de $1" >&2
case "$1" in
  wineboot)
    if [ -n "$FALSO_WINEBOOT_QUEBRA" ]; then chmod a-x "$0"; fi
    if [ -n "$FALSO_WINEBOOT_PASTA" ]; then mkdir -p "$WINEPREFIX/.kelvora-configurado"; fi
    if [ -n "$FALSO_WINEBOOT_DORME" ]; then
      sleep "$FALSO_WINEBOOT_DORME" & echo $! > "$FALSO_LOG.filho"; wait
    fi
    exit "${FALSO_WINEBOOT_SAIDA:-0}" ;;
  reg)
    if [ "$FALSO_REG_SAIDA" = sinal ]; then kill -KILL $$; fi
    if [ -n "$FALSO_REG_SAIDA" ]; then exit "$FALSO_REG_SAIDA"; fi ;;
  Kelvora.exe)
    echo $$ > "$FALSO_PID"
    if [ "$FALSO_JOGO_SAIDA" = sinal ]; then kill -TERM $$; fi
    if [ -n "$FALSO_JOGO_SAIDA" ]; then exit "$FALSO_JOGO_SAIDA"; fi
    exec sleep "${FALSO_JOGO_DORME:-0}" ;;
esac
exit 0
)sh";

// A fake `wineserver` that logs "-k" runs with their prefix.
inline constexpr const char* SCRIPT_WINESERVER = R"sh(#!/bin/sh
printf '%s %s\n' "$WINEPREFIX" "$*" >> "$FALSO_LOG.wineserver"
)sh";

// Polls `condicao` until it holds or `limite` passes; true when it held.
template <class F>
bool aguardar(F&& condicao, std::chrono::steady_clock::duration limite) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (!condicao()) {
    if (std::chrono::steady_clock::now() >= fim) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class WineFalso : public Isolado {
 protected:
  WineFalso() {
    for (const char* v : {"WINEPREFIX", "WINEDEBUG", "WINEARCH", "FALSO_LOG", "FALSO_PID",
                          "FALSO_REG_SAIDA", "FALSO_WINEBOOT_QUEBRA", "FALSO_JOGO_DORME",
                          "FALSO_WINEBOOT_SAIDA", "FALSO_WINEBOOT_DORME", "FALSO_WINEBOOT_PASTA",
                          "FALSO_JOGO_SAIDA", "FALSO_VERSAO", "FALSO_VERSAO_QUEBRA", "LC_ALL", "LC_CTYPE",
                          "LANG"}) {
      const char* atual = std::getenv(v);
      salvo_.emplace_back(v, atual ? std::optional<std::string>(atual) : std::nullopt);
      definir_ambiente(v, std::nullopt);
    }
    fs::create_directories(bin());
    // Only the tools the fake needs besides the shell: a real Wine may be installed in /usr/bin.
    fs::create_directories(sistema());
    for (const char* f : {"sleep", "chmod", "mkdir"}) fs::create_symlink(fs::path("/bin") / f, sistema() / f);
    definir_ambiente("PATH", bin().string() + ":" + sistema().string());
    definir_ambiente("FALSO_LOG", log().string());
    definir_ambiente("FALSO_PID", (tmp / "jogo.pid").string());
  }
  ~WineFalso() override {
    for (pid_t p : iniciados_) ::kill(p, SIGKILL);
    for (auto& [nome, valor] : salvo_) definir_ambiente(nome, valor);
  }

  fs::path bin() const { return tmp / "bin"; }
  fs::path sistema() const { return tmp / "sistema"; }
  fs::path log() const { return tmp / "wine.log"; }
  fs::path prefixo() const { return dados() / "wine"; }
  fs::path marcador() const { return prefixo() / ".kelvora-configurado"; }

  // Writes the fake as `pasta/nome` (closed before anything can run it).
  fs::path instalar_wine(const fs::path& pasta, const std::string& nome = "wine",
                         std::string_view script = SCRIPT_WINE) {
    fs::create_directories(pasta);
    const fs::path caminho = pasta / nome;
    const int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) throw std::runtime_error("fake wine");
    if (::write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size()))
      throw std::runtime_error("write");
    ::close(fd);
    return caminho;
  }

  // A marker as a preparation with the fake leaves it: the prefix counts as prepared.
  void marcar_preparado(const std::string& versao = "wine-falso 1.0") {
    fs::create_directories(prefixo());
    escrever(marcador(), kelvora::texto_marcador({versao, kelvora::Suporte32::desconhecido}));
  }

  // The events sent so far, as "name payload" lines.
  std::vector<std::string> eventos() const {
    std::lock_guard lk(registro_->m);
    return registro_->linhas;
  }
  const kelvora::Emissor& emissor() const { return emissor_; }

  void instalar_jogo() { escrever(jogo() / "Kelvora.exe", "MZ"); }

  std::vector<Execucao> execucoes() const {
    std::vector<Execucao> v;
    std::ifstream f(log());
    std::string linha;
    while (std::getline(f, linha)) {
      std::vector<std::string> campos;
      std::string campo;
      for (char c : linha) {
        if (c == '\037') {
          campos.push_back(campo);
          campo.clear();
        } else {
          campo += c;
        }
      }
      if (campos.size() < 6) throw std::runtime_error("bad log line: " + linha);
      v.push_back({campos[0], campos[1], campos[2], campos[3], campos[4], campos[5],
                   {campos.begin() + 6, campos.end()}});
    }
    return v;
  }

  // The game's process id, as the fake wrote it; waits for the file to appear.
  pid_t pid_jogo() {
    const fs::path arq = tmp / "jogo.pid";
    for (int i = 0; i < 1000; ++i) {
      std::string s = ler(arq);
      if (!s.empty() && s.back() == '\n') {
        const pid_t p = std::stoi(s);
        iniciados_.push_back(p);
        // A game that exits at once is awaited, so the next start in a test is not refused.
        const char* dorme = std::getenv("FALSO_JOGO_DORME");
        if (!dorme || std::string_view(dorme) == "0") aguardar([] { return !kelvora::jogo_aberto(); }, std::chrono::seconds(10));
        return p;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the fake game never wrote its pid");
  }

  // Runs the command in a runtime of its own and returns its answer.
  kelvora::Resultado<void> jogar(kelvora::App& app) {
    kelvora::Runtime rt;
    std::promise<kelvora::Resultado<void>> p;
    asio::co_spawn(rt.tarefas(), kelvora::jogar(app, rt, emissor_),
                   [&p](std::exception_ptr e, kelvora::Resultado<void> r) {
                     if (e) p.set_exception(e); else p.set_value(std::move(r));
                   });
    return p.get_future().get();
  }
  kelvora::Resultado<void> jogar() {
    kelvora::App app;
    return jogar(app);
  }

 private:
  struct Registro {
    std::mutex m;
    std::vector<std::string> linhas;
  };
  // Shared with the emitter: a game's watcher thread may report after the test ended.
  std::shared_ptr<Registro> registro_ = std::make_shared<Registro>();
  kelvora::Emissor emissor_{[r = registro_](const std::string& nome, std::string payload) {
    std::lock_guard lk(r->m);
    r->linhas.push_back(nome + " " + payload);
  }};
  std::vector<std::pair<std::string, std::optional<std::string>>> salvo_;
  std::vector<pid_t> iniciados_;
};

// 'R', 'S', 'Z'... from /proc; 0 when there is no such process any more.
inline char estado_processo(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto fim = s.rfind(')');
  if (fim == std::string::npos || fim + 2 >= s.size()) return 0;
  return s[fim + 2];
}

}  // namespace teste
