#include "server/status.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "net/client.hpp"
#include "texto.hpp"

namespace kelvora {

using asio::ip::tcp;

JsonOrdenado para_json(const StatusServidor& s) {
  JsonOrdenado j;
  j["online"] = s.online;
  j["jogadores"] = s.jogadores ? JsonOrdenado(*s.jogadores) : JsonOrdenado(nullptr);
  return j;
}

std::optional<StatusServidor> ler_status_web(std::string_view corpo) {
  using Tipo = LeitorJson::Tipo;
  // A member given twice counts by its last value, as it always has.
  LeitorJson l(corpo, {.membros_unicos = false});
  auto t = l.espiar();
  if (!t || *t != Tipo::objeto || !l.abrir_objeto()) return std::nullopt;
  bool online = false, tem_online = false;
  std::optional<std::uint64_t> jogadores;
  std::string nome;
  for (;;) {
    auto mais = l.membro(nome);
    if (!mais) return std::nullopt;
    if (!*mais) break;
    if (nome == "online") {
      t = l.espiar();
      if (!t) return std::nullopt;
      tem_online = false;
      if (*t == Tipo::booleano) {
        auto b = l.ler_booleano();
        if (!b) return std::nullopt;
        online = *b;
        tem_online = true;
        continue;
      }
    } else if (nome == "jogadores") {
      t = l.espiar();
      if (!t) return std::nullopt;
      jogadores.reset();
      if (*t == Tipo::numero) {
        auto n = l.ler_numero();
        if (!n) return std::nullopt;
        jogadores = *n == "-0" ? std::optional<std::uint64_t>(0) : LeitorJson::natural(*n);
        continue;
      }
    }
    if (!l.pular()) return std::nullopt;
  }
  if (!l.terminar() || !tem_online) return std::nullopt;
  return StatusServidor{online, jogadores};
}

namespace {

awaitable<bool> conectar(tcp::socket& sock, std::string endereco, unsigned short porta) {
  // Nothing left after trimming is no address (the resolver would take it for loopback).
  if (endereco.empty()) co_return false;
  asio::error_code ec;
  const auto ip = asio::ip::make_address(endereco, ec);
  if (!ec) {
    co_await sock.async_connect(tcp::endpoint(ip, porta), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  // Not an address: a name, each of whose addresses is tried in turn.
  tcp::resolver resolvedor(sock.get_executor());
  const auto enderecos = co_await resolvedor.async_resolve(
      endereco, std::to_string(porta), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || enderecos.empty()) co_return false;
  co_await asio::async_connect(sock, enderecos, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

awaitable<bool> sondar(const std::string& endereco, unsigned short porta,
                       std::chrono::milliseconds limite) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  asio::steady_timer relogio(ex, limite);
  std::string alvo(aparar(endereco));
  // Whichever ends first cancels the other; a cancelled connect counts as offline.
  auto tentativa = conectar(sock, std::move(alvo), porta);
  auto prazo = relogio.async_wait(asio::use_awaitable);
  const auto r = co_await (std::move(tentativa) || std::move(prazo));
  const bool conectou = r.index() == 0 && std::get<0>(r);
  asio::error_code ignorado;
  sock.close(ignorado);
  co_return conectou;
}

awaitable<StatusServidor> consultar_status(const OpcoesStatus& o) {
  const Cliente cliente = criar_cliente();
  // The status code is not looked at: any body that arrives is read.
  auto resposta = co_await obter(cliente, o.url, o.tempo_web, o.limite_corpo);
  if (resposta) {
    if (auto s = ler_status_web(resposta->corpo)) co_return *s;
  }
  StatusServidor s;
  s.online = co_await sondar(o.endereco, o.porta, o.tempo_sonda);
  co_return s;
}

awaitable<StatusServidor> status(Runtime&) {
  OpcoesStatus o;
  o.url = url_base() + std::string(CAMINHO_STATUS);
  co_return co_await consultar_status(o);
}

}  // namespace kelvora
