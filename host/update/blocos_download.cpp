#include "update/blocos_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <tuple>

#include "arquivos.hpp"
#include "settings.hpp"
#include "update/blocos.hpp"
#include "update/sha256.hpp"
#include "tentar.hpp"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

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
  // Entries in order of content (then place): the places of one content are a
  // run, found by binary search; 4 bytes per chunk where a hash map took ~120.
  std::vector<std::uint32_t> por_hash;
  std::vector<std::uint8_t> feito;
  int fd = -1;
  fs::path parcial;
  Contadores* contadores = nullptr;
  // Stored bytes that arrived for this file (the four transfers add at once).
  std::atomic<std::uint64_t> recebidos{0};

  ~Montagem() {
    if (fd >= 0) ::close(fd);
  }
  void contar(std::uint64_t n) {
    recebidos += n;
    contadores->bytes.fetch_add(n);
  }
  std::span<const std::uint32_t> lugares(const Hash& h) const {
    const auto [a, b] = std::equal_range(por_hash.begin(), por_hash.end(), h, MenorConteudo{this});
    return {a, b};
  }
  struct MenorConteudo {
    const Montagem* m;
    bool operator()(std::uint32_t i, const Hash& h) const { return m->indice.blocos[i].sha < h; }
    bool operator()(const Hash& h, std::uint32_t i) const { return h < m->indice.blocos[i].sha; }
  };
  // Writes the content at every place of the new file that holds it.
  Resultado<void> colocar(const Hash& h, std::string_view bytes) {
    for (std::size_t i : lugares(h)) {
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

// Finds what is already on disk: chunks verified in the partial file, then chunks
// of the installed file (cut afresh) copied to their new places.
Resultado<void> aproveitar_locais(Montagem& m, const fs::path& destino) {
  m.fd = ::open(m.parcial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (m.fd < 0) return falha(erro_so(errno));
  struct stat st;
  if (::fstat(m.fd, &st) != 0) return falha(erro_so(errno));
  auto tamanho_parcial = static_cast<std::uint64_t>(st.st_size);
  if (tamanho_parcial > m.indice.tamanho) {
    if (::ftruncate(m.fd, 0) != 0) return falha(erro_so(errno));
    tamanho_parcial = 0;
  }
  std::string buf;
  for (std::size_t i = 0; i < m.indice.blocos.size(); ++i) {
    const Bloco& b = m.indice.blocos[i];
    if (m.offsets[i] + b.tamanho > tamanho_parcial) continue;
    if (auto r = ler_em(m.fd, buf, m.offsets[i], b.tamanho); !r) return r;
    if (buf.size() == b.tamanho && id_bloco(buf, m.indice) == b.sha) m.feito[i] = 1;
  }
  struct stat sd;
  if (::lstat(destino.c_str(), &sd) == 0 && S_ISREG(sd.st_mode)) {
    // Unreadable installed file: only means nothing to reuse.
    (void)cortar_arquivo(destino, m.indice.corte, [&m](std::uint64_t, std::string_view bytes) -> Resultado<void> {
      return m.colocar(id_bloco(bytes, m.indice), bytes);
    });
  }
  return {};
}

std::vector<Faixa> planejar(const Montagem& m) {
  std::vector<Falta> faltas;
  for (std::size_t k = 0; k < m.por_hash.size();) {
    const auto lugares = m.lugares(m.indice.blocos[m.por_hash[k]].sha);
    k += lugares.size();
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
    // Every byte of the range travelled, gap bytes too.
    m->contar(pedaco.size());
    while (!pedaco.empty()) {
      if (k >= faixa->itens.size()) return falha("bloco além da faixa pedida");
      const Falta& f = faixa->itens[k];
      if (pos < f.posicao) {  // gap bytes: chunks held already
        const auto pula = static_cast<std::size_t>(std::min<std::uint64_t>(f.posicao - pos, pedaco.size()));
        pedaco.remove_prefix(pula);
        pos += pula;
        continue;
      }
      if (atual.empty()) atual.reserve(f.guardado);  // frames are large: no growth slack
      const std::size_t quer = f.guardado - atual.size();
      const std::size_t n = std::min(quer, pedaco.size());
      atual.append(pedaco.substr(0, n));
      pedaco.remove_prefix(n);
      pos += n;
      if (atual.size() < f.guardado) continue;
      const Bloco& b = m->indice.blocos[f.bloco];
      KELVORA_TENTAR_EM(bytes, abrir_bloco(atual, b.tamanho));
      if (id_bloco(*bytes, m->indice) != b.sha) return falha("bloco chegou corrompido");
      if (auto w = m->colocar(b.sha, *bytes); !w) return w;
      atual.clear();
      ++k;
    }
    return {};
  }
};


fs::path pasta_indices() { return pasta_dados() / "indices"; }

// The run's local copy of an index, when present and still the named bytes.
std::optional<std::string> indice_guardado(const std::string& nome_hex, const Hash& nome) {
  auto bytes = ler_arquivo_regular(pasta_indices() / nome_hex);
  if (!bytes || sha256_de(*bytes) != nome) return std::nullopt;
  return std::move(*bytes);
}

// Kept so that a resumed run plans without fetching the index again; a failure to
// keep it only costs that.
void guardar_indice(const std::string& nome_hex, std::string_view bytes) {
  const fs::path pasta = pasta_indices();
  if (!criar_pastas(pasta)) return;
  const fs::path tmp = pasta / (nome_hex + ".tmp");
  if (escrever_arquivo_novo(tmp, bytes)) {
    if (::rename(tmp.c_str(), (pasta / nome_hex).c_str()) != 0) ::unlink(tmp.c_str());
  }
}

struct IndiceObtido {
  Indice indice;
  std::uint64_t viajou = 0;  // bytes that travelled for it
};

// The index, authenticated through the signed manifest by its hash: the local
// copy, or the server's (then kept).
awaitable<Resultado<IndiceObtido>> obter_indice(const Arquivo& entrada, const Cliente& cliente,
                                                Contadores& contadores, Runtime& rt) {
  if (!entrada.indice) co_return falha("sem índice de blocos");
  const auto nome = de_hex(*entrada.indice);
  if (!nome) co_return falha("índice de blocos com nome inválido");
  const std::string nome_hex = *entrada.indice;
  const Hash h = *nome;
  auto ler_local = [nome_hex, h] { return indice_guardado(nome_hex, h); };
  std::optional<std::string> bytes = co_await em_bloqueio(rt, std::move(ler_local));
  IndiceObtido r;
  if (!bytes) {
    auto resposta = co_await obter(cliente, url_indice(url_base(), nome_hex), std::chrono::milliseconds(0),
                                   static_cast<std::size_t>(limite_indice(entrada.tamanho)));
    if (!resposta) co_return falha(resposta.error());
    r.viajou = resposta->corpo.size();
    if (resposta->status != 200) co_return falha("índice de blocos: HTTP " + descrever_status(resposta->status));
    if (sha256_de(resposta->corpo) != h) co_return falha("índice de blocos chegou corrompido");
    bytes = std::move(resposta->corpo);
    auto guardar = [nome_hex, &bytes] { guardar_indice(nome_hex, *bytes); };
    co_await em_bloqueio(rt, std::move(guardar));
  }
  auto lido = ler_indice(*bytes);
  if (!lido) co_return falha(lido.error());
  if (lido->tamanho != entrada.tamanho) co_return falha("índice de blocos de outro tamanho");
  bytes.reset();
  if (lido->tabela) {
    // With no installed file to reuse, the frames (the file compressed in a few
    // large runs) cost less than its chunks, and the chunk table is not needed.
    KELVORA_CO_TENTAR_EM(destino, caminho_local(entrada.caminho));
    auto ha_instalado = [D = *destino] {
      struct stat st;
      return ::lstat(D.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    };
    if (!co_await em_bloqueio(rt, std::move(ha_instalado))) {
      usar_quadros(*lido);
    } else {
      // The table, authenticated by its hash in the index: kept beside the index.
      const Hash ht = *lido->tabela;
      const std::string nome_tabela = hex(ht);
      auto ler_tabela_local = [nome_tabela, ht] { return indice_guardado(nome_tabela, ht); };
      std::optional<std::string> tabela = co_await em_bloqueio(rt, std::move(ler_tabela_local));
      if (!tabela) {
        auto resposta = co_await obter(cliente, url_indice(url_base(), nome_tabela), std::chrono::milliseconds(0),
                                       static_cast<std::size_t>(lido->tamanho_tabela));
        if (!resposta) co_return falha(resposta.error());
        r.viajou += resposta->corpo.size();
        if (resposta->status != 200) co_return falha("tabela de blocos: HTTP " + descrever_status(resposta->status));
        if (sha256_de(resposta->corpo) != ht) co_return falha("tabela de blocos chegou corrompida");
        tabela = std::move(resposta->corpo);
        auto guardar = [nome_tabela, &tabela] { guardar_indice(nome_tabela, *tabela); };
        co_await em_bloqueio(rt, std::move(guardar));
      }
      KELVORA_CO_TENTAR(ler_tabela(*tabela, *lido));
    }
  }
  r.indice = std::move(*lido);
  // Counted once accepted: an index refused leaves the count (a slight undercount
  // on a rare path) rather than bytes no share would hold.
  contadores.bytes.fetch_add(r.viajou);
  co_return r;
}

std::shared_ptr<Montagem> montagem_para(Indice indice, const fs::path& destino, Contadores& contadores) {
  auto m = std::make_shared<Montagem>();
  m->contadores = &contadores;
  m->parcial = destino;
  m->parcial += ".part";
  m->indice = std::move(indice);
  m->offsets.resize(m->indice.blocos.size());
  m->feito.assign(m->indice.blocos.size(), 0);
  std::uint64_t o = 0;
  for (std::size_t i = 0; i < m->indice.blocos.size(); ++i) {
    m->offsets[i] = o;
    o += m->indice.blocos[i].tamanho;
  }
  m->por_hash.resize(m->indice.blocos.size());
  for (std::size_t i = 0; i < m->por_hash.size(); ++i) m->por_hash[i] = static_cast<std::uint32_t>(i);
  std::sort(m->por_hash.begin(), m->por_hash.end(), [&b = m->indice.blocos](std::uint32_t x, std::uint32_t y) {
    return std::tie(b[x].sha, x) < std::tie(b[y].sha, y);
  });
  return m;
}

std::uint64_t bytes_das_faixas(const std::vector<Faixa>& faixas) {
  std::uint64_t n = 0;
  for (const Faixa& f : faixas) n += f.ate - f.desde;
  return n;
}

}  // namespace

void apagar_indices_guardados() {
  std::error_code ec;
  // Links inside are removed, never followed.
  fs::remove_all(pasta_indices(), ec);
}

bool blocos_desligados() {
  static const bool sem_blocos = [] {
    const char* v = std::getenv("KELVORA_SEM_BLOCOS");
    return v && std::string_view(v) == "1";
  }();
  return sem_blocos;
}

awaitable<Resultado<PlanoBlocos>> planejar_blocos(const Arquivo& entrada, const Cliente& cliente,
                                                  Contadores& contadores, Runtime& rt) {
  if (blocos_desligados()) co_return falha("blocos desligados");
  KELVORA_CO_TENTAR_EM(destino, caminho_local(entrada.caminho));
  const fs::path D = *destino;
  KELVORA_CO_TENTAR_EM(obtido, co_await obter_indice(entrada, cliente, contadores, rt));
  PlanoBlocos plano;
  plano.indice = obtido->viajou;
  auto m = montagem_para(std::move(obtido->indice), D, contadores);
  auto preparo = [m, D]() -> Resultado<void> {
    if (auto p = criar_pastas(D.parent_path()); !p) return p;
    return aproveitar_locais(*m, D);
  };
  KELVORA_CO_TENTAR(co_await em_bloqueio(rt, std::move(preparo)));
  plano.a_baixar = bytes_das_faixas(planejar(*m));
  plano.feito.assign(m->feito.begin(), m->feito.end());
  co_return plano;
}

awaitable<Resultado<Arquivo>> montar_por_blocos(const Arquivo& entrada, const PlanoBlocos& plano,
                                                const Cliente& cliente, Contadores& contadores, Runtime& rt,
                                                std::chrono::milliseconds pausa_base, std::chrono::seconds parada,
                                                Etapa etapa) {
  std::uint64_t propria = 0;
  std::uint64_t& parcela = etapa.parcela ? *etapa.parcela : propria;
  // What came for this file before (its index, when planning fetched it).
  const std::uint64_t antes = etapa.ja_vieram;
  // Read again from the run's local copy (planning kept it); fetched again only
  // if that copy is gone.
  auto destino = caminho_local(entrada.caminho);
  Resultado<IndiceObtido> obtido = falha(destino ? "" : destino.error());
  if (destino) obtido = co_await obter_indice(entrada, cliente, contadores, rt);
  if (obtido && obtido->indice.blocos.size() != plano.feito.size()) obtido = falha("índice de blocos mudou");
  if (!obtido) {
    prever(contadores, parcela, antes);
    co_return falha(obtido.error());
  }
  const fs::path D = *destino;
  const std::string base = url_base();
  const std::uint64_t indice_agora = obtido->viajou;
  auto m = montagem_para(std::move(obtido->indice), D, contadores);
  for (std::size_t i = 0; i < plano.feito.size(); ++i) m->feito[i] = plano.feito[i];

  // Whatever goes wrong from here leaves only the verified leading chunks in the
  // partial file, which the whole-object download resumes from; the share is then
  // what travelled.
  auto desistir = [m, &rt, &contadores, &parcela, antes, indice_agora](std::string msg) -> awaitable<Resultado<Arquivo>> {
    auto encurtar = [m] {
      if (m->fd < 0) return;
      std::uint64_t prefixo = 0;
      for (std::size_t i = 0; i < m->feito.size() && m->feito[i]; ++i) prefixo += m->indice.blocos[i].tamanho;
      if (::ftruncate(m->fd, static_cast<off_t>(prefixo)) != 0) ::unlink(m->parcial.c_str());
    };
    co_await em_bloqueio(rt, std::move(encurtar));
    prever(contadores, parcela, antes + indice_agora + m->recebidos.load());
    co_return falha(std::move(msg));
  };

  auto abertura = [m]() -> Resultado<void> {
    if (auto p = criar_pastas(m->parcial.parent_path()); !p) return p;
    m->fd = ::open(m->parcial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m->fd < 0) return falha(erro_so(errno));
    return {};
  };
  auto aberto = co_await em_bloqueio(rt, std::move(abertura));
  if (!aberto) co_return co_await desistir(aberto.error());

  const std::vector<Faixa> faixas = planejar(*m);
  // What is known now: what came, and the ranges still to come.
  prever(contadores, parcela, antes + indice_agora + bytes_das_faixas(faixas));
  std::size_t proxima = 0;
  std::optional<std::string> erro;
  auto trabalhador = [&]() -> awaitable<void> {
    while (!erro && proxima < faixas.size()) {
      const Faixa& f = faixas[proxima++];
      // A failed or short range is asked again from its first chunk not yet
      // placed, after the pauses of whole-object attempts; a server that does not
      // honour ranges or sends wrong chunks goes to the whole object at once.
      std::size_t feitos = 0;
      for (int tentativa = 0; !erro; ++tentativa) {
        if (tentativa > 0) co_await dormir(pausa_base * (1 << (tentativa - 1)));
        if (erro) break;
        auto leitura = std::make_shared<Leitura>();
        leitura->m = m.get();
        leitura->faixa = &f;
        leitura->k = feitos;
        leitura->pos = f.itens[feitos].posicao;
        Receptor receptor;
        receptor.cabecalhos = [leitura](long status) { return leitura->status_ok = (status == 206); };
        receptor.corpo = [leitura](std::string_view pedaco) {
          auto r = leitura->receber(pedaco);
          if (!r) leitura->erro = r.error();
          return r;
        };
        Pedido pedido{.url = url_pacote(base, hex(m->indice.pacotes[f.pacote])), .desde = leitura->pos,
                      .parada = parada, .ate = f.ate};
        auto fim = co_await transferir(cliente, std::move(pedido), std::move(receptor));
        feitos = leitura->k;
        std::string porque;
        bool de_novo = true;
        if (!fim.respondeu) {
          porque = fim.erro.value_or("sem resposta");
        } else if (!leitura->status_ok) {
          porque = "pacote de blocos: HTTP " + descrever_status(fim.status);
          de_novo = fim.status >= 500 || fim.status == 408 || fim.status == 429;
        } else if (leitura->erro) {
          porque = *leitura->erro;
          de_novo = false;
        } else if (fim.erro) {
          porque = *fim.erro;
        } else if (feitos != f.itens.size()) {
          porque = "pacote de blocos incompleto";
        } else {
          break;
        }
        if (!de_novo || tentativa + 1 >= TENTATIVAS_FAIXA) erro = porque;
      }
    }
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (trabalhador() && trabalhador() && trabalhador() && trabalhador());
  if (erro) co_return co_await desistir(*erro);

  const bool no_parcial = etapa.no_parcial;
  auto fechamento = [m, D, sha = entrada.sha256, no_parcial]() -> Resultado<void> {
    if (std::find(m->feito.begin(), m->feito.end(), 0) != m->feito.end()) return falha("faltaram blocos");
    if (::ftruncate(m->fd, static_cast<off_t>(m->indice.tamanho)) != 0) return falha(erro_so(errno));
    ::close(m->fd);
    m->fd = -1;
    KELVORA_TENTAR_EM(h, sha256_arquivo(m->parcial));
    if (*h != sha) {
      ::unlink(m->parcial.c_str());
      return falha(MSG_CORROMPIDO);
    }
    if (no_parcial) return {};
    ::unlink(D.c_str());
    if (::rename(m->parcial.c_str(), D.c_str()) != 0) return falha(erro_so(errno));
    return {};
  };
  auto fechado = co_await em_bloqueio(rt, std::move(fechamento));
  if (!fechado) co_return co_await desistir(fechado.error());
  prever(contadores, parcela, antes + indice_agora + m->recebidos.load());
  co_return entrada;
}

awaitable<Resultado<Arquivo>> baixar_com_blocos(Arquivo entrada, std::optional<PlanoBlocos> plano,
                                                const Cliente& cliente, Contadores& contadores, Runtime& rt,
                                                std::chrono::milliseconds pausa_base, std::chrono::seconds parada,
                                                Etapa etapa) {
  std::uint64_t propria = 0;
  if (!etapa.parcela) etapa.parcela = &propria;
  if ((entrada.indice || plano) && !blocos_desligados()) {
    const std::string caminho = entrada.caminho;
    co_await marcar_em_curso(contadores, caminho, true);
    if (!plano) {
      auto planejado = co_await planejar_blocos(entrada, cliente, contadores, rt);
      if (planejado) plano = std::move(*planejado);
    }
    std::optional<Resultado<Arquivo>> r;
    if (plano) {
      etapa.ja_vieram += plano->indice;
      r = co_await montar_por_blocos(entrada, *plano, cliente, contadores, rt, pausa_base, parada, etapa);
    }
    co_await marcar_em_curso(contadores, caminho, false);
    // Counted once no longer under way, as the whole-object path does.
    if (r && *r) {
      contadores.arquivos.fetch_add(1);
      co_return std::move(*r);
    }
    // The whole object comes on top of what travelled for the chunks.
    if (r) etapa.ja_vieram = *etapa.parcela;
  }
  co_return co_await baixar_arquivo(std::move(entrada), cliente, contadores, rt, pausa_base, parada, etapa);
}

}  // namespace kelvora
