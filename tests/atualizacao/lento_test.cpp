// SLOW (about 30 s): the real time constants of the update server contract, which
// every other test shortens: 15 s to connect, 30 s for the manifest with or
// without headers, and the 2 + 4 + 8 s pauses between download attempts. The four
// run at the same time.
#include <future>

#include "apoio_atualizacao.hpp"
#include "net/client.hpp"
#include "update/download.hpp"

using namespace kelvora;
using namespace std::chrono_literals;
using teste::ServidorCru;

namespace {

using Relogio = std::chrono::steady_clock;

template <class T>
struct Medida {
  T valor;
  Relogio::duration tempo;
};

template <class T, class F>
std::future<Medida<T>> medir(Runtime& rt, F f) {
  return asio::co_spawn(
      rt.tarefas(),
      [f = std::move(f)]() mutable -> awaitable<Medida<T>> {
        const auto inicio = Relogio::now();
        auto aguardavel = f();
        T v = co_await std::move(aguardavel);
        Medida<T> m{std::move(v), Relogio::now() - inicio};
        co_return m;
      },
      asio::use_future);
}

}  // namespace

class Lento : public teste::Isolado {};

TEST_F(Lento, ConstantesReaisDeTempo) {
  // One server for the three requests that need a base URL: objects get 404, the
  // first manifest request gets silence, the second headers and then silence.
  std::atomic<int> manifestos{0};
  ServidorCru servidor([&](int fd, const std::atomic<bool>& parar) {
    const std::string pedido = ServidorCru::ler_pedido(fd);
    if (pedido.find("/jogo/objetos/") != std::string::npos) {
      ServidorCru::enviar(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (manifestos++ == 1)
      ServidorCru::enviar(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"manifesto\":");
    ServidorCru::esperar(parar, 60s);
  });
  teste::definir_ambiente("KELVORA_BASE", servidor.base());

  // A listener that never accepts, its queue full: connection attempts go unanswered.
  ServidorCru cheio(nullptr, 0);
  const std::vector<int> ocupando = cheio.encher_fila();

  Runtime rt;
  auto sem_cabecalhos = medir<Resultado<Envelope>>(rt, [] { return buscar_envelope(); });
  std::this_thread::sleep_for(300ms);  // the silent connection is the first one
  auto sem_corpo = medir<Resultado<Envelope>>(rt, [] { return buscar_envelope(); });
  auto conexao = medir<FimTransferencia>(rt, [url = cheio.base() + "/x"] {
    return [](std::string url) -> awaitable<FimTransferencia> {
      Cliente c = criar_cliente();
      Pedido p{std::move(url), 0ms, 0};
      Receptor r;
      co_return co_await transferir(c, std::move(p), std::move(r));
    }(url);
  });
  Contadores contadores;
  auto download = medir<Resultado<Arquivo>>(rt, [&rt, &contadores] {
    return [](Runtime& rt, Contadores& c) -> awaitable<Resultado<Arquivo>> {
      Cliente cliente = criar_cliente();
      Arquivo a{"x.bin", 10, std::string(64, 'a'), false};
      co_return co_await baixar_arquivo(std::move(a), cliente, c, rt);
    }(rt, contadores);
  });

  auto a = sem_cabecalhos.get();
  ASSERT_FALSE(a.valor);
  EXPECT_TRUE(a.valor.error().starts_with("Não consegui falar com o servidor de atualização (")) << a.valor.error();
  EXPECT_GE(a.tempo, 29'900ms);
  EXPECT_LT(a.tempo, 36s);

  auto b = sem_corpo.get();
  ASSERT_FALSE(b.valor);
  EXPECT_TRUE(b.valor.error().starts_with("Manifesto ilegível: ")) << b.valor.error();
  EXPECT_GE(b.tempo, 29'900ms);
  EXPECT_LT(b.tempo, 36s);

  auto c = conexao.get();
  EXPECT_FALSE(c.valor.respondeu);
  EXPECT_TRUE(c.valor.erro) << "connected?";
  EXPECT_GE(c.tempo, 14'900ms);
  EXPECT_LT(c.tempo, 20s);

  auto d = download.get();
  ASSERT_FALSE(d.valor);
  EXPECT_EQ(d.valor.error(), "x.bin: HTTP 404 Not Found");
  EXPECT_GE(d.tempo, 14s);
  EXPECT_LT(d.tempo, 18s);
  for (int s : ocupando) ::close(s);
}
