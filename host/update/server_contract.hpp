#pragma once
// What the launcher asks of the update server: its paths and its time limits.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvora {

// Paths under the base URL (which never ends with "/"). The connection rules
// every request follows are the HTTP client's (net/client.hpp); status and news
// have theirs in server/.
inline constexpr std::string_view CAMINHO_MANIFESTO = "/jogo/manifesto.json";
inline constexpr std::string_view CAMINHO_OBJETOS = "/jogo/objetos/";

// Whole manifest request, from the start of the connection to the end of the body.
inline constexpr std::chrono::milliseconds TEMPO_MANIFESTO{30'000};

// A real manifest is far smaller; this only keeps a hostile server from filling memory.
inline constexpr std::size_t LIMITE_MANIFESTO = 64u << 20;

// Object downloads: attempts per file and the pause before attempt k (k = 1..3) is
// PAUSA_BASE * 2^(k-1): 2 s, 4 s, 8 s.
inline constexpr int TENTATIVAS_DOWNLOAD = 4;
inline constexpr std::chrono::milliseconds PAUSA_BASE{2'000};
// Downloads running at the same time in one update run.
inline constexpr int DOWNLOADS_SIMULTANEOS = 4;

// "{base}/jogo/objetos/{first two digits}/{sha256}".
inline std::string url_objeto(std::string_view base, std::string_view sha256) {
  std::string url(base);
  url += CAMINHO_OBJETOS;
  url += sha256.substr(0, 2);
  url += '/';
  url += sha256;
  return url;
}

}  // namespace kelvora
