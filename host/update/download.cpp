#include "update/download.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "arquivos.hpp"
#include "settings.hpp"
#include "texto.hpp"
#include "update/sha256.hpp"
#include "tentar.hpp"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

// One attempt's bytes, shared between the task and the transfer thread (one at a time).
struct Tentativa {
  Contadores* contadores = nullptr;
  fs::path parcial;
  std::uint64_t tamanho = 0;
  std::uint64_t desde = 0;       // resume offset
  std::uint64_t no_disco = 0;    // bytes in the partial file
  std::uint64_t recebidos = 0;   // body bytes that arrived in this attempt
  std::uint64_t crescimento = 0; // added to the total when the resume was refused
  Sha256 hash;
  // The partial file, open (appending) and locked from the preparation to the
  // end of the attempt.
  int fd = -1;
  // Another process holds the partial file's lock: this attempt sends nothing.
  bool ocupado = false;
  std::optional<std::string> erro_abrir;
  bool excedeu = false;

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

// The partial file, created when missing. Only a regular file that we made: not
// through a link planted at its name (O_NOFOLLOW), and never blocking on a named
// pipe (O_NONBLOCK, then fstat). Anything else at that name is not a partial
// file: its name is removed (which touches nothing a link points to) and a fresh
// file made in its place, exclusively.
Resultado<int> abrir_parcial(const fs::path& parcial) {
  constexpr int MODO = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(parcial.c_str(), MODO | O_CREAT, 0666);
  bool estranho = fd < 0 && errno == ELOOP;
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return falha(erro_so(e));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      fd = -1;
      estranho = true;
    }
  }
  if (estranho) {
    if (::unlink(parcial.c_str()) != 0) return falha(erro_so(errno));
    fd = ::open(parcial.c_str(), MODO | O_CREAT | O_EXCL, 0666);
  }
  if (fd < 0) return falha(erro_so(errno));
  ::fcntl(fd, F_SETFL, O_APPEND);  // blocking again: it is a regular file
  return fd;
}

// Opens and locks the partial file, then works out the resume offset and the hash
// of the bytes already held; the outer failure ends the whole call (partial file
// unreadable).
Resultado<void> preparar(Tentativa& t) {
  KELVORA_TENTAR_EM(fd, abrir_parcial(t.parcial));
  t.fd = *fd;
  // Two launchers sharing a game folder (each with its own data folder) must never
  // write one partial file at once: the second waits for a later attempt.
  while (::flock(t.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    t.fechar();
    if (e == EWOULDBLOCK) {
      t.ocupado = true;
      return {};
    }
    return falha(erro_so(e));
  }
  struct stat st;
  if (::fstat(t.fd, &st) != 0) {
    const int e = errno;
    t.fechar();
    return falha(erro_so(e));
  }
  t.desde = static_cast<std::uint64_t>(st.st_size);
  if (t.desde > t.tamanho) {
    if (::ftruncate(t.fd, 0) != 0) {
      const int e = errno;
      t.fechar();
      return falha(erro_so(e));
    }
    t.desde = 0;
  }
  t.hash.reiniciar();
  if (t.desde > 0)
    if (auto r = sha256_de_descritor(t.fd, t.hash); !r) {
      t.fechar();
      return r;
    }
  t.no_disco = t.desde;
  return {};
}

Receptor receptor_para(const std::shared_ptr<Tentativa>& t) {
  Receptor r;
  r.cabecalhos = [t](long status) {
    if (status < 200 || status > 299) return false;
    if (status != 206) {
      // The whole file is coming: start over; the bytes held no longer spare
      // their share of the travel.
      t->hash.reiniciar();
      t->crescimento = t->no_disco;
      t->contadores->total.fetch_add(t->crescimento);
      t->no_disco = 0;
      if (::ftruncate(t->fd, 0) != 0) {
        t->erro_abrir = erro_so(errno);
        return false;
      }
    }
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
    t->recebidos += pedaco.size();
    t->contadores->bytes.fetch_add(pedaco.size());
    return {};
  };
  return r;
}

// Whether the partial file's name still leads to the file this attempt wrote.
bool mesmo_arquivo(int fd, const fs::path& caminho) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::lstat(caminho.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}


awaitable<Resultado<Arquivo>> tentativas(Arquivo entrada, const Cliente& cliente, Contadores& contadores,
                                         Runtime& rt, std::chrono::milliseconds pausa_base,
                                         std::chrono::seconds parada, Etapa etapa);

}  // namespace

void prever(Contadores& c, std::uint64_t& parcela, std::uint64_t nova) {
  // Unsigned wrap-around adds the (possibly negative) difference.
  c.total.fetch_add(nova - parcela);
  parcela = nova;
}

awaitable<void> marcar_em_curso(Contadores& c, const std::string& caminho, bool entra) {
  auto guarda = co_await c.em_curso.trava.travar();
  auto& lista = c.em_curso.valor;
  if (entra) {
    lista.push_back(caminho);
  } else if (auto it = std::find(lista.begin(), lista.end(), caminho); it != lista.end()) {
    lista.erase(it);
  }
}

awaitable<Resultado<Arquivo>> baixar_arquivo(Arquivo entrada, const Cliente& cliente, Contadores& contadores,
                                             Runtime& rt, std::chrono::milliseconds pausa_base,
                                             std::chrono::seconds parada, Etapa etapa) {
  // In flight from here to the end, pauses between attempts included.
  const std::string caminho = entrada.caminho;
  co_await marcar_em_curso(contadores, caminho, true);
  auto r = co_await tentativas(std::move(entrada), cliente, contadores, rt, pausa_base, parada, etapa);
  co_await marcar_em_curso(contadores, caminho, false);
  // Counted once no longer under way, so no event pairs the new count with this file.
  if (r) contadores.arquivos.fetch_add(1);
  co_return r;
}

namespace {

awaitable<Resultado<Arquivo>> tentativas(Arquivo entrada, const Cliente& cliente, Contadores& contadores,
                                         Runtime& rt, std::chrono::milliseconds pausa_base,
                                         std::chrono::seconds parada, Etapa etapa) {
  std::uint64_t propria = 0;
  std::uint64_t& parcela = etapa.parcela ? *etapa.parcela : propria;
  // Bytes that came for this file over every attempt: its share once it ends.
  std::uint64_t vieram = etapa.ja_vieram;
  // However the call ends, the share is then what came.
  struct Acertar {
    Contadores& c;
    std::uint64_t& parcela;
    const std::uint64_t& vieram;
    ~Acertar() { prever(c, parcela, vieram); }
  } acertar{contadores, parcela, vieram};
  KELVORA_CO_TENTAR_EM(destino, caminho_local(entrada.caminho));
  const fs::path D = *destino;
  KELVORA_CO_TENTAR_EM(pasta, co_await em_bloqueio(rt, [&D] { return criar_pastas(D.parent_path()); }));
  fs::path parcial = D;
  parcial += ".part";
  const std::string url = url_objeto(url_base(), entrada.sha256.texto());

  std::string ultimo;
  for (int k = 0; k < TENTATIVAS_DOWNLOAD; ++k) {
    if (k > 0) co_await dormir(pausa_base * (1 << (k - 1)));

    auto t = std::make_shared<Tentativa>();
    t->contadores = &contadores;
    t->parcial = parcial;
    t->tamanho = entrada.tamanho;
    // Named first: see "g++ 12" in ARCHITECTURE.md.
    auto preparo = [t] { return preparar(*t); };
    KELVORA_CO_TENTAR_EM(preparada, co_await em_bloqueio(rt, std::move(preparo)));
    if (t->ocupado) {
      ultimo = MSG_PARCIAL_EM_USO;
      continue;
    }
    // What is known now: what came so far, and the rest of the file from the resume offset.
    prever(contadores, parcela, vieram + (t->tamanho - t->desde));

    std::optional<std::string> erro;
    if (t->desde < t->tamanho) {
      // Named, not temporaries (see "g++ 12" in ARCHITECTURE.md).
      Pedido pedido{url, std::chrono::milliseconds(0), t->desde};
      pedido.parada = parada;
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
      vieram += t->recebidos;
      parcela += t->crescimento;
    }

    // Compare and move into place (the lock held until then), or drop a partial
    // file that cannot be right. A staged run leaves the verified partial file.
    const bool no_parcial = etapa.no_parcial;
    auto fechamento = [t, &D, &entrada, &erro, no_parcial]() -> Resultado<bool> {
      struct Fechar {
        Tentativa& t;
        ~Fechar() { t.fechar(); }
      } fechar{*t};
      if (erro) {
        // Nothing worth keeping for the next attempt.
        if (t->excedeu || t->no_disco == 0) ::unlink(t->parcial.c_str());
        return falha(*erro);
      }
      struct stat st;
      // The file must hold exactly the bytes hashed, under the name about to be moved.
      const bool inteiro = ::fstat(t->fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == t->tamanho &&
                           mesmo_arquivo(t->fd, t->parcial);
      if (entrada.sha256 != t->hash.fim() || !inteiro) {
        ::unlink(t->parcial.c_str());
        return falha(MSG_CORROMPIDO);
      }
      if (no_parcial) return true;
      ::unlink(D.c_str());
      if (::rename(t->parcial.c_str(), D.c_str()) != 0) return falha(erro_so(errno));
      return true;
    };
    auto fechado = co_await em_bloqueio(rt, std::move(fechamento));
    if (fechado) co_return std::move(entrada);
    ultimo = std::move(fechado.error());
  }
  co_return falha(citar(entrada.caminho) + ": " + ultimo);
}

}  // namespace

}  // namespace kelvora
