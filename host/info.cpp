/*
 * Collects local launcher facts into an Info record, then writes it as JSON with its members in a
 * fixed order. Optional values, such as the installed version and the Wine path, are written as
 * null when absent rather than left out.
 */
#include "info.hpp"

#include "game/start.hpp"
#include "settings.hpp"
#include "update/state.hpp"

namespace kelvora {

Info info() {
  Info i;
  i.pasta = utf8_com_substituicao(pasta_jogo().native());
  i.versao_local = carregar_estado().versao;
  i.plataforma = PLATAFORMA;
  i.wine = achar_wine();
  i.versao_launcher = VERSAO_LAUNCHER;
  i.auto_teste = teste_auto();
  i.jogo_aberto = jogo_aberto();
  return i;
}

namespace {
JsonOrdenado opcional(const std::optional<std::string>& v) {
  return v ? JsonOrdenado(*v) : JsonOrdenado(nullptr);
}
}  // namespace

JsonOrdenado para_json(const Info& i) {
  JsonOrdenado j;
  j["pasta"] = i.pasta;
  j["versao_local"] = opcional(i.versao_local);
  j["plataforma"] = i.plataforma;
  // The Wine path comes from PATH, already checked to be UTF-8.
  j["wine"] = opcional(i.wine);
  j["versao_launcher"] = i.versao_launcher;
  j["auto_teste"] = i.auto_teste;
  j["jogo_aberto"] = i.jogo_aberto;
  return j;
}

}  // namespace kelvora
