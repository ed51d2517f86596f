#pragma once
// What the launcher asks of the update server: its paths and its time limits.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvora {

// Paths under the base URL (which never ends with "/").
inline constexpr std::string_view CAMINHO_MANIFESTO = "/jogo/manifesto.json";
inline constexpr std::string_view CAMINHO_OBJETOS = "/jogo/objetos/";
inline constexpr std::string_view CAMINHO_STATUS = "/api/status";
inline constexpr std::string_view CAMINHO_NOTICIAS = "/api/noticias";

// Connection time-out of every request (TCP connect and TLS handshake).
inline constexpr std::chrono::milliseconds TEMPO_CONEXAO{15'000};
// Whole manifest request, from the start of the connection to the end of the body.
inline constexpr std::chrono::milliseconds TEMPO_MANIFESTO{30'000};
// Whole status and news requests.
inline constexpr std::chrono::milliseconds TEMPO_STATUS{4'000};
inline constexpr std::chrono::milliseconds TEMPO_NOTICIAS{6'000};
// A transfer that receives less than LENTO_BYTES_POR_SEGUNDO, on average, for
// TEMPO_PARADA has stalled (a silent server, a dead path): it fails, and an object
// download resumes in its next attempt. Four downloads share the line, so a line
// slower than about 4 KB/s would trip it; the bound is long enough to ride out
// TCP's retransmission back-off on a lossy link.
inline constexpr long LENTO_BYTES_POR_SEGUNDO = 1024;
inline constexpr std::chrono::seconds TEMPO_PARADA{30};
// At most this many redirects in a row.
inline constexpr long MAX_REDIRECIONAMENTOS = 10;
// Idle connections of a client are kept this long for reuse.
inline constexpr long SEGUNDOS_CONEXAO_OCIOSA = 90;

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
