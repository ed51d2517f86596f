// The HTTP client: its settings on the wire, and every failure of the envelope
// fetch (update/manifest) through it against real servers on loopback.
#include <atomic>
#include <fcntl.h>

#include "apoio_atualizacao.hpp"
#include "net/client.hpp"
#include "update/manifest.hpp"

using namespace kelvora;
using namespace std::chrono_literals;
using teste::Servidor;
using teste::ServidorCru;

namespace {

constexpr const char* NAO_FALOU = "Não consegui falar com o servidor de atualização (";
constexpr const char* ILEGIVEL = "Manifesto ilegível: ";

const std::string ENVELOPE_OK = R"({"manifesto":"{}","assinatura":"AA=="})";

class ClienteHttp : public teste::Isolado {
 protected:
  Resultado<Envelope> envelope(std::chrono::milliseconds tempo = 5s, OpcoesCliente o = {}) {
    return teste::esperar_tarefa(rt, [tempo, o]() -> awaitable<Resultado<Envelope>> {
      co_return co_await buscar_envelope(tempo, o);
    });
  }
  Resultado<RespostaHttp> obter_url(const std::string& url, std::chrono::milliseconds tempo,
                                    std::size_t limite = 1 << 20) {
    return teste::esperar_tarefa(rt, [url, tempo, limite]() -> awaitable<Resultado<RespostaHttp>> {
      Cliente c = criar_cliente();
      co_return co_await obter(c, url, tempo, limite);
    });
  }
  void base(const std::string& b) { teste::definir_ambiente("KELVORA_BASE", b); }
  Runtime rt;
};

// Restores the proxy variables after a test.
struct Proxies {
  static constexpr const char* NOMES[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                          "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::optional<std::string>> salvo;
  Proxies() {
    for (auto n : NOMES) {
      const char* v = std::getenv(n);
      salvo.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      teste::definir_ambiente(n, std::nullopt);
    }
  }
  ~Proxies() {
    for (std::size_t i = 0; i < std::size(NOMES); ++i) teste::definir_ambiente(NOMES[i], salvo[i]);
  }
};

}  // namespace

TEST_F(ClienteHttp, PedidoTemOsCabecalhosEOCorpoVemComoChegou) {
  Servidor s;
  httplib::Headers recebidos;
  std::string versao;
  s.srv.Get("/x", [&](const httplib::Request& q, httplib::Response& r) {
    recebidos = q.headers;
    versao = q.version;
    // Claims an encoding it does not use: the client must not decode anything.
    r.set_header("Content-Encoding", "gzip");
    r.set_content("bytes \x01\x02 crus", "application/octet-stream");
  });
  auto r = obter_url(s.base() + "/x", 4s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->corpo, "bytes \x01\x02 crus");
  EXPECT_EQ(versao, "HTTP/1.1");
  auto valor = [&](const char* n) {
    auto it = recebidos.find(n);
    return it == recebidos.end() ? std::string("<ausente>") : it->second;
  };
  EXPECT_EQ(valor("User-Agent"), "KelvoraLauncher/0.1.0");
  EXPECT_EQ(valor("Accept"), "*/*");
  EXPECT_EQ(valor("Accept-Encoding"), "<ausente>");
  EXPECT_EQ(valor("Range"), "<ausente>");
}

TEST_F(ClienteHttp, ObterLeQualquerStatusLimitaOCorpoEOTempo) {
  Servidor s;
  s.srv.Get("/erro", [](const httplib::Request&, httplib::Response& r) {
    r.status = 500;
    r.set_content(R"({"online":true})", "application/json");
  });
  s.srv.Get("/grande", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(std::string(5000, 'x'), "text/plain");
  });
  auto r = obter_url(s.base() + "/erro", 4s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->corpo, R"({"online":true})");

  r = obter_url(s.base() + "/grande", 4s, 4999);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a resposta passou de 4999 bytes");
  EXPECT_TRUE(obter_url(s.base() + "/grande", 4s, 5000));

  ServidorCru mudo([](int, const std::atomic<bool>& parar) { ServidorCru::esperar(parar); });
  const auto inicio = std::chrono::steady_clock::now();
  r = obter_url(mudo.base() + "/api/status", 300ms);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 3s);

  r = obter_url("isto não é uma url", 1s);
  EXPECT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

TEST_F(ClienteHttp, UmClienteReusaSuaConexaoEAtendeQuatroAoMesmoTempo) {
  Servidor s;
  std::mutex m;
  std::vector<int> portas;
  std::atomic<int> simultaneos{0}, pico{0};
  s.srv.Get("/p", [&](const httplib::Request& q, httplib::Response& r) {
    {
      std::lock_guard lk(m);
      portas.push_back(q.remote_port);
    }
    const int agora = ++simultaneos;
    int p = pico.load();
    while (agora > p && !pico.compare_exchange_weak(p, agora)) {
    }
    std::this_thread::sleep_for(100ms);
    --simultaneos;
    r.set_content("ok", "text/plain");
  });
  const std::string url = s.base() + "/p";
  teste::esperar_tarefa(rt, [url]() -> awaitable<void> {
    Cliente c = criar_cliente();
    (void)co_await obter(c, url, 4s, 100);
    (void)co_await obter(c, url, 4s, 100);
  });
  ASSERT_EQ(portas.size(), 2u);
  EXPECT_EQ(portas[0], portas[1]) << "the second request opened a new connection";

  auto feitos = teste::esperar_tarefa(rt, [url]() -> awaitable<int> {
    Cliente c = criar_cliente();
    // The four resume on whichever runtime thread their transfer ends on.
    std::atomic<int> ok = 0;
    auto um = [&]() -> awaitable<void> {
      auto r = co_await obter(c, url, 4s, 100);
      if (r && r->corpo == "ok") ++ok;
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (um() && um() && um() && um());
    co_return ok.load();
  });
  EXPECT_EQ(feitos, 4);
  EXPECT_EQ(pico.load(), 4);
}

TEST_F(ClienteHttp, DezRedirecionamentosSeguidosSaoSeguidosOnzeNao) {
  Servidor s;
  int primeiro = 10;
  s.srv.Get("/jogo/manifesto.json", [&](const httplib::Request&, httplib::Response& r) {
    r.set_redirect("/r/" + std::to_string(primeiro - 1));
  });
  s.srv.Get(R"(/r/(\d+))", [&](const httplib::Request& q, httplib::Response& r) {
    const int n = std::stoi(q.matches[1]);
    if (n == 0)
      r.set_content(ENVELOPE_OK, "application/json");
    else
      r.set_redirect("/r/" + std::to_string(n - 1));
  });
  base(s.base());
  auto e = envelope();
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->manifesto, "{}");

  primeiro = 11;
  e = envelope();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with(NAO_FALOU)) << e.error();
  EXPECT_TRUE(e.error().ends_with(").")) << e.error();
}

TEST_F(ClienteHttp, StatusForaDe2xxDaAMensagemComAFraseEAUrl) {
  Servidor s;
  int status = 404;
  s.srv.Get("/espelho/jogo/manifesto.json", [&](const httplib::Request&, httplib::Response& r) {
    r.status = status;
    r.set_content(ENVELOPE_OK, "application/json");
  });
  // A base URL with a path keeps it in front of the manifest path.
  base(s.base() + "/espelho");
  const std::string url = s.base() + "/espelho/jogo/manifesto.json";
  struct Caso {
    int status;
    std::string frase;
  };
  for (const Caso& c : {Caso{404, "404 Not Found"}, Caso{500, "500 Internal Server Error"},
                        Caso{403, "403 Forbidden"}, Caso{599, "599 <unknown status code>"},
                        Caso{300, "300 Multiple Choices"}}) {
    status = c.status;
    auto e = envelope();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "O servidor de atualização respondeu " + c.frase + " em " + url + ".");
  }
  // A redirect with nothing to follow (an empty or blank Location) is the
  // server's answer, told as such rather than as no answer.
  for (const std::string location : {"Location:\r\n", "Location:   \r\n"}) {
    ServidorCru vazio([&](int fd, const std::atomic<bool>&) {
      ServidorCru::ler_pedido(fd);
      ServidorCru::enviar(fd, "HTTP/1.1 302 Found\r\n" + location + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    });
    base(vazio.base());
    auto e = envelope();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "O servidor de atualização respondeu 302 Found em " + vazio.base() + "/jogo/manifesto.json.");
  }
  base(s.base() + "/espelho");
  status = 200;
  EXPECT_TRUE(envelope());
  // 204 passes the status step and fails at decoding.
  status = 204;
  auto e = envelope();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with(ILEGIVEL)) << e.error();
}

TEST_F(ClienteHttp, CorpoQueNaoEEnvelopeEIlegivel) {
  Servidor s;
  std::string corpo;
  s.srv.Get("/jogo/manifesto.json", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(corpo, "application/json");
  });
  base(s.base());
  for (const std::string ruim :
       {"", "[]", "\"texto\"", "{\"manifesto\":\"x\"}", "{\"assinatura\":\"x\"}",
        R"({"manifesto":1,"assinatura":"x"})", R"({"manifesto":"x","assinatura":null})",
        R"({"manifesto":"x","assinatura":"y","manifesto":"z"})", R"({"manifesto":"x","assinatura":"y"} x)",
        "<html>erro</html>", "{\"manifesto\":\"\xff\",\"assinatura\":\"y\"}"}) {
    corpo = ruim;
    auto e = envelope();
    ASSERT_FALSE(e) << ruim;
    EXPECT_TRUE(e.error().starts_with(ILEGIVEL)) << ruim << " -> " << e.error();
    EXPECT_GT(e.error().size(), std::string(ILEGIVEL).size()) << ruim;
  }
  auto e = (corpo = R"({"manifesto":"m","assinatura":"a","extra":[1,2]})", envelope());
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->manifesto, "m");
  EXPECT_EQ(e->assinatura, "a");
}

TEST_F(ClienteHttp, CorpoEnormeDaUmTextoCurto) {
  Servidor s;
  std::string corpo;
  s.srv.Get("/jogo/manifesto.json", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(corpo, "application/json");
  });
  base(s.base());
  const std::string dez(10u << 20, 'a');
  for (const std::string& ruim : {R"({"manifesto":")" + dez, R"({"manifesto":")" + dez + "\x01\"}",
                                  R"({"manifesto":")" + dez + "\xff\"}", R"({"manifesto":1)" + std::string(10u << 20, '1') + "x}",
                                  R"({")" + dez + R"(":1,")" + dez + R"(":2,"manifesto":"m","assinatura":"a"})",
                                  R"({"x":)" + dez + "}"}) {
    corpo = ruim;
    auto e = envelope();
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().starts_with(ILEGIVEL)) << e.error().substr(0, 300);
    EXPECT_LT(e.error().size(), 400u) << e.error().substr(0, 300);
  }
}

TEST_F(ClienteHttp, ManifestoAlemDe64MiBEIlegivel) {
  Servidor s;
  const std::size_t tamanho = LIMITE_MANIFESTO + 1;
  s.srv.Get("/jogo/manifesto.json", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content_provider(tamanho, "application/json",
                           [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             static const std::string bloco(1 << 16, ' ');
                             (void)offset;
                             sink.write(bloco.data(), std::min(length, bloco.size()));
                             return true;
                           });
  });
  base(s.base());
  auto e = envelope(20s);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), std::string(ILEGIVEL) + "o manifesto passou de 67108864 bytes");
}

TEST_F(ClienteHttp, SemRespostaOuRespostaIncompleta) {
  // Refused at once.
  auto e = envelope();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with(NAO_FALOU)) << e.error();

  // Accepts and says nothing: no headers within the time-out.
  {
    ServidorCru mudo([](int fd, const std::atomic<bool>& parar) {
      ServidorCru::ler_pedido(fd);
      ServidorCru::esperar(parar);
    });
    base(mudo.base());
    const auto inicio = std::chrono::steady_clock::now();
    e = envelope(400ms);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().starts_with(NAO_FALOU)) << e.error();
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 3s);
  }
  // Headers, then the body stalls past the time-out.
  {
    ServidorCru lento([](int fd, const std::atomic<bool>& parar) {
      ServidorCru::ler_pedido(fd);
      ServidorCru::enviar(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"manif");
      ServidorCru::esperar(parar);
    });
    base(lento.base());
    e = envelope(400ms);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().starts_with(ILEGIVEL)) << e.error();
  }
  // The connection breaks in the middle of the body.
  {
    ServidorCru cortado([](int fd, const std::atomic<bool>&) {
      ServidorCru::ler_pedido(fd);
      ServidorCru::enviar(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"manif");
    });
    base(cortado.base());
    e = envelope();
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().starts_with(ILEGIVEL)) << e.error();
  }
  // Closed before any answer.
  {
    ServidorCru fecha([](int fd, const std::atomic<bool>&) { ServidorCru::ler_pedido(fd); });
    base(fecha.base());
    e = envelope();
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().starts_with(NAO_FALOU)) << e.error();
  }
}

TEST_F(ClienteHttp, ConexaoQueNaoCompletaEsbarraNoTempoDeConexao) {
  // A listener that never accepts, with its queue already full: further
  // connection attempts get no answer at all.
  ServidorCru cheio(nullptr, 0);
  const std::vector<int> ocupando = cheio.encher_fila();
  std::this_thread::sleep_for(100ms);
  base(cheio.base());
  OpcoesCliente o;
  o.tempo_conexao = 500ms;
  const auto inicio = std::chrono::steady_clock::now();
  auto e = envelope(20s, o);
  const auto passou = std::chrono::steady_clock::now() - inicio;
  for (int c : ocupando) ::close(c);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with(NAO_FALOU)) << e.error();
  EXPECT_GE(passou, 450ms);
  EXPECT_LT(passou, 5s);
}

TEST_F(ClienteHttp, CertificadoForaDasRaizesEmbutidasERecusado) {
  teste::PastaTemp pki;
  auto s = teste::rodar("/usr/bin/openssl",
                        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", (pki / "k.pem").string(), "-out", (pki / "c.pem").string(), "-days", "1",
                         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(s.status, 0) << s.err;
  httplib::SSLServer tls((pki / "c.pem").c_str(), (pki / "k.pem").c_str());
  tls.Get("/jogo/manifesto.json", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(ENVELOPE_OK, "application/json");
  });
  const int porta = tls.bind_to_any_port("127.0.0.1");
  std::thread t([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(1ms);
  base("https://127.0.0.1:" + std::to_string(porta));
  auto e = envelope();
  tls.stop();
  t.join();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with(NAO_FALOU)) << e.error();
  EXPECT_NE(e.error().find("certificate"), std::string::npos) << e.error();
}

TEST_F(ClienteHttp, VariaveisDeProxyNasDuasCaixas) {
  Proxies guarda;
  Servidor proxy;
  std::vector<std::string> alvos;
  proxy.srv.Get(".*", [&](const httplib::Request& q, httplib::Response& r) {
    alvos.push_back(q.target);
    r.set_content(ENVELOPE_OK, "application/json");
  });
  // The upper-case HTTP_PROXY, which the library would ignore on its own.
  base("http://kelvora.invalid");
  teste::definir_ambiente("HTTP_PROXY", proxy.base());
  auto e = envelope();
  ASSERT_TRUE(e) << e.error();
  ASSERT_EQ(alvos.size(), 1u);
  EXPECT_EQ(alvos[0], "http://kelvora.invalid/jogo/manifesto.json");

  // The lower-case one wins when both are set.
  teste::definir_ambiente("HTTP_PROXY", "http://127.0.0.1:9");
  teste::definir_ambiente("http_proxy", proxy.base());
  EXPECT_TRUE(envelope());
  EXPECT_EQ(alvos.size(), 2u);

  // NO_PROXY, in either case, sends matching hosts around the proxy.
  Servidor direto;
  direto.srv.Get("/jogo/manifesto.json", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(ENVELOPE_OK, "application/json");
  });
  base(direto.base());
  teste::definir_ambiente("http_proxy", std::nullopt);
  teste::definir_ambiente("HTTP_PROXY", "http://127.0.0.1:9");
  teste::definir_ambiente("NO_PROXY", "127.0.0.1");
  e = envelope();
  EXPECT_TRUE(e) << e.error();
  teste::definir_ambiente("NO_PROXY", std::nullopt);
  teste::definir_ambiente("no_proxy", "127.0.0.1");
  e = envelope();
  EXPECT_TRUE(e) << e.error();
  EXPECT_EQ(alvos.size(), 2u);

  // ALL_PROXY covers what has no proxy of its own.
  teste::definir_ambiente("no_proxy", std::nullopt);
  teste::definir_ambiente("HTTP_PROXY", std::nullopt);
  teste::definir_ambiente("ALL_PROXY", proxy.base());
  base("http://kelvora.invalid");
  e = envelope();
  EXPECT_TRUE(e) << e.error();
  EXPECT_EQ(alvos.size(), 3u);
}
