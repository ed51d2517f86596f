#pragma once
#include <optional>
#include <string>

#include "json_estrito.hpp"

namespace kelvora {

struct Info {
  std::string pasta;
  std::optional<std::string> versao_local;
  std::string plataforma;
  std::optional<std::string> wine;
  std::string versao_launcher;
  bool auto_teste = false;
  bool jogo_aberto = false;
};

// Local settings and the installed version; no network, writes nothing, never fails.
Info info();
JsonOrdenado para_json(const Info& i);

}  // namespace kelvora
