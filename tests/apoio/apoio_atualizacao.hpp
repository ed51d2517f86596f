#pragma once
// Shared by the update engine tests: signing keys made at run time, signed
// envelopes, a scripted HTTP server and a raw TCP server on loopback, a way to
// run a task to completion, and the fixture of a release served on loopback.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apoio.hpp"
#include "eventos.hpp"
#include "json_estrito.hpp"
#include "runtime/runtime.hpp"
#include "update/base64.hpp"
#include "update/check.hpp"
#include "update/manifest.hpp"
#include "update/run.hpp"
#include "update/sha256.hpp"

namespace teste {

using namespace kelvora;

inline std::string sha256_de(std::string_view bytes) {
  Sha256 h;
  h.atualizar(bytes);
  return h.hex();
}

// An Ed25519 key pair made for one test.
class ParChaves {
 public:
  ParChaves() : k_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}
  // 44 Base64 characters and a line break, as the launcher builds it in.
  std::string publica() const {
    unsigned char pub[32];
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k_.get(), pub, &n);
    return codificar_base64(std::string_view(reinterpret_cast<char*>(pub), 32)) + "\n";
  }
  std::string assinar(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t n = 64;
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k_.get());
    EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    return std::string(reinterpret_cast<char*>(sig), 64);
  }
  // PEM files for the openssl command line.
  void salvar_pem(const fs::path& privada, const fs::path& publica) const {
    FILE* f = std::fopen(privada.c_str(), "w");
    PEM_write_PrivateKey(f, k_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(publica.c_str(), "w");
    PEM_write_PUBKEY(f, k_.get());
    std::fclose(f);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k_;
};

// One file of a release: its manifest path and content.
struct ArquivoTeste {
  std::string caminho;
  std::string conteudo;
  bool preservar = false;
};

inline std::string texto_manifesto(const std::string& versao, const std::string& exe,
                                   const std::vector<ArquivoTeste>& arquivos) {
  JsonOrdenado lista = JsonOrdenado::array();
  std::uint64_t total = 0;
  for (const auto& a : arquivos) {
    JsonOrdenado j;
    j["caminho"] = a.caminho;
    j["tamanho"] = a.conteudo.size();
    j["sha256"] = sha256_de(a.conteudo);
    if (a.preservar) j["preservar"] = true;
    lista.push_back(std::move(j));
    total += a.conteudo.size();
  }
  JsonOrdenado m;
  m["versao"] = versao;
  m["exe"] = exe;
  m["total"] = total;
  m["arquivos"] = std::move(lista);
  return m.dump();
}

inline std::string envelope(const std::string& manifesto, const std::string& assinatura_bytes) {
  JsonOrdenado e;
  e["manifesto"] = manifesto;
  e["assinatura"] = codificar_base64(assinatura_bytes);
  return e.dump();
}

inline std::string envelope_assinado(const ParChaves& k, const std::string& manifesto) {
  return envelope(manifesto, k.assinar(manifesto));
}

// cpp-httplib on 127.0.0.1 and a free port, serving in its own thread.
class Servidor {
 public:
  Servidor() {
    porta_ = srv.bind_to_any_port("127.0.0.1");
    t_ = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Servidor() {
    srv.stop();
    t_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(porta_); }
  int porta() const { return porta_; }
  httplib::Server srv;

 private:
  int porta_ = 0;
  std::thread t_;
};

// A release served by a Servidor: the envelope and every object, with a log of
// the object requests and their Range headers.
class Publicacao {
 public:
  struct Pedido {
    std::string caminho;  // the object's manifest path
    std::string range;
  };
  Publicacao(Servidor& s, const ParChaves& k) : s_(s), k_(k) {
    s_.srv.Get("/jogo/manifesto.json", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard lk(m_);
      r.set_content(envelope_, "application/json");
    });
    s_.srv.Get(R"(/jogo/objetos/([0-9a-f]{2})/([0-9a-f]{64}))", [this](const httplib::Request& q,
                                                                      httplib::Response& r) {
      std::string conteudo, caminho;
      {
        std::lock_guard lk(m_);
        auto it = objetos_.find(q.matches[2]);
        if (it == objetos_.end()) {
          r.status = 404;
          return;
        }
        conteudo = it->second.second;
        caminho = it->second.first;
        pedidos_.push_back({caminho, q.get_header_value("Range")});
      }
      if (antes_de_responder) antes_de_responder(caminho);
      // The server library answers "bytes=N-" itself with 206 and the rest of the body.
      r.set_content(conteudo, "application/octet-stream");
    });
  }
  // Publishes a release (objects are added, never removed).
  void publicar(const std::string& versao, const std::string& exe, const std::vector<ArquivoTeste>& arquivos) {
    std::lock_guard lk(m_);
    for (const auto& a : arquivos) objetos_[sha256_de(a.conteudo)] = {a.caminho, a.conteudo};
    manifesto_ = texto_manifesto(versao, exe, arquivos);
    envelope_ = envelope_assinado(k_, manifesto_);
  }
  void envelope_bruto(std::string e) {
    std::lock_guard lk(m_);
    envelope_ = std::move(e);
  }
  std::vector<Pedido> pedidos() {
    std::lock_guard lk(m_);
    return pedidos_;
  }
  void limpar_pedidos() {
    std::lock_guard lk(m_);
    pedidos_.clear();
  }
  std::string manifesto() {
    std::lock_guard lk(m_);
    return manifesto_;
  }
  // Called (on the server's thread) before an object is answered.
  std::function<void(const std::string& caminho)> antes_de_responder;

 private:
  Servidor& s_;
  const ParChaves& k_;
  std::mutex m_;
  std::string envelope_, manifesto_;
  std::map<std::string, std::pair<std::string, std::string>> objetos_;
  std::vector<Pedido> pedidos_;
};

// Makes the server library answer 200 with the whole body even when the request
// asked for a range (it would otherwise cut the body itself).
inline void ignorar_range(const httplib::Request& q, httplib::Response& r) {
  const_cast<httplib::Request&>(q).ranges.clear();
  r.status = 200;
}

// A TCP server on loopback that hands each accepted connection to a function on
// its own thread: for silent servers, stalled bodies and cut connections.
class ServidorCru {
 public:
  using Conexao = std::function<void(int fd, const std::atomic<bool>& parar)>;
  explicit ServidorCru(Conexao f, int fila = 16) : f_(std::move(f)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    porta_ = ntohs(a.sin_port);
    ::listen(fd_, fila);
    if (f_) aceitador_ = std::thread([this] { aceitar(); });
  }
  ~ServidorCru() {
    parar_ = true;
    if (aceitador_.joinable()) aceitador_.join();
    for (auto& t : conexoes_) t.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(porta_); }
  int porta() const { return porta_; }
  // `n` connection attempts that stay pending (non-blocking, never accepted): on
  // a listener that never accepts they fill its queue, so later ones go unanswered.
  std::vector<int> encher_fila(int n = 4) const {
    std::vector<int> ocupando;
    for (int i = 0; i < n; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(porta_));
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ocupando.push_back(c);
    }
    return ocupando;
  }

  // Reads the request head (up to the blank line).
  static std::string ler_pedido(int fd) {
    std::string s;
    char c;
    while (s.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) s += c;
    return s;
  }
  static void enviar(int fd, std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Sleeps until the server stops (or `limite` passes).
  static void esperar(const std::atomic<bool>& parar,
                      std::chrono::milliseconds limite = std::chrono::milliseconds(120'000)) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (!parar && std::chrono::steady_clock::now() < fim)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  void aceitar() {
    while (!parar_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conexoes_.emplace_back([this, c] {
        f_(c, parar_);
        ::close(c);
      });
    }
  }
  Conexao f_;
  int fd_ = -1;
  int porta_ = 0;
  std::atomic<bool> parar_{false};
  std::thread aceitador_;
  std::vector<std::thread> conexoes_;
};

// Runs a task on the runtime and waits for its result.
template <class F>
auto esperar_tarefa(Runtime& rt, F f) {
  return asio::co_spawn(rt.tarefas(), std::move(f), asio::use_future).get();
}

// Collects the events sent through an Emissor, with their payloads as sent.
class Eventos {
 public:
  struct Evento {
    std::string nome;
    std::string payload;
    Json json() const { return Json::parse(payload); }
  };
  Eventos()
      : emissor([this](const std::string& nome, std::string payload) {
          std::lock_guard lk(m_);
          lista_.push_back({nome, std::move(payload)});
        }) {}
  std::vector<Evento> lista() {
    std::lock_guard lk(m_);
    return lista_;
  }
  std::vector<Json> de_fase(const std::string& fase) {
    std::vector<Json> v;
    for (auto& e : lista())
      if (e.json()["fase"] == fase) v.push_back(e.json());
    return v;
  }
  // The phases in order, with repeats of "baixando" collapsed.
  std::vector<std::string> fases() {
    std::vector<std::string> v;
    for (auto& e : lista()) {
      std::string f = e.json()["fase"];
      if (f == "baixando" && !v.empty() && v.back() == f) continue;
      v.push_back(f);
    }
    return v;
  }
  Emissor emissor;

 private:
  std::mutex m_;
  std::vector<Evento> lista_;
};

// A release server on loopback, the key that signs its manifests, and the
// engine's settings pointed at them (5 s for the manifest; the pauses between
// download attempts are the test's to shorten): the base of the update, check
// and hostile-path tests.
class BaseAtualizacao : public Isolado {
 protected:
  BaseAtualizacao() {
    definir_ambiente("KELVORA_BASE", s.base());
    aj.chave = k.publica();
    aj.tempo_manifesto = std::chrono::seconds(5);
  }
  Resultado<std::string> atualizar_agora(bool reparar = false) {
    return esperar_tarefa(rt, [this, reparar]() -> awaitable<Resultado<std::string>> {
      co_return co_await atualizar(app, rt, ev.emissor, reparar, aj);
    });
  }
  Resultado<Verificacao> verificar_agora() {
    return esperar_tarefa(rt, [this]() -> awaitable<Resultado<Verificacao>> {
      co_return co_await verificar(app, rt, aj);
    });
  }

  Runtime rt;
  App app;
  ParChaves k;
  Servidor s;
  Publicacao pub{s, k};
  Ajustes aj;
  Eventos ev;
};

// The members of a progress payload, in order.
inline std::vector<std::string> membros(const std::string& payload_json) {
  std::vector<std::string> v;
  const JsonOrdenado j = JsonOrdenado::parse(payload_json);
  for (auto& [k, _] : j.items()) v.push_back(k);
  return v;
}

}  // namespace teste
