#pragma once
// The command table and argument extraction.
#include <functional>
#include <string>

#include "eventos.hpp"
#include "json_estrito.hpp"
#include "runtime/runtime.hpp"
#include "update/compartilhado.hpp"

namespace kelvora {

struct Contexto {
  App& app;
  Runtime& rt;
  const Emissor& eventos;
};

using Resposta = Resultado<JsonOrdenado>;
using Responder = std::function<void(Resposta)>;

// Called on the UI thread. UI-thread commands answer before this returns; task
// commands answer later, from a runtime thread, whenever they finish.
void despachar(Contexto& ctx, const std::string& nome, const Json& args, Responder responder);

}  // namespace kelvora
