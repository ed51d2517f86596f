// Download and verification of one file: resumption, whole-body answers, retries
// and every failure, against scripted servers on loopback and real files.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "apoio_atualizacao.hpp"
#include "update/download.hpp"

using namespace kelvora;
using namespace std::chrono_literals;

namespace {

constexpr auto PAUSA = 40ms;
// For the calls that must end without a second attempt, even on a slow machine.
constexpr auto PAUSA_LONGA = std::chrono::milliseconds(20s);

class Download : public teste::Isolado {
 protected:
  Download() { teste::definir_ambiente("KELVORA_BASE", s.base()); }

  Resultado<Arquivo> baixar(const Arquivo& a, std::chrono::seconds parada = TEMPO_PARADA,
                            std::chrono::milliseconds pausa = PAUSA) {
    const auto inicio = std::chrono::steady_clock::now();
    auto r = teste::esperar_tarefa(rt, [this, a, parada, pausa]() -> awaitable<Resultado<Arquivo>> {
      Cliente c = criar_cliente();
      Arquivo copia = a;
      co_return co_await baixar_arquivo(std::move(copia), c, cont, rt, pausa, parada);
    });
    duracao = std::chrono::steady_clock::now() - inicio;
    return r;
  }
  static Arquivo entrada(const std::string& caminho, const std::string& conteudo) {
    return Arquivo{caminho, conteudo.size(), teste::sha256_de(conteudo), false, {}};
  }
  std::filesystem::path parcial(const std::string& caminho) { return jogo() / (caminho + ".part"); }

  // An object served whole, ignoring Range, with each request's Range and the
  // byte counter at that moment noted.
  void servir_inteiro(const std::string& conteudo) {
    s.srv.Get(R"(/jogo/objetos/.*)", [this, conteudo](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lk(m);
      ranges.push_back(q.get_header_value("Range"));
      contador_no_pedido.push_back(cont.bytes.load());
      teste::ignorar_range(q, r);
      r.set_content(conteudo, "application/octet-stream");
    });
  }
  std::vector<std::string> pedidos() {
    std::lock_guard lk(m);
    return ranges;
  }

  Runtime rt;
  teste::Servidor s;
  Contadores cont;
  std::chrono::steady_clock::duration duracao{};
  std::mutex m;
  std::vector<std::string> ranges;
  std::vector<std::uint64_t> contador_no_pedido;
};

const std::string CONTEUDO = [] {
  std::string c(300'000, '\0');
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 7 + i / 251);
  return c;
}();

}  // namespace

TEST_F(Download, RetomaOParcialComRange206) {
  teste::ParChaves k;
  teste::Publicacao pub(s, k);
  pub.publicar("1", "d/arquivo.bin", {{"d/arquivo.bin", CONTEUDO}});
  teste::escrever(parcial("d/arquivo.bin"), CONTEUDO.substr(0, 120'000));
  auto r = baixar(entrada("d/arquivo.bin", CONTEUDO));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, entrada("d/arquivo.bin", CONTEUDO));
  EXPECT_EQ(teste::ler(jogo() / "d/arquivo.bin"), CONTEUDO);
  EXPECT_FALSE(std::filesystem::exists(parcial("d/arquivo.bin")));
  ASSERT_EQ(pub.pedidos().size(), 1u);
  EXPECT_EQ(pub.pedidos()[0].range, "bytes=120000-");
  // Only the bytes that travelled count; the share ends equal to them.
  EXPECT_EQ(cont.bytes.load(), CONTEUDO.size() - 120'000);
  EXPECT_EQ(cont.total.load(), cont.bytes.load());
  EXPECT_EQ(cont.arquivos.load(), 1u);
  EXPECT_TRUE(cont.em_curso.valor.empty());
}

TEST_F(Download, ServidorQueIgnoraRangeMandaTudoDeNovo) {
  servir_inteiro(CONTEUDO);
  teste::escrever(parcial("a.bin"), CONTEUDO.substr(0, 100'000));
  auto r = baixar(entrada("a.bin", CONTEUDO));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(teste::ler(jogo() / "a.bin"), CONTEUDO);
  ASSERT_EQ(pedidos(), std::vector<std::string>{"bytes=100000-"});
  // The resume was refused: the whole body travelled, and the total grew to it.
  EXPECT_EQ(contador_no_pedido[0], 0u);
  EXPECT_EQ(cont.bytes.load(), CONTEUDO.size());
  EXPECT_EQ(cont.total.load(), CONTEUDO.size());
}

TEST_F(Download, ParcialMaiorQueOArquivoEApagado) {
  servir_inteiro(CONTEUDO);
  teste::escrever(parcial("a.bin"), CONTEUDO + "sobra");
  auto r = baixar(entrada("a.bin", CONTEUDO));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(pedidos(), std::vector<std::string>{""});
  EXPECT_EQ(teste::ler(jogo() / "a.bin"), CONTEUDO);
}

TEST_F(Download, ParcialCompletoDispensaOPedido) {
  servir_inteiro(CONTEUDO);
  teste::escrever(parcial("a.bin"), CONTEUDO);
  // An old, wrong version in place is replaced.
  teste::escrever(jogo() / "a.bin", "versão velha");
  // A long pause: a second attempt would show as a call that lasted that long.
  auto r = baixar(entrada("a.bin", CONTEUDO), TEMPO_PARADA, PAUSA_LONGA);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(pedidos().empty());
  EXPECT_EQ(teste::ler(jogo() / "a.bin"), CONTEUDO);
  EXPECT_EQ(cont.bytes.load(), 0u);
  EXPECT_EQ(cont.total.load(), 0u);
  EXPECT_LT(duracao, PAUSA_LONGA);
}

TEST_F(Download, ParcialCompletoErradoEApagadoERefeito) {
  servir_inteiro(CONTEUDO);
  std::string errado = CONTEUDO;
  errado[5] ^= 1;
  teste::escrever(parcial("a.bin"), errado);
  auto r = baixar(entrada("a.bin", CONTEUDO));
  ASSERT_TRUE(r) << r.error();
  // No request on the first attempt; the second, after the pause, fetches it all.
  EXPECT_EQ(pedidos(), std::vector<std::string>{""});
  EXPECT_GE(duracao, PAUSA);
  EXPECT_EQ(teste::ler(jogo() / "a.bin"), CONTEUDO);
  EXPECT_EQ(cont.bytes.load(), CONTEUDO.size());
}

TEST_F(Download, QuatroTentativasComPausasCrescentes) {
  int pedidos_404 = 0;
  s.srv.Get(R"(/jogo/objetos/.*)", [&](const httplib::Request&, httplib::Response& r) {
    ++pedidos_404;
    r.status = 404;
  });
  auto r = baixar(entrada("dados/x.bin", CONTEUDO));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "dados/x.bin: HTTP 404 Not Found");
  EXPECT_EQ(pedidos_404, 4);
  EXPECT_GE(duracao, 7 * PAUSA);  // 1 + 2 + 4 pauses
  EXPECT_FALSE(std::filesystem::exists(parcial("dados/x.bin")));
  EXPECT_FALSE(std::filesystem::exists(jogo() / "dados/x.bin"));
  EXPECT_EQ(cont.bytes.load(), 0u);
  EXPECT_EQ(cont.arquivos.load(), 0u);
}

TEST_F(Download, ConexaoQueCaiNoMeioRetomaDeOndeParou) {
  std::vector<std::string> vistos;
  s.srv.Get(R"(/jogo/objetos/.*)", [&](const httplib::Request& q, httplib::Response& r) {
    const std::string range = q.get_header_value("Range");
    vistos.push_back(range);
    if (range.empty()) {
      // Half the body, then the connection breaks.
      r.set_content_provider(CONTEUDO.size(), "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= 150'000) return false;
                               sink.write(CONTEUDO.data(), 150'000);
                               return true;
                             });
      return;
    }
    // The server library answers the range with 206 itself.
    r.set_content(CONTEUDO, "application/octet-stream");
  });
  auto r = baixar(entrada("a.bin", CONTEUDO));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(vistos, (std::vector<std::string>{"", "bytes=150000-"}));
  EXPECT_EQ(teste::ler(jogo() / "a.bin"), CONTEUDO);
  EXPECT_EQ(cont.bytes.load(), CONTEUDO.size());
}

TEST_F(Download, CorpoErradoOuLongoDemaisChegaCorrompido) {
  // Right size, wrong bytes.
  std::string errado = CONTEUDO;
  errado.back() ^= 1;
  servir_inteiro(errado);
  auto r = baixar(entrada("a.bin", CONTEUDO));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a.bin: arquivo chegou corrompido");
  EXPECT_EQ(pedidos().size(), 4u);
  for (const auto& range : pedidos()) EXPECT_EQ(range, "");  // retried from the start
  EXPECT_FALSE(std::filesystem::exists(parcial("a.bin")));
  EXPECT_FALSE(std::filesystem::exists(jogo() / "a.bin"));
  // Thrown away, but they travelled: four whole bodies.
  EXPECT_EQ(cont.bytes.load(), 4 * CONTEUDO.size());
  EXPECT_EQ(cont.total.load(), cont.bytes.load());
}

TEST_F(Download, CorpoSemFimParaAssimQuePassaDoTamanho) {
  std::atomic<std::uint64_t> enviados{0};
  s.srv.Get(R"(/jogo/objetos/.*)", [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
      static const std::string bloco(64 * 1024, 'z');
      if (enviados.load() > (1ull << 30)) return false;  // safety net: 1 GiB
      enviados += bloco.size();
      return sink.write(bloco.data(), bloco.size());
    });
  });
  auto r = baixar(entrada("a.bin", CONTEUDO));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a.bin: arquivo chegou corrompido");
  EXPECT_FALSE(std::filesystem::exists(parcial("a.bin")));
  // Four attempts that each stopped near the entry's size, far from the safety net.
  EXPECT_LT(enviados.load(), 64ull << 20);
}

TEST_F(Download, FalhasDaPreparacaoNaoSaoRepetidas) {
  servir_inteiro(CONTEUDO);
  auto r = baixar(entrada("../fora.bin", CONTEUDO));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "caminho inválido no manifesto: ../fora.bin");

  teste::escrever(jogo() / "arquivo", "no caminho de uma pasta");
  r = baixar(entrada("arquivo/dentro.bin", CONTEUDO));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");

  // A partial file that cannot be read ends the call at once.
  std::filesystem::create_directories(parcial("b.bin") / "x");
  r = baixar(entrada("b.bin", CONTEUDO), TEMPO_PARADA, PAUSA_LONGA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_LT(duracao, PAUSA_LONGA);
  EXPECT_TRUE(pedidos().empty());
}

TEST_F(Download, SemServidorCadaTentativaFalhaComADescricaoDoCliente) {
  teste::definir_ambiente("KELVORA_BASE", "http://127.0.0.1:9");
  auto r = baixar(entrada("a.bin", CONTEUDO));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("a.bin: Failed to connect to 127.0.0.1 port 9")) << r.error();
  // A server error status is told with its phrase.
  teste::definir_ambiente("KELVORA_BASE", s.base());
  s.srv.Get(R"(/jogo/objetos/.*)", [](const httplib::Request&, httplib::Response& r) { r.status = 503; });
  r = baixar(entrada("a.bin", CONTEUDO));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a.bin: HTTP 503 Service Unavailable");
}

TEST_F(Download, ErrosDeEscritaEDeRenomeacaoSaoRepetidosEContados) {
  servir_inteiro(CONTEUDO);
  // A file size limit makes writes past 100 kB fail (SIGXFSZ ignored, so write says EFBIG).
  struct rlimit antes;
  ::getrlimit(RLIMIT_FSIZE, &antes);
  auto sinal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limite = antes;
  limite.rlim_cur = 100'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limite), 0);
  auto r = baixar(entrada("a.bin", CONTEUDO));
  ::setrlimit(RLIMIT_FSIZE, &antes);
  ::signal(SIGXFSZ, sinal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a.bin: File too large (os error 27)");
  EXPECT_EQ(pedidos().size(), 4u);
  EXPECT_EQ(std::filesystem::file_size(parcial("a.bin")), 100'000u);  // kept for the next run
  // What travelled and was written (each attempt started over: this server
  // ignores Range); the share ends there.
  EXPECT_LE(cont.bytes.load(), 4 * 100'000u);
  EXPECT_GT(cont.bytes.load(), 0u);
  EXPECT_EQ(cont.total.load(), cont.bytes.load());

  // A folder in the way of the destination: deleting it fails quietly, the rename does not.
  std::filesystem::create_directories(jogo() / "b.bin" / "dentro");
  r = baixar(entrada("b.bin", CONTEUDO));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "b.bin: Is a directory (os error 21)");
}

TEST_F(Download, ArquivoVazioNaoPrecisaDeTransferencia) {
  servir_inteiro("");
  teste::escrever(jogo() / "vazio.bin", "conteúdo velho");
  auto r = baixar(entrada("vazio.bin", ""));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(pedidos().empty());
  EXPECT_TRUE(std::filesystem::exists(jogo() / "vazio.bin"));
  EXPECT_EQ(std::filesystem::file_size(jogo() / "vazio.bin"), 0u);
  EXPECT_FALSE(std::filesystem::exists(parcial("vazio.bin")));
  EXPECT_EQ(cont.arquivos.load(), 1u);
}

TEST_F(Download, ObjetoEPedidoPeloSeuSha256) {
  std::string alvo;
  s.srv.Get(R"(/jogo/objetos/.*)", [&](const httplib::Request& q, httplib::Response& r) {
    alvo = q.path;
    r.set_content(CONTEUDO, "application/octet-stream");
  });
  auto e = entrada("um/dois/tres.bin", CONTEUDO);
  ASSERT_TRUE(baixar(e));
  const std::string sha = e.sha256.texto();
  EXPECT_EQ(alvo, "/jogo/objetos/" + sha.substr(0, 2) + "/" + sha);
}

// A server that stops sending, after part of the body or before any answer: each
// such attempt is given up after the (shortened) bound and the next one resumes.
TEST_F(Download, TransferenciaParadaFalhaATentativaEATentativaSeguinteRetoma) {
  using teste::ServidorCru;
  std::mutex mm;
  std::vector<std::string> ranges;
  std::vector<bool> desistiu;  // per stalled connection: the client hung up during the silence
  // Silent until the client hangs up (or a minute passes, as a server would time out).
  auto calar = [](int fd, const std::atomic<bool>& parar) {
    const auto fim = std::chrono::steady_clock::now() + 60s;
    while (!parar && std::chrono::steady_clock::now() < fim) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 20) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0) return true;
    }
    return false;
  };
  ServidorCru srv([&](int fd, const std::atomic<bool>& parar) {
    const std::string pedido = ServidorCru::ler_pedido(fd);
    std::string range;
    if (auto i = pedido.find("Range: bytes="); i != std::string::npos)
      range = pedido.substr(i + 13, pedido.find("\r\n", i) - i - 13);
    std::size_t n;
    {
      std::lock_guard lk(mm);
      ranges.push_back(range);
      n = ranges.size();
    }
    if (n == 1) {
      // Headers and 100 kB, then nothing.
      ServidorCru::enviar(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(CONTEUDO.size()) + "\r\n\r\n");
      ServidorCru::enviar(fd, std::string_view(CONTEUDO).substr(0, 100'000));
    }
    if (n <= 2) {
      const bool d = calar(fd, parar);
      std::lock_guard lk(mm);
      desistiu.push_back(d);
      return;
    }
    const std::string resto = CONTEUDO.substr(std::stoull(range));
    ServidorCru::enviar(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(resto.size()) +
                                "\r\nContent-Range: bytes " + range + std::to_string(CONTEUDO.size() - 1) + "/" +
                                std::to_string(CONTEUDO.size()) + "\r\n\r\n");
    ServidorCru::enviar(fd, resto);
  });
  teste::definir_ambiente("KELVORA_BASE", srv.base());
  auto r = baixar(entrada("a.bin", CONTEUDO), 1s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(teste::ler(jogo() / "a.bin"), CONTEUDO);
  std::lock_guard lk(mm);
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "100000-", "100000-"}));
  EXPECT_EQ(desistiu, (std::vector<bool>{true, true}));
}

// Links planted at a partial file's name are removed, never written through; a
// named pipe there never blocks. Nothing outside the game folder changes.
TEST_F(Download, ParcialQueNaoEArquivoComumESubstituido) {
  servir_inteiro(CONTEUDO);
  const auto fora = tmp / "fora.txt";
  teste::escrever(fora, "de outra pessoa");
  std::filesystem::create_directories(jogo());
  std::filesystem::create_symlink(fora, parcial("link.bin"));
  std::filesystem::create_symlink(tmp / "nao-existe.txt", parcial("solto.bin"));
  ASSERT_EQ(::mkfifo(parcial("cano.bin").c_str(), 0600), 0);
  for (const std::string nome : {"link.bin", "solto.bin", "cano.bin"}) {
    auto r = baixar(entrada(nome, CONTEUDO));
    ASSERT_TRUE(r) << nome << ": " << r.error();
    EXPECT_EQ(teste::ler(jogo() / nome), CONTEUDO) << nome;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(parcial(nome)))) << nome;
  }
  EXPECT_EQ(teste::ler(fora), "de outra pessoa");
  EXPECT_FALSE(std::filesystem::exists(tmp / "nao-existe.txt"));
  // The whole file was fetched each time: nothing was taken from those names.
  EXPECT_EQ(pedidos(), (std::vector<std::string>{"", "", ""}));
}

// A partial file another process holds (another launcher on a shared game folder)
// is left to it: the attempt fails without a request and without touching it.
TEST_F(Download, ParcialTravadoPorOutroProcessoNaoEMexido) {
  servir_inteiro(CONTEUDO);
  teste::escrever(parcial("a.bin"), CONTEUDO.substr(0, 1000));
  const int fd = ::open(parcial("a.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto r = baixar(entrada("a.bin", CONTEUDO));
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("a.bin: ") + MSG_PARCIAL_EM_USO);
  EXPECT_TRUE(pedidos().empty());
  EXPECT_EQ(teste::ler(parcial("a.bin")), CONTEUDO.substr(0, 1000));
  // Once free, the next call resumes it.
  r = baixar(entrada("a.bin", CONTEUDO));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(pedidos(), std::vector<std::string>{"bytes=1000-"});
}
