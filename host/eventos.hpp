#pragma once
// The event channel: how the host's parts tell whoever shows them (the window,
// or the command driver) what is happening, without knowing which one it is.
#include <functional>
#include <string>
#include <string_view>

#include "json_estrito.hpp"
#include "resultado.hpp"

namespace kelvora {

// Sends events to whoever shows them.
class Emissor {
 public:
  // Receives the event name and its payload already written as JSON.
  using Saida = std::function<void(const std::string& nome, std::string payload)>;

  Emissor() = default;
  explicit Emissor(Saida saida) : saida_(std::move(saida)) {}

  // Fails for a name outside [A-Za-z0-9-/:_] or a payload that cannot be written as JSON.
  Resultado<void> emitir(std::string_view nome, const JsonOrdenado& payload) const;

 private:
  Saida saida_;
};

bool nome_evento_valido(std::string_view nome);

}  // namespace kelvora
