#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "arquivos.hpp"
#include "settings.hpp"
#include "texto.hpp"
#include "update/sha256.hpp"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

// Subtracts without going below zero.
void descontar(std::atomic<std::uint64_t>& contador, std::uint64_t n) {
  std::uint64_t atual = contador.load();
  while (!contador.compare_exchange_weak(atual, atual - std::min(atual, n))) {
  }
}

// One attempt's bytes, shared between the task and the transfer thread (one at a time).
struct Tentativa {
  Contadores* contadores = nullptr;
  fs::path parcial;
  std::uint64_t tamanho = 0;
  std::uint64_t desde = 0;       // resume offset
  std::uint64_t no_disco = 0;    // bytes in the partial file
  std::uint64_t contribuicao = 0;
  Sha256 hash;
  int fd = -1;
  std::optional<std::string> erro_abrir;
  bool excedeu = false;
  bool abriu = false;  // the partial file was opened for this attempt's body

  void fechar() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Resultado<void> escrever_tudo(int fd, std::string_view b) {
  while (!b.empty()) {
    const ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return falha(erro_so(errno));
    }
    b.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Resume offset and the hash of the bytes already held; the outer failure ends the
// whole call (partial file unreadable).
Resultado<void> preparar(Tentativa& t) {
  struct stat st;
  t.desde = ::stat(t.parcial.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (t.desde > t.tamanho) {
    ::unlink(t.parcial.c_str());
    t.desde = 0;
  }
  t.hash.reiniciar();
  if (t.desde > 0)
    if (auto r = sha256_de_arquivo(t.parcial, t.hash); !r) return r;
  t.no_disco = t.desde;
  return {};
}

Receptor receptor_para(const std::shared_ptr<Tentativa>& t) {
  Receptor r;
  r.cabecalhos = [t](long status) {
    if (status < 200 || status > 299) return false;
    if (status == 206) {
      t->fd = ::open(t->parcial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    } else {
      // The whole file is coming: start over.
      t->hash.reiniciar();
      descontar(t->contadores->bytes, t->contribuicao);
      t->contribuicao = 0;
      t->no_disco = 0;
      t->fd = ::open(t->parcial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (t->fd < 0) {
      t->erro_abrir = erro_so(errno);
      return false;
    }
    t->abriu = true;
    return true;
  };
  r.corpo = [t](std::string_view pedaco) -> Resultado<void> {
    // More bytes than the entry's size can never match its SHA-256: stop here
    // rather than write an endless body to disk.
    if (pedaco.size() > t->tamanho - t->no_disco) {
      t->excedeu = true;
      return falha(MSG_CORROMPIDO);
    }
    t->hash.atualizar(pedaco);
    if (auto w = escrever_tudo(t->fd, pedaco); !w) return w;
    t->no_disco += pedaco.size();
    t->contribuicao += pedaco.size();
    t->contadores->bytes.fetch_add(pedaco.size());
    return {};
  };
  return r;
}

}  // namespace

awaitable<Resultado<Arquivo>> baixar_arquivo(Arquivo entrada, const Cliente& cliente, Contadores& contadores,
                                             Runtime& rt, std::chrono::milliseconds pausa_base) {
  auto destino = caminho_local(entrada.caminho);
  if (!destino) co_return falha(destino.error());
  const fs::path D = *destino;
  auto pasta = co_await em_bloqueio(rt, [&D] { return criar_pastas(D.parent_path()); });
  if (!pasta) co_return falha(pasta.error());
  fs::path parcial = D;
  parcial += ".part";
  const std::string url = url_objeto(url_base(), entrada.sha256);
  {
    auto guarda = co_await contadores.atual.trava.travar();
    contadores.atual.valor = entrada.caminho;
  }

  std::string ultimo;
  for (int k = 0; k < TENTATIVAS_DOWNLOAD; ++k) {
    if (k > 0) co_await dormir(pausa_base * (1 << (k - 1)));

    auto t = std::make_shared<Tentativa>();
    t->contadores = &contadores;
    t->parcial = parcial;
    t->tamanho = entrada.tamanho;
    // g++ 12 destroys a lambda written inside a co_await expression twice, so
    // lambdas that own anything are named first.
    auto preparo = [t] { return preparar(*t); };
    auto preparada = co_await em_bloqueio(rt, std::move(preparo));
    if (!preparada) co_return falha(preparada.error());
    contadores.bytes.fetch_add(t->desde);
    t->contribuicao = t->desde;

    std::optional<std::string> erro;
    if (t->desde < t->tamanho) {
      // Named, not temporaries: g++ 12 destroys temporaries inside co_await twice.
      Pedido pedido{url, std::chrono::milliseconds(0), t->desde};
      Receptor receptor = receptor_para(t);
      auto fim = co_await transferir(cliente, std::move(pedido), std::move(receptor));
      if (!fim.respondeu)
        erro = fim.erro.value_or("sem resposta");
      else if (fim.status < 200 || fim.status > 299)
        erro = "HTTP " + descrever_status(fim.status);
      else if (t->erro_abrir)
        erro = t->erro_abrir;
      else if (fim.erro)
        erro = fim.erro;
    }

    // Close, then compare and move into place, or drop a partial file that cannot be right.
    auto fechamento = [t, &D, &entrada, &erro]() -> Resultado<bool> {
      t->fechar();
      if (erro) {
        if (t->excedeu) ::unlink(t->parcial.c_str());
        return falha(*erro);
      }
      if (t->hash.hex() != entrada.sha256) {
        ::unlink(t->parcial.c_str());
        return falha(MSG_CORROMPIDO);
      }
      // An empty file needs no transfer, so nothing made its partial file yet.
      if (t->tamanho == 0 && t->desde == 0 && t->fd < 0 && !t->abriu) {
        const int fd = ::open(t->parcial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return falha(erro_so(errno));
        ::close(fd);
      }
      ::unlink(D.c_str());
      if (::rename(t->parcial.c_str(), D.c_str()) != 0) return falha(erro_so(errno));
      return true;
    };
    auto fechado = co_await em_bloqueio(rt, std::move(fechamento));
    if (fechado) {
      contadores.arquivos.fetch_add(1);
      co_return std::move(entrada);
    }
    descontar(contadores.bytes, t->contribuicao);
    ultimo = std::move(fechado.error());
  }
  co_return falha(citar(entrada.caminho) + ": " + ultimo);
}

}  // namespace kelvora
