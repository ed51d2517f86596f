#pragma once
// Where the launcher keeps its data, which server it talks to, which Wine it
// runs: all worked out afresh from the environment on every use.
#include <filesystem>
#include <optional>
#include <string>

namespace kelvora {

inline constexpr const char* NOME_PRODUTO = "Kelvora";
inline constexpr const char* VERSAO_LAUNCHER = "0.1.0";
inline constexpr const char* USER_AGENT = "KelvoraLauncher/0.1.0";
inline constexpr const char* PLATAFORMA = "linux";
inline constexpr const char* DESCRICAO = "Launcher do Kelvora: instala, atualiza e abre o jogo";
inline constexpr const char* ID_APLICACAO = "br.com.kelvora.launcher";
// Build settings (see CMakeLists.txt).
inline constexpr const char* SITE = KELVORA_SITE;
inline constexpr const char* SERVIDOR_JOGO = KELVORA_SERVIDOR_JOGO;

std::filesystem::path pasta_dados();
std::filesystem::path pasta_jogo();
std::string url_base();
std::optional<std::string> achar_wine();
bool teste_auto();

// The home folder: HOME when not empty, else the user database's entry.
std::optional<std::filesystem::path> pasta_usuario();

}  // namespace kelvora
