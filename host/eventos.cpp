#include "eventos.hpp"

#include <exception>

namespace kelvora {

bool nome_evento_valido(std::string_view nome) {
  if (nome.empty()) return false;
  for (unsigned char c : nome) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Resultado<void> Emissor::emitir(std::string_view nome, const JsonOrdenado& payload) const {
  if (!nome_evento_valido(nome)) return falha("invalid event name `" + std::string(nome) + "`");
  std::string texto;
  try {
    texto = payload.dump();
  } catch (const std::exception& e) {
    return falha(e.what());
  }
  if (!saida_) return {};
  saida_(std::string(nome), std::move(texto));
  return {};
}

}  // namespace kelvora
