#pragma once
// The HTTP client every request of the launcher goes through.
//
// One configuration for all: User-Agent "KelvoraLauncher/0.1.0", Accept "*/*",
// 15 s to connect, HTTP/1.1 only, at most 10 redirects (http and https only),
// server certificates checked against the root certificates built into the
// program, the proxy variables in both letter cases, no content encoding.
//
// A client is a shared handle: copies share its connections. Each transfer runs
// on one of the client's own transfer threads, which keeps its connection open
// for the next request of the same client (idle connections live 90 s), so the
// task threads never block on the network and a long download never delays a
// status request made through another client.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/status_http.hpp"  // every caller describes the answers it refuses
#include "resultado.hpp"
#include "runtime/runtime.hpp"

namespace kelvora {

// ---- connection rules of every request -------------------------------------

// Connection time-out of every request (TCP connect and TLS handshake).
inline constexpr std::chrono::milliseconds TEMPO_CONEXAO{15'000};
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

// ---- the client --------------------------------------------------------------

struct NucleoCliente;

struct Cliente {
  std::shared_ptr<NucleoCliente> nucleo;
};

// Settings that tests shorten; the defaults are the launcher's.
struct OpcoesCliente {
  std::chrono::milliseconds tempo_conexao = TEMPO_CONEXAO;
};

// Building a client does not fail: anything wrong with the setup shows up as the
// failure of each request made through it.
Cliente criar_cliente(const OpcoesCliente& opcoes = {});

// A whole answer: status code and body exactly as received.
struct RespostaHttp {
  long status = 0;
  std::string corpo;
};

// THE SIMPLE CALL (status, news): GET `url` through `cliente` and read the whole
// body, whatever the status code.
//  - `tempo_total` bounds the whole exchange (connect, headers, body); zero means
//    no bound beyond the 15 s connect time-out.
//  - `limite_corpo`: a body longer than this many bytes fails the request.
// Returns the status code and body, or a one-line description of the failure
// (no connection, time-out, broken body, body too large, malformed URL).
// Resumes the calling task on its own executor.
awaitable<Resultado<RespostaHttp>> obter(const Cliente& cliente, std::string url,
                                         std::chrono::milliseconds tempo_total,
                                         std::size_t limite_corpo);

// One streamed GET.
struct Pedido {
  std::string url;
  // Zero: no total time-out (only the connect time-out).
  std::chrono::milliseconds tempo_total{0};
  // Above zero: ask for the bytes from this offset on ("Range: bytes={}-").
  std::uint64_t desde = 0;
  // Less than LENTO_BYTES_POR_SEGUNDO for this long (waiting for the answer
  // included) fails the transfer; zero: no such bound.
  std::chrono::seconds parada = TEMPO_PARADA;
  // Above zero: the range ends before this offset ("Range: bytes={desde}-{ate - 1}").
  std::uint64_t ate = 0;
};

// Called on the transfer's thread, one call at a time, never after the transfer ended.
struct Receptor {
  // The final answer's headers arrived (redirects already followed). Returning
  // false ends the transfer without reading the body.
  std::function<bool(long status)> cabecalhos;
  // One piece of the body, in order. A failure ends the transfer and becomes its error.
  std::function<Resultado<void>(std::string_view pedaco)> corpo;
};

struct FimTransferencia {
  // The final answer's status line and headers arrived.
  bool respondeu = false;
  long status = 0;
  // `cabecalhos` asked to stop before the body.
  bool recusado = false;
  // What went wrong (none when the whole body arrived, or when `recusado`): the
  // client's one-line description, or the receptor's own failure text.
  std::optional<std::string> erro;
};

awaitable<FimTransferencia> transferir(const Cliente& cliente, Pedido pedido, Receptor receptor);

}  // namespace kelvora
