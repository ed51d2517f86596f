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

#include "resultado.hpp"
#include "runtime/runtime.hpp"
#include "update/manifest.hpp"
#include "update/server_contract.hpp"

namespace kelvora {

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

// "404 Not Found": the code and its standard reason phrase, or "<unknown status code>".
std::string descrever_status(long codigo);

// The envelope at "{base}/jogo/manifesto.json", with its three messages: no answer,
// a status outside 200-299, a body that is not an envelope. `tempo_total` is the
// contract's 30 s except in tests.
awaitable<Resultado<Envelope>> buscar_envelope(
    std::chrono::milliseconds tempo_total = TEMPO_MANIFESTO,
    const OpcoesCliente& opcoes = {});

// The envelope in a body (a JSON object with the strings `manifesto` and
// `assinatura`); the failure is the reader's description.
Resultado<Envelope> ler_envelope(std::string_view corpo);

}  // namespace kelvora
