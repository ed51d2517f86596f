#include "bridge.hpp"

#include <exception>
#include <type_traits>

#include "desktop.hpp"
#include "game/start.hpp"
#include "info.hpp"
#include "server/news.hpp"
#include "server/status.hpp"
#include "settings.hpp"
#include "update/check.hpp"
#include "update/run.hpp"
#include "tentar.hpp"

namespace kelvora {

namespace {

// One argument of a command, or the bridge's text for a missing member or a
// value of the wrong type (the JSON reader's own description of the mismatch).
template <class T>
Resultado<T> argumento(const Json& args, const char* comando, const char* nome) {
  const auto prefixo = std::string("invalid args `") + nome + "` for command `" + comando + "`: ";
  const auto it = args.is_object() ? args.find(nome) : args.end();
  if (!args.is_object() || it == args.end())
    return falha(prefixo + "command " + comando + " missing required key " + nome);
  constexpr bool booleano = std::is_same_v<T, bool>;
  static_assert(booleano || std::is_same_v<T, std::string>);
  if (booleano ? !it->is_boolean() : !it->is_string())
    return falha(prefixo + "[json.exception.type_error.302] type must be " + (booleano ? "boolean" : "string") +
                 ", but is " + it->type_name());
  return it->template get<T>();
}

Resposta nulo(const Resultado<void>& r) {
  if (!r) return falha(r.error());
  return JsonOrdenado(nullptr);
}

// Runs one command as its own task; whatever happens, the call gets exactly one answer.
void como_tarefa(Runtime& rt, Responder responder, std::function<awaitable<Resposta>()> corpo) {
  asio::co_spawn(
      rt.tarefas(),
      [corpo = std::move(corpo)]() -> awaitable<Resposta> { co_return co_await corpo(); },
      [responder = std::move(responder)](std::exception_ptr ep, Resposta r) {
        if (ep) {
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            r = falha(std::string("erro interno: ") + e.what());
          } catch (...) {
            r = falha("erro interno");
          }
        }
        responder(std::move(r));
      });
}

}  // namespace

void despachar(Contexto& ctx, const std::string& nome, const Json& args, Responder responder) {
  App& app = ctx.app;
  Runtime& rt = ctx.rt;
  const Emissor& eventos = ctx.eventos;
  try {
    if (nome == "info") {
      responder(para_json(info()));
    } else if (nome == "abrir_link") {
      auto url = argumento<std::string>(args, "abrir_link", "url");
      responder(url ? nulo(abrir_link(*url)) : Resposta(falha(url.error())));
    } else if (nome == "abrir_site") {
      responder(nulo(abrir_site()));
    } else if (nome == "abrir_pasta") {
      responder(nulo(abrir_pasta()));
    } else if (nome == "verificar") {
      como_tarefa(rt, std::move(responder), [&app, &rt]() -> awaitable<Resposta> {
        KELVORA_CO_TENTAR_EM(v, co_await verificar(app, rt));
        co_return para_json(*v);
      });
    } else if (nome == "atualizar") {
      const auto argumento_reparar = argumento<bool>(args, "atualizar", "reparar");
      if (!argumento_reparar) return responder(falha(argumento_reparar.error()));
      const bool reparar = *argumento_reparar;
      como_tarefa(rt, std::move(responder),
                  [&app, &rt, &eventos, reparar]() -> awaitable<Resposta> {
                    KELVORA_CO_TENTAR_EM(v, co_await atualizar(app, rt, eventos, reparar));
                    co_return JsonOrdenado(*v);
                  });
    } else if (nome == "jogar") {
      como_tarefa(rt, std::move(responder), [&app, &rt, &eventos]() -> awaitable<Resposta> {
        co_return nulo(co_await jogar(app, rt, eventos));
      });
    } else if (nome == "status") {
      como_tarefa(rt, std::move(responder), [&rt]() -> awaitable<Resposta> {
        co_return para_json(co_await status(rt));
      });
    } else if (nome == "noticias") {
      como_tarefa(rt, std::move(responder),
                  [&rt]() -> awaitable<Resposta> { co_return co_await noticias(rt); });
    } else {
      responder(falha("Command " + nome + " not found"));
    }
  } catch (const std::exception& e) {
    // Nothing above throws on purpose: this is for the unexpected (no memory).
    responder(falha(std::string("erro interno: ") + e.what()));
  }
}

}  // namespace kelvora
