#include "update/blocos_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "arquivos.hpp"
#include "settings.hpp"
#include "update/blocos.hpp"
#include "update/indices_guardados.hpp"
#include "update/paralelo.hpp"
#include "update/sha256.hpp"
#include "tentar.hpp"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

struct HashDeHash {
  std::size_t operator()(const Hash& h) const noexcept {
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// One chunk content still to fetch, where it lies in its pack.
struct Falta {
  std::size_t bloco;  // first index entry with this content
  std::uint64_t posicao;
  std::uint32_t guardado;
  std::uint32_t pacote;
};

// One single-range request: consecutive (or nearly) chunks of one pack.
struct Faixa {
  std::uint32_t pacote = 0;
  std::uint64_t desde = 0, ate = 0;
  std::vector<Falta> itens;
};

// What the transfers of one file share; each chunk content is written by one transfer only.
struct Montagem {
  Indice indice;
  std::vector<std::uint64_t> offsets;  // of each index entry in the new file
  std::unordered_map<Hash, std::vector<std::size_t>, HashDeHash> por_hash;
  std::vector<std::uint8_t> feito;
  int fd = -1;
  fs::path parcial;
  Contadores* contadores = nullptr;
  std::atomic<std::uint64_t> contribuicao{0};

  ~Montagem() {
    if (fd >= 0) ::close(fd);
  }
  void contar(std::uint64_t n) {
    contribuicao += n;
    contadores->bytes.fetch_add(n);
  }
  // Writes the content at every place of the new file that holds it.
  Resultado<void> colocar(const Hash& h, std::string_view bytes) {
    auto it = por_hash.find(h);
    if (it == por_hash.end()) return {};
    for (std::size_t i : it->second) {
      if (feito[i]) continue;
      std::string_view resto = bytes;
      std::uint64_t onde = offsets[i];
      while (!resto.empty()) {
        const ssize_t n = ::pwrite(fd, resto.data(), resto.size(), static_cast<off_t>(onde));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return falha(erro_so(errno));
        resto.remove_prefix(static_cast<std::size_t>(n));
        onde += static_cast<std::uint64_t>(n);
      }
      feito[i] = 1;
      contar(bytes.size());
    }
    return {};
  }
};

Resultado<void> ler_em(int fd, std::string& buf, std::uint64_t onde, std::size_t n) {
  buf.resize(n);
  std::size_t lido = 0;
  while (lido < n) {
    const ssize_t r = ::pread(fd, buf.data() + lido, n - lido, static_cast<off_t>(onde + lido));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return falha(erro_so(errno));
    if (r == 0) break;
    lido += static_cast<std::size_t>(r);
  }
  buf.resize(lido);
  return {};
}

// Hashes the chunks at `trechos` (offset, size, expected hash) of `fd` on every
// core; `achou(k, bytes)` is called, one call at a time, for each that matches.
// Gives whether every one matched.
struct Trecho {
  std::uint64_t onde;
  std::uint32_t tamanho;
  const Hash* sha;
};
template <class F>
Resultado<bool> conferir_trechos(int fd, const std::vector<Trecho>& trechos, F achou) {
  std::atomic<std::size_t> proximo{0};
  std::atomic<bool> todos{true};
  std::mutex trava;
  std::optional<std::string> erro;
  auto trabalhar = [&] {
    std::string buf;
    for (std::size_t k; (k = proximo.fetch_add(1)) < trechos.size();) {
      const Trecho& t = trechos[k];
      if (auto r = ler_em(fd, buf, t.onde, t.tamanho); !r) {
        const std::lock_guard g(trava);
        erro = r.error();
        proximo = trechos.size();
        return;
      }
      if (buf.size() != t.tamanho || sha256_de(buf) != *t.sha) {
        todos = false;
        continue;
      }
      const std::lock_guard g(trava);
      if (erro) return;
      if (auto r = achou(k, std::string_view(buf)); !r) {
        erro = r.error();
        proximo = trechos.size();
        return;
      }
    }
  };
  em_fios(std::min<std::size_t>(fios_de_hash(), std::max<std::size_t>(trechos.size(), 1)), trabalhar);
  if (erro) return falha(std::move(*erro));
  return todos.load();
}

// Reads the installed file's chunks by offset through its recorded index; only the
// ones the new file needs. False when one of them no longer matches.
Resultado<bool> reaproveitar_por_indice(Montagem& m, const fs::path& destino, const Indice& antigo) {
  const int fd = ::open(destino.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Fechar {
    int fd;
    ~Fechar() { ::close(fd); }
  } fechar{fd};
  std::vector<Trecho> trechos;
  std::unordered_map<Hash, bool, HashDeHash> vistos;
  std::uint64_t onde = 0;
  for (const Bloco& b : antigo.blocos) {
    if (m.por_hash.contains(b.sha) && vistos.emplace(b.sha, true).second) trechos.push_back({onde, b.tamanho, &b.sha});
    onde += b.tamanho;
  }
  return conferir_trechos(fd, trechos, [&m, &trechos](std::size_t k, std::string_view bytes) {
    return m.colocar(*trechos[k].sha, bytes);
  });
}

// Cuts the installed file afresh: the cutting runs here while the hashing of each
// batch of chunks is spread over every core.
Resultado<void> cortar_e_reaproveitar(Montagem& m, const fs::path& destino) {
  const unsigned fios = fios_de_hash();
  const std::size_t LOTE = std::size_t{fios} * (4u << 20);
  std::string lote;
  std::vector<std::pair<std::size_t, std::size_t>> pedacos;
  std::vector<Hash> hashes;
  auto esvaziar = [&]() -> Resultado<void> {
    hashes.resize(pedacos.size());
    std::atomic<std::size_t> proximo{0};
    auto trabalhar = [&] {
      for (std::size_t k; (k = proximo.fetch_add(1)) < pedacos.size();)
        hashes[k] = sha256_de(std::string_view(lote).substr(pedacos[k].first, pedacos[k].second));
    };
    em_fios(std::min<std::size_t>(fios, std::max<std::size_t>(pedacos.size(), 1)), trabalhar);
    for (std::size_t k = 0; k < pedacos.size(); ++k)
      if (m.por_hash.contains(hashes[k]))
        if (auto r = m.colocar(hashes[k], std::string_view(lote).substr(pedacos[k].first, pedacos[k].second)); !r)
          return r;
    lote.clear();
    pedacos.clear();
    return {};
  };
  // Unreadable installed file: only means nothing to reuse.
  (void)cortar_arquivo(destino, [&](std::uint64_t, std::string_view bytes) -> Resultado<void> {
    pedacos.emplace_back(lote.size(), bytes.size());
    lote.append(bytes);
    if (lote.size() >= LOTE) return esvaziar();
    return {};
  });
  return esvaziar();
}

// Finds what is already on disk: chunks verified in the partial file, then chunks
// of the installed file, read by offset through its recorded index (`antigo`) or
// cut afresh, copied to their new places.
Resultado<void> aproveitar_locais(Montagem& m, const fs::path& destino, const Indice* antigo) {
  m.fd = ::open(m.parcial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (m.fd < 0) return falha(erro_so(errno));
  struct stat st;
  if (::fstat(m.fd, &st) != 0) return falha(erro_so(errno));
  auto tamanho_parcial = static_cast<std::uint64_t>(st.st_size);
  if (tamanho_parcial > m.indice.tamanho) {
    if (::ftruncate(m.fd, 0) != 0) return falha(erro_so(errno));
    tamanho_parcial = 0;
  }
  std::vector<Trecho> trechos;
  std::vector<std::size_t> lugares;
  for (std::size_t i = 0; i < m.indice.blocos.size(); ++i) {
    const Bloco& b = m.indice.blocos[i];
    if (m.offsets[i] + b.tamanho > tamanho_parcial) continue;
    trechos.push_back({m.offsets[i], b.tamanho, &b.sha});
    lugares.push_back(i);
  }
  auto marcar = [&m, &lugares](std::size_t k, std::string_view bytes) -> Resultado<void> {
    m.feito[lugares[k]] = 1;
    m.contar(bytes.size());
    return {};
  };
  if (auto r = conferir_trechos(m.fd, trechos, marcar); !r) return falha(r.error());
  struct stat sd;
  if (::lstat(destino.c_str(), &sd) == 0 && S_ISREG(sd.st_mode)) {
    if (antigo) {
      KELVORA_TENTAR_EM(inteiro, reaproveitar_por_indice(m, destino, *antigo));
      if (*inteiro) return {};
    }
    return cortar_e_reaproveitar(m, destino);
  }
  return {};
}

std::vector<Faixa> planejar(const Montagem& m) {
  std::vector<Falta> faltas;
  for (const auto& [h, lugares] : m.por_hash) {
    const bool falta = std::any_of(lugares.begin(), lugares.end(), [&m](std::size_t i) { return !m.feito[i]; });
    if (!falta) continue;
    const Bloco& b = m.indice.blocos[lugares.front()];
    faltas.push_back(Falta{lugares.front(), b.posicao, b.guardado, b.pacote});
  }
  std::sort(faltas.begin(), faltas.end(),
            [](const Falta& a, const Falta& b) { return std::tie(a.pacote, a.posicao) < std::tie(b.pacote, b.posicao); });
  std::vector<Faixa> faixas;
  for (const Falta& f : faltas) {
    // A small gap (chunks already held) costs less than another request.
    if (!faixas.empty() && faixas.back().pacote == f.pacote && f.posicao >= faixas.back().ate &&
        f.posicao - faixas.back().ate <= BLOCO_MAXIMO && f.posicao + f.guardado - faixas.back().desde <= FAIXA_MAXIMA) {
      faixas.back().ate = f.posicao + f.guardado;
      faixas.back().itens.push_back(f);
      continue;
    }
    faixas.push_back(Faixa{f.pacote, f.posicao, f.posicao + f.guardado, {f}});
  }
  return faixas;
}

// Streams one range's body, opening and checking each chunk as it completes.
struct Leitura {
  Montagem* m = nullptr;
  const Faixa* faixa = nullptr;
  std::uint64_t pos = 0;  // offset in the pack of the next body byte
  std::size_t k = 0;      // next item
  std::string atual;
  std::optional<std::string> erro;
  bool status_ok = false;

  Resultado<void> receber(std::string_view pedaco) {
    while (!pedaco.empty()) {
      if (k >= faixa->itens.size()) return falha("bloco além da faixa pedida");
      const Falta& f = faixa->itens[k];
      if (pos < f.posicao) {  // gap bytes: chunks held already
        const auto pula = static_cast<std::size_t>(std::min<std::uint64_t>(f.posicao - pos, pedaco.size()));
        pedaco.remove_prefix(pula);
        pos += pula;
        continue;
      }
      const std::size_t quer = f.guardado - atual.size();
      const std::size_t n = std::min(quer, pedaco.size());
      atual.append(pedaco.substr(0, n));
      pedaco.remove_prefix(n);
      pos += n;
      if (atual.size() < f.guardado) continue;
      const Bloco& b = m->indice.blocos[f.bloco];
      KELVORA_TENTAR_EM(bytes, abrir_bloco(atual, b.tamanho));
      if (sha256_de(*bytes) != b.sha) return falha("bloco chegou corrompido");
      if (auto w = m->colocar(b.sha, *bytes); !w) return w;
      atual.clear();
      ++k;
    }
    return {};
  }
};

void descontar(std::atomic<std::uint64_t>& contador, std::uint64_t n) {
  std::uint64_t atual = contador.load();
  while (!contador.compare_exchange_weak(atual, atual - std::min(atual, n))) {
  }
}

}  // namespace

awaitable<Resultado<Arquivo>> montar_por_blocos(const Arquivo& entrada, const Cliente& cliente,
                                                Contadores& contadores, Runtime& rt, const Registro* registro) {
  // A copy: the caller's record may change while this file comes.
  const std::optional<Registro> instalado = registro ? std::optional<Registro>(*registro) : std::nullopt;
  if (!entrada.indice) co_return falha("sem índice de blocos");
  const auto nome_indice = de_hex(*entrada.indice);
  if (!nome_indice) co_return falha("índice de blocos com nome inválido");
  KELVORA_CO_TENTAR_EM(destino, caminho_local(entrada.caminho));
  const fs::path D = *destino;

  // The index, authenticated through the signed manifest by its hash.
  const std::string base = url_base();
  auto resposta = co_await obter(cliente, url_indice(base, *entrada.indice), std::chrono::milliseconds(0),
                                 static_cast<std::size_t>(limite_indice(entrada.tamanho)));
  if (!resposta) co_return falha(resposta.error());
  if (resposta->status != 200) co_return falha("índice de blocos: HTTP " + descrever_status(resposta->status));
  if (sha256_de(resposta->corpo) != *nome_indice) co_return falha("índice de blocos chegou corrompido");
  KELVORA_CO_TENTAR_EM(indice, ler_indice(resposta->corpo));
  if (indice->tamanho != entrada.tamanho) co_return falha("índice de blocos de outro tamanho");
  auto bytes_indice = std::make_shared<std::string>(std::move(resposta->corpo));
  resposta->corpo = std::string();

  // The installed file's own index, when the state records one for the content
  // still there: its chunks are then read by offset instead of cut afresh.
  auto antigo = std::make_shared<std::optional<Indice>>();
  auto bytes_antigo = std::make_shared<std::string>();
  if (instalado && instalado->indice) {
    auto procurar = [D, reg = *instalado, antigo]() -> bool {
      struct stat st;
      if (::lstat(D.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          static_cast<std::uint64_t>(st.st_size) != reg.tamanho || tempo_modificacao(D) != reg.mtime)
        return false;
      *antigo = indice_guardado(*reg.indice);
      return true;
    };
    const bool vale = co_await em_bloqueio(rt, std::move(procurar));
    if (vale && !*antigo) {
      const std::string nome = *instalado->indice;
      auto r = co_await obter(cliente, url_indice(base, nome), std::chrono::milliseconds(0),
                              static_cast<std::size_t>(limite_indice(instalado->tamanho)));
      if (r && r->status == 200 && hex(sha256_de(r->corpo)) == nome)
        if (auto x = ler_indice(r->corpo); x && x->tamanho == instalado->tamanho) {
          *antigo = std::move(*x);
          *bytes_antigo = std::move(r->corpo);
        }
    }
  }

  auto m = std::make_shared<Montagem>();
  m->contadores = &contadores;
  m->parcial = D;
  m->parcial += ".part";
  m->indice = std::move(*indice);
  m->offsets.resize(m->indice.blocos.size());
  m->feito.assign(m->indice.blocos.size(), 0);
  std::uint64_t o = 0;
  for (std::size_t i = 0; i < m->indice.blocos.size(); ++i) {
    m->offsets[i] = o;
    o += m->indice.blocos[i].tamanho;
    m->por_hash[m->indice.blocos[i].sha].push_back(i);
  }

  // Whatever goes wrong from here leaves only the verified leading chunks in the
  // partial file, which the whole-object download resumes from.
  auto desistir = [m, &rt](std::string msg) -> awaitable<Resultado<Arquivo>> {
    auto encurtar = [m] {
      if (m->fd < 0) return;
      std::uint64_t prefixo = 0;
      for (std::size_t i = 0; i < m->feito.size() && m->feito[i]; ++i) prefixo += m->indice.blocos[i].tamanho;
      if (::ftruncate(m->fd, static_cast<off_t>(prefixo)) != 0) ::unlink(m->parcial.c_str());
    };
    co_await em_bloqueio(rt, std::move(encurtar));
    descontar(m->contadores->bytes, m->contribuicao.load());
    co_return falha(std::move(msg));
  };

  auto preparo = [m, D, nome = *entrada.indice, bytes_indice, antigo, bytes_antigo,
                  nome_antigo = instalado ? instalado->indice : std::nullopt]() -> Resultado<void> {
    // Kept for a repair and the next update; the state names what stays.
    guardar_indice(nome, *bytes_indice);
    if (!bytes_antigo->empty()) guardar_indice(*nome_antigo, *bytes_antigo);
    *bytes_indice = std::string();
    *bytes_antigo = std::string();
    if (auto p = criar_pastas(D.parent_path()); !p) return p;
    return aproveitar_locais(*m, D, *antigo ? &**antigo : nullptr);
  };
  auto preparado = co_await em_bloqueio(rt, std::move(preparo));
  if (!preparado) co_return co_await desistir(preparado.error());

  const std::vector<Faixa> faixas = planejar(*m);
  std::size_t proxima = 0;
  std::optional<std::string> erro;
  auto trabalhador = [&]() -> awaitable<void> {
    while (!erro && proxima < faixas.size()) {
      const Faixa& f = faixas[proxima++];
      auto leitura = std::make_shared<Leitura>();
      leitura->m = m.get();
      leitura->faixa = &f;
      leitura->pos = f.desde;
      Receptor receptor;
      receptor.cabecalhos = [leitura](long status) { return leitura->status_ok = (status == 206); };
      receptor.corpo = [leitura](std::string_view pedaco) { return leitura->receber(pedaco); };
      Pedido pedido{.url = url_pacote(base, hex(m->indice.pacotes[f.pacote])), .desde = f.desde, .ate = f.ate};
      auto fim = co_await transferir(cliente, std::move(pedido), std::move(receptor));
      if (!fim.respondeu) erro = fim.erro.value_or("sem resposta");
      else if (!leitura->status_ok) erro = "pacote de blocos: HTTP " + descrever_status(fim.status);
      else if (fim.erro) erro = fim.erro;
      else if (leitura->k != f.itens.size()) erro = "pacote de blocos incompleto";
    }
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (trabalhador() && trabalhador() && trabalhador() && trabalhador());
  if (erro) co_return co_await desistir(*erro);

  auto fechamento = [m, D, sha = entrada.sha256]() -> Resultado<void> {
    if (std::find(m->feito.begin(), m->feito.end(), 0) != m->feito.end()) return falha("faltaram blocos");
    if (::ftruncate(m->fd, static_cast<off_t>(m->indice.tamanho)) != 0) return falha(erro_so(errno));
    ::close(m->fd);
    m->fd = -1;
    KELVORA_TENTAR_EM(h, sha256_arquivo(m->parcial));
    if (*h != sha) {
      ::unlink(m->parcial.c_str());
      return falha(MSG_CORROMPIDO);
    }
    ::unlink(D.c_str());
    if (::rename(m->parcial.c_str(), D.c_str()) != 0) return falha(erro_so(errno));
    return {};
  };
  auto fechado = co_await em_bloqueio(rt, std::move(fechamento));
  if (!fechado) co_return co_await desistir(fechado.error());
  co_return entrada;
}

awaitable<Resultado<Arquivo>> baixar_com_blocos(Arquivo entrada, const Cliente& cliente, Contadores& contadores,
                                                Runtime& rt, std::chrono::milliseconds pausa_base,
                                                std::chrono::seconds parada, const Registro* instalado) {
  if (entrada.indice) {
    const std::string caminho = entrada.caminho;
    co_await marcar_em_curso(contadores, caminho, true);
    auto r = co_await montar_por_blocos(entrada, cliente, contadores, rt, instalado);
    co_await marcar_em_curso(contadores, caminho, false);
    // Counted once no longer under way, as the whole-object path does.
    if (r) {
      contadores.arquivos.fetch_add(1);
      co_return r;
    }
  }
  co_return co_await baixar_arquivo(std::move(entrada), cliente, contadores, rt, pausa_base, parada);
}

}  // namespace kelvora
