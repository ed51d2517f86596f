#include "net/client.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "settings.hpp"
#include "threads.hpp"

// The public web root certificates, built into the program (cmake/chave.cmake).
extern "C" const char kelvora_raizes[];
extern "C" const char kelvora_raizes_fim[];

namespace kelvora {

namespace {

std::optional<std::string> variavel(const char* nome) {
  const char* v = std::getenv(nome);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool comeca_sem_caixa(std::string_view texto, std::string_view prefixo) {
  if (texto.size() < prefixo.size()) return false;
  for (std::size_t i = 0; i < prefixo.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(texto[i])) != prefixo[i]) return false;
  return true;
}

// Bytes handed to the write callback at a time: fewer, larger pieces mean fewer
// writes and hash updates per gigabyte, at a small fixed cost per transfer thread.
constexpr long TAMANHO_BUFFER = 256 * 1024;

}  // namespace

// Shared by the client's handles and its transfer threads; dies with the last of them.
struct NucleoCliente : std::enable_shared_from_this<NucleoCliente> {
  // A transfer; it gives back how to tell its caller that it ended.
  using Trabalho = std::function<std::function<void()>(CURL*)>;

  explicit NucleoCliente(const OpcoesCliente& o) : opcoes(o) {
    compartilhado = curl_share_init();
    if (compartilhado) {
      // Name lookups and TLS sessions are shared between the threads; connections
      // are not (libcurl does not support that across threads): each transfer
      // thread keeps its own.
      curl_share_setopt(compartilhado, CURLSHOPT_LOCKFUNC, &NucleoCliente::travar);
      curl_share_setopt(compartilhado, CURLSHOPT_UNLOCKFUNC, &NucleoCliente::destravar);
      curl_share_setopt(compartilhado, CURLSHOPT_USERDATA, this);
      curl_share_setopt(compartilhado, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(compartilhado, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    cabecalhos = curl_slist_append(nullptr, "Accept: */*");
  }

  ~NucleoCliente() {
    if (compartilhado) curl_share_cleanup(compartilhado);
    curl_slist_free_all(cabecalhos);
  }

  static void travar(CURL*, curl_lock_data dado, curl_lock_access, void* p) {
    static_cast<NucleoCliente*>(p)->travas[static_cast<std::size_t>(dado) % 8].lock();
  }
  static void destravar(CURL*, curl_lock_data dado, void* p) {
    static_cast<NucleoCliente*>(p)->travas[static_cast<std::size_t>(dado) % 8].unlock();
  }

  // Queues a transfer; starts another thread when every idle one already has work waiting.
  Resultado<void> enfileirar(Trabalho t) {
    std::unique_lock lk(m);
    const bool precisa_linha = ociosas <= fila.size();
    fila.push_back(std::move(t));
    if (!precisa_linha) {
      cv.notify_one();
      return {};
    }
    try {
      std::thread([n = shared_from_this()] { n->trabalhar(); }).detach();
    } catch (const std::system_error& e) {
      fila.pop_back();
      return falha(e.what());
    }
    return {};
  }

  // Called when the last handle is gone: idle threads leave, busy ones after their transfer.
  void encerrar() {
    std::lock_guard lk(m);
    fim = true;
    cv.notify_all();
  }

  void trabalhar() {
    marcar_thread(Papel::transferencia);
    CURL* curl = curl_easy_init();
    std::unique_lock lk(m);
    ++ociosas;
    for (;;) {
      const bool tem = cv.wait_for(lk, std::chrono::seconds(SEGUNDOS_CONEXAO_OCIOSA),
                                   [&] { return !fila.empty() || fim; });
      if (!tem || fila.empty()) break;
      --ociosas;
      Trabalho t = std::move(fila.front());
      fila.pop_front();
      lk.unlock();
      auto avisar = t(curl);
      t = nullptr;  // outside the lock: it may hold the client's last handle
      // Idle again before the caller hears of the end, so that its next request
      // finds this thread and the connection it keeps open.
      lk.lock();
      ++ociosas;
      lk.unlock();
      if (avisar) avisar();
      lk.lock();
    }
    --ociosas;
    lk.unlock();
    if (curl) curl_easy_cleanup(curl);
  }

  OpcoesCliente opcoes;
  CURLSH* compartilhado = nullptr;
  curl_slist* cabecalhos = nullptr;
  std::array<std::mutex, 8> travas;

  std::mutex m;
  std::condition_variable cv;
  std::deque<Trabalho> fila;
  std::size_t ociosas = 0;
  bool fim = false;
};

namespace {

// Ends the client's threads when the last handle goes away.
struct Dono {
  std::shared_ptr<NucleoCliente> n;
  Dono() = default;
  Dono(const Dono&) = delete;
  Dono& operator=(const Dono&) = delete;
  ~Dono() {
    if (n) n->encerrar();
  }
};

// Everything one transfer's callbacks need.
struct Andamento {
  Receptor* receptor = nullptr;
  // The transfer thread running it: the only one that may call the receptor.
  std::thread::id thread = std::this_thread::get_id();
  // Header block being read: its status, and whether it names another location.
  long status_bloco = 0;
  bool tem_location = false;
  bool final = false;
  long status = 0;
  bool recusado = false;
  std::optional<std::string> erro_receptor;
};

bool redirecionamento(long codigo) { return codigo >= 300 && codigo <= 399 && codigo != 304; }

constexpr const char* REGRA_RECEPTOR = "receiver callbacks run only on their transfer's thread";

size_t ao_cabecalho(char* dados, size_t, size_t n, void* p) {
  auto& a = *static_cast<Andamento*>(p);
  KELVORA_REGRA_THREAD(std::this_thread::get_id() == a.thread, REGRA_RECEPTOR);
  std::string_view linha(dados, n);
  if (a.final) return n;  // trailers
  if (linha.starts_with("HTTP/")) {
    a.status_bloco = 0;
    a.tem_location = false;
    auto esp = linha.find(' ');
    if (esp != std::string_view::npos) {
      long c = 0;
      std::size_t i = esp + 1;
      int digitos = 0;
      while (i < linha.size() && linha[i] >= '0' && linha[i] <= '9' && digitos < 3) {
        c = c * 10 + (linha[i] - '0');
        ++i;
        ++digitos;
      }
      a.status_bloco = c;
    }
    return n;
  }
  if (comeca_sem_caixa(linha, "location:")) {
    // libcurl follows only a Location with a value; an empty one leaves this
    // answer as the final one.
    auto valor = linha.substr(9);
    while (!valor.empty() && (valor.front() == ' ' || valor.front() == '\t')) valor.remove_prefix(1);
    while (!valor.empty() && (valor.back() == ' ' || valor.back() == '\t' || valor.back() == '\r' ||
                              valor.back() == '\n'))
      valor.remove_suffix(1);
    a.tem_location = !valor.empty();
    return n;
  }
  if (linha == "\r\n" || linha == "\n") {
    const long c = a.status_bloco;
    // Interim answers and redirects that will be followed are not the answer.
    if (c >= 100 && c <= 199) return n;
    if (redirecionamento(c) && a.tem_location) return n;
    a.final = true;
    a.status = c;
    if (a.receptor->cabecalhos && !a.receptor->cabecalhos(c)) {
      a.recusado = true;
      return 0;  // ends the transfer before the body
    }
  }
  return n;
}

size_t ao_corpo(char* dados, size_t, size_t n, void* p) {
  auto& a = *static_cast<Andamento*>(p);
  KELVORA_REGRA_THREAD(std::this_thread::get_id() == a.thread, REGRA_RECEPTOR);
  if (!a.final) return n;  // the body of a redirect
  if (!a.receptor->corpo) return n;
  auto r = a.receptor->corpo(std::string_view(dados, n));
  if (!r) {
    a.erro_receptor = std::move(r.error());
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Sets the options of one request on a reused handle; false when libcurl refuses one.
CURLcode configurar(NucleoCliente& n, CURL* c, const Pedido& p, Andamento& a, char* erro) {
  curl_easy_reset(c);
  CURLcode r = CURLE_OK;
  auto opcao = [&](CURLoption o, auto v) {
    if (r == CURLE_OK) r = curl_easy_setopt(c, o, v);
  };
  opcao(CURLOPT_URL, p.url.c_str());
  opcao(CURLOPT_ERRORBUFFER, erro);
  opcao(CURLOPT_NOSIGNAL, 1L);
  if (n.compartilhado) opcao(CURLOPT_SHARE, n.compartilhado);
  opcao(CURLOPT_USERAGENT, USER_AGENT);
  opcao(CURLOPT_HTTPHEADER, n.cabecalhos);
  opcao(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  opcao(CURLOPT_PROTOCOLS_STR, "http,https");
  opcao(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opcao(CURLOPT_FOLLOWLOCATION, 1L);
  opcao(CURLOPT_MAXREDIRS, MAX_REDIRECIONAMENTOS);
  opcao(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(n.opcoes.tempo_conexao.count()));
  if (p.tempo_total.count() > 0) opcao(CURLOPT_TIMEOUT_MS, static_cast<long>(p.tempo_total.count()));
  if (p.parada.count() > 0) {
    opcao(CURLOPT_LOW_SPEED_LIMIT, LENTO_BYTES_POR_SEGUNDO);
    opcao(CURLOPT_LOW_SPEED_TIME, static_cast<long>(p.parada.count()));
  }
  opcao(CURLOPT_MAXAGE_CONN, SEGUNDOS_CONEXAO_OCIOSA);
  opcao(CURLOPT_BUFFERSIZE, TAMANHO_BUFFER);

  // Only the built-in roots: no system store, for the server and for an HTTPS proxy.
  curl_blob raizes{const_cast<char*>(kelvora_raizes),
                   static_cast<size_t>(kelvora_raizes_fim - kelvora_raizes), CURL_BLOB_NOCOPY};
  opcao(CURLOPT_CAINFO_BLOB, &raizes);
  opcao(CURLOPT_PROXY_CAINFO_BLOB, &raizes);
  opcao(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  opcao(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  opcao(CURLOPT_SSL_VERIFYPEER, 1L);
  opcao(CURLOPT_SSL_VERIFYHOST, 2L);

  // libcurl reads the other proxy variables itself but ignores the upper-case
  // HTTP_PROXY on purpose (it can be set from outside in CGI programs, which this
  // is not); honour it when the lower-case one is absent.
  if (comeca_sem_caixa(p.url, "http://") && !variavel("http_proxy")) {
    if (auto proxy = variavel("HTTP_PROXY")) {
      opcao(CURLOPT_PROXY, proxy->c_str());
      auto sem = variavel("no_proxy");
      if (!sem) sem = variavel("NO_PROXY");
      if (sem) opcao(CURLOPT_NOPROXY, sem->c_str());
    }
  }

  if (p.desde > 0 || p.ate > 0) {
    const std::string faixa = std::to_string(p.desde) + "-" + (p.ate > 0 ? std::to_string(p.ate - 1) : "");
    opcao(CURLOPT_RANGE, faixa.c_str());  // copied by libcurl
  }
  opcao(CURLOPT_HEADERFUNCTION, &ao_cabecalho);
  opcao(CURLOPT_HEADERDATA, &a);
  opcao(CURLOPT_WRITEFUNCTION, &ao_corpo);
  opcao(CURLOPT_WRITEDATA, &a);
  return r;
}

FimTransferencia executar(NucleoCliente& n, CURL* c, const Pedido& p, Receptor& receptor) {
  KELVORA_REGRA_THREAD(papel_do_thread() == Papel::transferencia, "a transfer runs only on a transfer thread");
  FimTransferencia fim;
  if (!c) {
    fim.erro = "não foi possível iniciar a transferência";
    return fim;
  }
  char erro[CURL_ERROR_SIZE] = {};
  Andamento a;
  a.receptor = &receptor;
  CURLcode r = configurar(n, c, p, a, erro);
  if (r == CURLE_OK) r = curl_easy_perform(c);
  // A redirect that libcurl did not follow after all (one it does not support)
  // ended a complete exchange: that answer is the final one.
  if (r == CURLE_OK && !a.final && a.status_bloco != 0) {
    a.final = true;
    a.status = a.status_bloco;
  }
  fim.respondeu = a.final;
  fim.status = a.status;
  fim.recusado = a.recusado;
  if (r != CURLE_OK && !a.recusado) {
    if (a.erro_receptor)
      fim.erro = std::move(a.erro_receptor);
    else
      fim.erro = erro[0] ? std::string(erro) : std::string(curl_easy_strerror(r));
  }
  // The error buffer and the callbacks point into this frame; drop them.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(c, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  return fim;
}

}  // namespace

Cliente criar_cliente(const OpcoesCliente& opcoes) {
  static std::once_flag iniciado;
  std::call_once(iniciado, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto nucleo = std::make_shared<NucleoCliente>(opcoes);
  auto dono = std::make_shared<Dono>();
  dono->n = nucleo;
  // The handle keeps the owner alive; the aliasing pointer gives access to the core.
  return Cliente{std::shared_ptr<NucleoCliente>(dono, dono->n.get())};
}

awaitable<FimTransferencia> transferir(const Cliente& cliente, Pedido pedido, Receptor receptor) {
  auto iniciar = [cliente, pedido = std::move(pedido),
                  receptor = std::move(receptor)](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    auto trabalho = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto entregar = [h, trabalho](FimTransferencia fim) mutable {
      asio::post(trabalho, [h, fim = std::move(fim)]() mutable { (*h)(std::move(fim)); });
    };
    // The job holds the handle, so the client lives at least until its transfers end.
    auto r = cliente.nucleo->enfileirar(
        [cliente, pedido, receptor, entregar](CURL* c) mutable -> std::function<void()> {
          return [entregar, fim = executar(*cliente.nucleo, c, pedido, receptor)]() mutable {
            entregar(std::move(fim));
          };
        });
    if (!r) {
      FimTransferencia fim;
      fim.erro = r.error();
      entregar(std::move(fim));
    }
  };
  auto fim = co_await asio::async_initiate<decltype(asio::use_awaitable), void(FimTransferencia)>(
      std::move(iniciar), asio::use_awaitable);
  KELVORA_REGRA_THREAD(papel_do_thread() != Papel::transferencia,
                       "the awaiting task resumes on its own executor, never on a transfer thread");
  co_return fim;
}

awaitable<Resultado<RespostaHttp>> obter(const Cliente& cliente, std::string url,
                                         std::chrono::milliseconds tempo_total,
                                         std::size_t limite_corpo) {
  auto corpo = std::make_shared<std::string>();
  Receptor receptor;
  receptor.cabecalhos = [](long) { return true; };
  receptor.corpo = [corpo, limite_corpo](std::string_view pedaco) -> Resultado<void> {
    if (pedaco.size() > limite_corpo - corpo->size())
      return falha("a resposta passou de " + std::to_string(limite_corpo) + " bytes");
    corpo->append(pedaco);
    return {};
  };
  // Named, not a temporary (see "g++ 12" in ARCHITECTURE.md).
  Pedido pedido{std::move(url), tempo_total, 0};
  auto fim = co_await transferir(cliente, std::move(pedido), std::move(receptor));
  if (fim.erro) co_return falha(*fim.erro);
  co_return RespostaHttp{fim.status, std::move(*corpo)};
}

}  // namespace kelvora
