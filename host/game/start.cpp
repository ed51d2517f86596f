#include "game/start.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <system_error>

#include "arquivos.hpp"
#include "processo.hpp"
#include "tentar.hpp"

namespace kelvora {

namespace fs = std::filesystem;

namespace {


// One start at a time inside this process; across processes the lock file decides.
std::atomic<bool> iniciando{false};

struct Registro {
  int fd = -1;
  fs::path caminho;
};

// A new log for this run in "logs/", keeping only the last few.
Resultado<Registro> abrir_registro() {
  const fs::path pasta = pasta_dados() / "logs";
  KELVORA_TENTAR(criar_pastas(pasta));
  const auto agora = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(agora);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof base, "jogo-%Y%m%d-%H%M%S", &tm);
  Registro reg;
  for (int n = 0; n < 100 && reg.fd < 0; ++n) {
    reg.caminho = pasta / (std::string(base) + (n ? "-" + std::to_string(n) : "") + ".log");
    reg.fd = ::open(reg.caminho.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (reg.fd < 0 && errno != EEXIST) return falha(erro_so(errno));
  }
  if (reg.fd < 0) return falha(erro_so(EEXIST));
  std::vector<fs::path> todos;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(pasta, ec))
    if (e.path().filename().string().starts_with("jogo-") && e.path().extension() == ".log") todos.push_back(e.path());
  // Names sort by time; the modification time breaks the rare tie of a same-second run.
  std::sort(todos.begin(), todos.end(), [](const fs::path& a, const fs::path& b) {
    std::error_code e1, e2;
    const auto ta = fs::last_write_time(a, e1), tb = fs::last_write_time(b, e2);
    return ta != tb ? ta < tb : a < b;
  });
  for (size_t i = 0; i + REGISTROS_GUARDADOS < todos.size(); ++i)
    if (todos[i] != reg.caminho) fs::remove(todos[i], ec);
  return reg;
}

JsonOrdenado evento_fim(int st, double segundos, const std::string& registro) {
  JsonOrdenado j;
  j["estado"] = "fechado";
  j["codigo"] = WIFEXITED(st) ? JsonOrdenado(WEXITSTATUS(st)) : JsonOrdenado(nullptr);
  j["sinal"] = WIFSIGNALED(st) ? JsonOrdenado(WTERMSIG(st)) : JsonOrdenado(nullptr);
  j["segundos"] = static_cast<double>(static_cast<long long>(segundos * 10 + 0.5)) / 10;
  const bool cedo = segundos < std::chrono::duration<double>(JANELA_CEDO).count();
  j["cedo"] = cedo;
  j["mensagem"] = cedo ? JsonOrdenado("O jogo fechou logo depois de abrir. O que o Wine e o jogo escreveram está em " +
                                      registro + ".")
                       : JsonOrdenado(nullptr);
  j["registro"] = registro;
  return j;
}

}  // namespace

fs::path arquivo_trava_jogo() { return pasta_dados() / "jogo.trava"; }

bool jogo_aberto() {
  const int fd = ::open(arquivo_trava_jogo().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool aberto = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return aberto;
}

Resultado<void> iniciar_jogo(fs::path pasta, std::string executavel, const Emissor& eventos,
                             const LimitesWine& limites) {
  auto wine = achar_wine();
  if (!wine) return falha("WINE_FALTANDO");
  const AmbienteWine amb = montar_ambiente_wine(std::move(*wine));
  // A Wine without its 32-bit part "runs" a 32-bit game by dying at once: say so before.
  const Suporte32 bits32 = suporte_32bits(amb.wine);
  if (bits32 == Suporte32::nao && maquina_pe(pasta / executavel) == PE_I386) return falha(WINE_SEM_32BITS);

  bool esperado = false;
  if (!iniciando.compare_exchange_strong(esperado, true)) return falha(MSG_JOGO_ABERTO);
  struct Fim {
    ~Fim() { iniciando = false; }
  } fim;
  if (jogo_aberto()) return falha(MSG_JOGO_ABERTO);

  if (auto r = criar_pastas(pasta_dados()); !r) return r;
  const int trava = ::open(arquivo_trava_jogo().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (trava < 0) return falha("Não consegui abrir o jogo pelo Wine: " + erro_so(errno));
  auto reg = abrir_registro();
  if (!reg) {
    ::close(trava);
    return falha("Não consegui criar o registro do jogo: " + reg.error());
  }
  const std::string nome_registro = utf8_com_substituicao(reg->caminho.native());
  auto fechar = [&] {
    ::close(trava);
    ::close(reg->fd);
  };

  auto versao = versao_wine(amb, limites.versao);
  if (!versao) {
    fechar();
    return falha(versao.error());
  }
  const Feitio feitio{*versao, bits32};
  if (estado_prefixo(amb, feitio) != EstadoPrefixo::atual) {
    Preparacao prep{&eventos, reg->fd, nome_registro, limites};
    if (auto r = preparar_prefixo(amb, feitio, prep); !r) {
      fechar();
      return r;
    }
  }

  Processo jogo;
  jogo.argv = {amb.wine, std::move(executavel)};
  // An empty game folder is the launcher's own working folder, where the
  // installed test found "Kelvora.exe"; changing into "" would fail.
  if (!pasta.empty()) jogo.pasta = std::move(pasta);
  jogo.ambiente = variaveis_wine(amb);
  jogo.saida = reg->fd;
  jogo.trava = trava;
  const std::string linha = "== jogo: " + amb.wine + " " + jogo.argv[1] + "\n";
  [[maybe_unused]] auto n = ::write(reg->fd, linha.data(), linha.size());
  const auto inicio = std::chrono::steady_clock::now();
  auto pid = iniciar_processo(jogo);
  fechar();
  if (!pid) {
    if (pid.error() == TRAVA_OCUPADA) return falha(MSG_JOGO_ABERTO);
    return falha("Não consegui abrir o jogo pelo Wine: " + pid.error());
  }
  (void)eventos.emitir("jogo", JsonOrdenado{{"estado", "aberto"}});
  // Never waited for by the command nor ended by the launcher: only reaped, and its end told.
  acompanhar(*pid, [eventos, inicio, nome_registro](int st) {
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - inicio;
    (void)eventos.emitir("jogo", evento_fim(st, d.count(), nome_registro));
  });
  return {};
}

awaitable<Resultado<void>> jogar(App& app, Runtime& rt, const Emissor& eventos) {
  {
    auto g = co_await app.atualizando.trava.travar();
    const bool atualizando = app.atualizando.valor;
    g.liberar();
    if (atualizando) co_return falha("Espere a atualização terminar.");
  }
  fs::path pasta = pasta_jogo();
  if (!existe(pasta / EXECUTAVEL_JOGO)) co_return falha("O jogo ainda não está instalado.");

  // Handed over by reference, not by value: see "g++ 12" in ARCHITECTURE.md.
  auto tarefa = [pasta = std::move(pasta), &eventos] { return iniciar_jogo(pasta, EXECUTAVEL_JOGO, eventos); };
  // Anything thrown on the way reaches the dispatcher's one catch-all, which
  // answers the page with a text.
  co_return co_await em_bloqueio(rt, std::ref(tarefa));
}

}  // namespace kelvora
