#pragma once
// Whether the game server is online, and how many players it has.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_estrito.hpp"
#include "runtime/runtime.hpp"
#include "settings.hpp"

namespace kelvora {

struct StatusServidor {
  bool online = false;
  std::optional<std::uint64_t> jogadores;
  bool operator==(const StatusServidor&) const = default;
};

JsonOrdenado para_json(const StatusServidor& s);

// Command `status`; never fails.
awaitable<StatusServidor> status(Runtime& rt);

// The web interface's status, under the base URL, and its whole request's time limit.
inline constexpr std::string_view CAMINHO_STATUS = "/api/status";
inline constexpr std::chrono::milliseconds TEMPO_STATUS{4'000};
// The game server's port, probed when the web interface gives no usable status.
inline constexpr unsigned short PORTA_JOGO = 6900;
inline constexpr std::chrono::milliseconds TEMPO_SONDA{4'000};
// A status answer is a few bytes; anything past this counts as a failed request.
inline constexpr std::size_t LIMITE_CORPO_STATUS = 1u << 20;

// What `status` does, with every value it depends on given (tests shorten the
// times and point the probe at a port of their own).
struct OpcoesStatus {
  std::string url;  // the full "{base}/api/status"
  std::chrono::milliseconds tempo_web = TEMPO_STATUS;
  std::size_t limite_corpo = LIMITE_CORPO_STATUS;
  std::string endereco = SERVIDOR_JOGO;  // white space around it is ignored
  unsigned short porta = PORTA_JOGO;
  std::chrono::milliseconds tempo_sonda = TEMPO_SONDA;
};
awaitable<StatusServidor> consultar_status(const OpcoesStatus& opcoes);

// The web interface's word: present only when the body is one JSON object whose
// `online` is a boolean; `jogadores` only when it is an integer from 0 to 2^64 - 1.
std::optional<StatusServidor> ler_status_web(std::string_view corpo);

// True when a TCP connection to `endereco`:`porta` is established within `limite`;
// it is closed at once. A host name has each of its addresses tried in turn.
awaitable<bool> sondar(const std::string& endereco, unsigned short porta,
                       std::chrono::milliseconds limite);

}  // namespace kelvora
