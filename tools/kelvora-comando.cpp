// Runs one bridge command without a window: kelvora-comando NAME [ARGS_JSON]
// Prints each event as a JSON line and ends with {"ok": RESULT} or {"erro": "TEXT"}.

#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>

#include "alocacao.hpp"
#include "bridge.hpp"
#include "game/start.hpp"
#include "instancia.hpp"

using namespace kelvora;

namespace {

std::mutex saida_mutex;
// Set when the game's end was printed (see `jogar` below).
bool jogo_fechado = false;
std::condition_variable jogo_cv;

void linha(const std::string& texto) {
  std::lock_guard lk(saida_mutex);
  std::fwrite(texto.data(), 1, texto.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void uso(const char* msg) {
  std::fprintf(stderr,
               "%s\nuso: kelvora-comando NOME [ARGUMENTOS_JSON]\n"
               "  ARGUMENTOS_JSON é um objeto JSON, por exemplo '{\"reparar\":false}'\n",
               msg);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  kelvora::ajustar_alocacao();
  if (argc < 2 || argc > 3) uso("kelvora-comando: número de argumentos errado");
  Json args = Json::object();
  if (argc == 3) {
    auto lido = ler_json_estrito(argv[2]);
    if (!lido || !lido->is_object())
      uso("kelvora-comando: ARGUMENTOS_JSON precisa ser um objeto JSON");
    args = std::move(*lido);
  }

  // Commands that write take the data folder's lock for the whole process, as
  // the window does for its life: never two launchers writing one installation.
  TravaPasta trava;
  if (std::string_view(argv[1]) == "atualizar" || std::string_view(argv[1]) == "jogar") {
    auto tomada = travar_pasta_dados();
    if (!tomada) {
      JsonOrdenado fim;
      fim["erro"] = tomada.error();
      linha(fim.dump());
      std::_Exit(1);
    }
    trava = std::move(*tomada);
  }

  App app;
  // Not destroyed at exit: abandoned work must never delay or crash the end.
  auto* rt = new Runtime();
  Emissor eventos([](const std::string& nome, std::string payload) {
    const bool fim = nome == "jogo" && payload.find("\"fechado\"") != std::string::npos;
    linha("{\"evento\":" + JsonOrdenado(nome).dump() + ",\"payload\":" + payload + "}");
    if (fim) {
      std::lock_guard lk(saida_mutex);
      jogo_fechado = true;
      jogo_cv.notify_all();
    }
  });
  Contexto ctx{app, *rt, eventos};

  std::promise<Resposta> prometida;
  auto futura = prometida.get_future();
  despachar(ctx, argv[1], args, [&prometida](Resposta r) { prometida.set_value(std::move(r)); });
  Resposta r = futura.get();
  // A started game is watched until it ends or its early-exit window has passed, so
  // a script sees an early exit; a game that runs on outlives the driver.
  if (r && std::string_view(argv[1]) == "jogar") {
    // Watching writes nothing: another launcher may open meanwhile (the game's
    // own lock still refuses a second start).
    trava.soltar();
    std::unique_lock lk(saida_mutex);
    jogo_cv.wait_for(lk, JANELA_CEDO + std::chrono::seconds(1), [] { return jogo_fechado; });
  }

  const auto replace = JsonOrdenado::error_handler_t::replace;
  int codigo;
  if (r) {
    JsonOrdenado fim;
    fim["ok"] = std::move(*r);
    linha(fim.dump(-1, ' ', false, replace));
    codigo = 0;
  } else {
    JsonOrdenado fim;
    fim["erro"] = r.error();
    linha(fim.dump(-1, ' ', false, replace));
    codigo = 1;
  }
  std::fflush(stdout);
  std::_Exit(codigo);
}
