#pragma once
// A real nginx on loopback for tests, benchmarks and demos: serves a folder as
// static files (honouring Range), on 127.0.0.1 and a free port, with its own
// prefix, configuration, pid and log files in a temporary folder. Runs in the
// foreground as a child of this process and is stopped by the destructor (and
// killed if this process dies first).
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "apoio.hpp"

namespace teste {

struct OpcoesNginx {
  // Directives added inside the server block, e.g. "limit_rate 200k;" or a
  // "location /api/ { ... }" block.
  std::string extra_servidor{};
  // Directives added inside the http block.
  std::string extra_http{};
  int processos = 1;
};

// One line of the access log.
struct Acesso {
  std::string metodo;
  std::string uri;
  int status = 0;
  std::string range;  // the request's Range header, empty when absent
  std::uint64_t bytes = 0;  // body bytes sent
  std::string user_agent;
};

class Nginx {
 public:
  // Throws std::runtime_error (with nginx's error log) when it cannot start.
  explicit Nginx(fs::path raiz, OpcoesNginx opcoes = {});
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::uint16_t porta() const { return porta_; }
  // "http://127.0.0.1:PORT"
  std::string base() const;
  const fs::path& raiz() const { return raiz_; }
  // Every request answered so far, in order.
  std::vector<Acesso> acessos() const;
  std::string log_erros() const;

 private:
  bool iniciar(std::uint16_t porta);
  void parar();

  fs::path raiz_;
  OpcoesNginx opcoes_;
  PastaTemp prefixo_;
  std::uint16_t porta_ = 0;
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t porta_livre();

}  // namespace teste
