#include "update/blocos_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <tuple>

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

// No place in the installed file holds this entry's content.
constexpr std::uint64_t SEM_ORIGEM = ~std::uint64_t{0};

// What the transfers of one file share; each chunk content is written by one transfer only.
struct Montagem {
  Indice indice;
  std::vector<std::uint64_t> offsets;  // of each index entry in the new file
  // Entries in order of content (then place): the places of one content are a
  // run, found by binary search; with the keys and buckets below, about 16 bytes
  // per chunk where a hash map took ~120.
  std::vector<std::uint32_t> por_hash;
  // The first 8 bytes of each `por_hash` entry's id, as a big-endian integer (so
  // in the same order): the search compares integers in one dense array instead
  // of 32-byte ids reached through the index, which cost a tenth of an update.
  std::vector<std::uint64_t> chaves;
  // Where each run of `chaves` with the same leading `bits` bits starts (about
  // one entry per bucket): the search jumps to its bucket instead of halving the
  // whole array, a cache miss per step on a large file.
  std::vector<std::uint32_t> baldes;
  unsigned bits = 0;
  // Entries on disk in the partial file. Set under `trava` only (`marcar`), each
  // by the one thread that wrote it.
  std::vector<std::uint8_t> feito;
  // Per entry, where the installed file holds its content (empty: nowhere). These
  // entries are copied from there in file order once planned (`copiar_do_instalado`),
  // beside the transfers, instead of being written while planning: the final
  // check then follows the copy, and nothing is written twice.
  std::vector<std::uint64_t> origem;
  int fd = -1;
  fs::path parcial;
  Contadores* contadores = nullptr;
  // Stored bytes that arrived for this file (the four transfers add at once).
  std::atomic<std::uint64_t> recebidos{0};
  // Any trouble: the copy and the final check stop early.
  std::atomic<bool> parar{false};

  // The whole file's SHA-256 follows the entries on disk from the start of the
  // file, on a thread of its own, while the rest still arrives: the check at the
  // end is then only the last stretch, not a second reading of the whole file.
  std::mutex trava;
  std::condition_variable mudou;
  std::size_t primeiro_faltando = 0;  // the first entry not yet on disk
  std::uint64_t pronto = 0;           // bytes from the start all on disk
  std::thread seguidor;
  std::optional<Resultado<Hash>> conferido;  // once the follower ended

  ~Montagem() {
    parar_seguidor();
    if (fd >= 0) ::close(fd);
  }
  void contar(std::uint64_t n) {
    recebidos += n;
    contadores->bytes.fetch_add(n);
  }
  bool tem_origem(std::size_t i) const { return !origem.empty() && origem[i] != SEM_ORIGEM; }
  // Entries [i, j) are on disk.
  void marcar(std::size_t i, std::size_t j) {
    const std::lock_guard g(trava);
    for (std::size_t k = i; k < j; ++k) feito[k] = 1;
    const std::size_t antes = primeiro_faltando;
    while (primeiro_faltando < feito.size() && feito[primeiro_faltando])
      pronto += indice.blocos[primeiro_faltando++].tamanho;
    if (primeiro_faltando != antes) mudou.notify_one();
  }
  void iniciar_seguidor() {
    marcar(0, 0);
    try {
      seguidor = std::thread([this] { conferido = seguir(); });
    } catch (const std::system_error&) {
      // No thread to spare: the check reads the whole file at the end instead.
    }
  }
  void parar_seguidor() {
    {
      const std::lock_guard g(trava);
      parar = true;
    }
    mudou.notify_one();
    if (seguidor.joinable()) seguidor.join();
  }
  // The whole file's hash once every entry is on disk (or the trouble that stopped it).
  Resultado<Hash> hash_final() {
    if (seguidor.joinable()) seguidor.join();
    if (!conferido) conferido = seguir();
    return *conferido;
  }
  Resultado<Hash> seguir() {
    Sha256 h;
    std::string buf;
    std::uint64_t feito_ate = 0;
    for (;;) {
      std::uint64_t alvo;
      {
        std::unique_lock g(trava);
        mudou.wait(g, [&] { return parar || pronto > feito_ate || primeiro_faltando == feito.size(); });
        if (parar) return falha("conferência interrompida");
        alvo = pronto;
      }
      while (feito_ate < alvo) {
        if (parar) return falha("conferência interrompida");
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(alvo - feito_ate, PEDACO_LEITURA));
        KELVORA_TENTAR(ler_em(fd, buf, feito_ate, n));
        if (buf.size() != n) return falha("arquivo parcial encurtado");
        h.atualizar(buf);
        feito_ate += n;
      }
      // Done once every entry is on disk and hashed (the readers check that the
      // entries add up to the file's size).
      const std::lock_guard g(trava);
      if (primeiro_faltando == feito.size() && feito_ate == pronto) return h.fim();
    }
  }
  static std::uint64_t chave_de(const Hash& h) {
    std::uint64_t c = 0;
    for (int i = 0; i < 8; ++i) c = (c << 8) | h[static_cast<std::size_t>(i)];
    return c;
  }
  std::size_t balde_de(std::uint64_t c) const { return bits ? static_cast<std::size_t>(c >> (64 - bits)) : 0; }
  std::span<const std::uint32_t> lugares(const Hash& h) const {
    const std::uint64_t c = chave_de(h);
    const std::size_t j = balde_de(c);
    const auto fim = chaves.begin() + baldes[j + 1];
    const auto a = std::lower_bound(chaves.begin() + baldes[j], fim, c);
    auto b = a;
    while (b != fim && *b == c) ++b;
    auto pa = por_hash.begin() + (a - chaves.begin());
    auto pb = por_hash.begin() + (b - chaves.begin());
    if (pb - pa == 1) {  // the usual case: one place, or none with this id
      if (indice.blocos[*pa].sha != h) return {};
    } else if (pa != pb) {  // a repeated content, or ids sharing their first 8 bytes
      std::tie(pa, pb) = std::equal_range(pa, pb, h, MenorConteudo{this});
    }
    return {pa, pb};
  }
  struct MenorConteudo {
    const Montagem* m;
    bool operator()(std::uint32_t i, const Hash& h) const { return m->indice.blocos[i].sha < h; }
    bool operator()(const Hash& h, std::uint32_t i) const { return h < m->indice.blocos[i].sha; }
  };
  // Notes that the installed file holds `h` at `onde`, for every place of the
  // new file still to fill. Gives whether the new file needs it.
  bool achar_no_instalado(const Hash& h, std::uint64_t onde) {
    bool serve = false;
    for (std::size_t i : lugares(h)) {
      if (feito[i] || origem[i] != SEM_ORIGEM) continue;
      origem[i] = onde;
      serve = true;
    }
    return serve;
  }
  // Writes the content at every place of the new file that holds it.
  Resultado<void> colocar(const Hash& h, std::string_view bytes) {
    for (std::size_t i : lugares(h)) {
      if (feito[i]) continue;
      if (auto r = escrever(offsets[i], bytes); !r) return r;
      marcar(i, i + 1);
    }
    return {};
  }
  Resultado<void> escrever(std::uint64_t onde, std::string_view resto) const {
    while (!resto.empty()) {
      const ssize_t n = ::pwrite(fd, resto.data(), resto.size(), static_cast<off_t>(onde));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return falha(erro_so(errno));
      resto.remove_prefix(static_cast<std::size_t>(n));
      onde += static_cast<std::uint64_t>(n);
    }
    return {};
  }
};

// Hashes the chunks at `trechos` (offset, size, expected id in `de`) of `fd` on
// every core; `achou(k)` is called for each that matches.
struct Trecho {
  std::uint64_t onde;
  std::uint32_t tamanho;
  const Hash* sha;
};
template <class F>
Resultado<void> conferir_trechos(int fd, const std::vector<Trecho>& trechos, const Indice& de, F achou) {
  std::atomic<std::size_t> proximo{0};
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
      if (buf.size() == t.tamanho && id_bloco(buf, de) == *t.sha) achou(k);
    }
  };
  em_fios(std::min<std::size_t>(fios_de_hash(), std::max<std::size_t>(trechos.size(), 1)), trabalhar);
  if (erro) return falha(std::move(*erro));
  return {};
}

// Finds the new file's contents in the installed file through its recorded
// index, by offset, without reading it: the copy reads only what the new file
// needs, and the whole file's check at the end covers a content that changed
// under the same size and time (the file then comes whole).
void reaproveitar_por_indice(Montagem& m, const Indice& antigo) {
  // The ids as the new index writes them: a full id of the old one is cut to the
  // new short form (the caller never pairs an old short id with a new full one).
  const bool truncar = !antigo.ids_curtos && m.indice.ids_curtos;
  std::uint64_t onde = 0;
  for (const Bloco& b : antigo.blocos) {
    m.achar_no_instalado(truncar ? truncar_id(b.sha) : b.sha, onde);
    onde += b.tamanho;
  }
}

// Cuts the installed file afresh to find which of its chunks the new file needs
// and where they lie. The cutting (one thread, by nature) fills one batch while
// the chunks of the other are hashed and looked up on the remaining cores: done
// one after the other, the cutting left every other core idle for half of it.
// Two batches of one size on every machine, their buffers reserved once.
void cortar_e_reaproveitar(Montagem& m, const fs::path& destino) {
  constexpr std::size_t LOTE = 2u << 20;
  struct Pedaco {
    std::size_t no_lote, tamanho;
    std::uint64_t no_arquivo;
  };
  struct Lote {
    std::string bytes;
    std::vector<Pedaco> pedacos;
    bool cheio = false;  // handed to the hashing, not yet done with
  };
  std::array<Lote, 2> lotes;
  for (Lote& l : lotes) l.bytes.reserve(LOTE + m.indice.corte.maximo);
  std::mutex trava;
  std::condition_variable mudou;
  std::deque<std::size_t> fila;
  bool acabou = false;
  std::vector<Hash> hashes;
  auto processar = [&](Lote& l) {
    hashes.resize(l.pedacos.size());
    std::atomic<std::size_t> proximo{0};
    auto trabalhar = [&] {
      for (std::size_t k; (k = proximo.fetch_add(1)) < l.pedacos.size();)
        hashes[k] = id_bloco(std::string_view(l.bytes).substr(l.pedacos[k].no_lote, l.pedacos[k].tamanho), m.indice);
    };
    const unsigned outros = std::max(1u, fios_de_hash() - 1);
    em_fios(std::min<std::size_t>(outros, std::max<std::size_t>(l.pedacos.size(), 1)), trabalhar);
    for (std::size_t k = 0; k < l.pedacos.size(); ++k) m.achar_no_instalado(hashes[k], l.pedacos[k].no_arquivo);
  };
  std::exception_ptr erro;
  auto hashear = [&] {
    for (;;) {
      std::size_t k;
      {
        std::unique_lock g(trava);
        mudou.wait(g, [&] { return !fila.empty() || acabou; });
        if (fila.empty()) return;
        k = fila.front();
        fila.pop_front();
      }
      try {
        if (!erro) processar(lotes[k]);
      } catch (...) {
        erro = std::current_exception();
      }
      const std::lock_guard g(trava);
      lotes[k].bytes.clear();
      lotes[k].pedacos.clear();
      lotes[k].cheio = false;
      mudou.notify_all();
    }
  };
  std::thread hasheador;
  try {
    hasheador = std::thread(hashear);
  } catch (const std::system_error&) {
    // No thread to spare: each batch is hashed here once full.
  }
  // However the cutting ends (an exception too), the hashing ends and is waited for.
  auto encerrar = [&] {
    if (!hasheador.joinable()) return;
    {
      const std::lock_guard g(trava);
      acabou = true;
    }
    mudou.notify_all();
    hasheador.join();
  };
  struct Encerrar {
    decltype(encerrar)& f;
    ~Encerrar() { f(); }
  } encerrar_ao_sair{encerrar};
  std::size_t atual = 0;
  auto entregar = [&] {
    if (lotes[atual].pedacos.empty()) return;
    if (!hasheador.joinable()) {
      processar(lotes[atual]);
      lotes[atual].bytes.clear();
      lotes[atual].pedacos.clear();
      return;
    }
    std::unique_lock g(trava);
    lotes[atual].cheio = true;
    fila.push_back(atual);
    mudou.notify_all();
    atual ^= 1;
    mudou.wait(g, [&] { return !lotes[atual].cheio; });
  };
  // Unreadable installed file: only means nothing to reuse.
  (void)cortar_arquivo(destino, m.indice.corte, [&](std::uint64_t onde, std::string_view bytes) -> Resultado<void> {
    Lote& l = lotes[atual];
    l.pedacos.push_back({l.bytes.size(), bytes.size(), onde});
    l.bytes.append(bytes);
    if (l.bytes.size() >= LOTE) entregar();
    return {};
  });
  entregar();
  encerrar();
  if (erro) std::rethrow_exception(erro);
}

// Finds what is already on disk: chunks verified in the partial file, then the
// places of the installed file that hold the other entries' contents, through
// its recorded index (`antigo`) or cut afresh.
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
  // Held already: nothing of it travels.
  auto marcar = [&m, &lugares](std::size_t k) { m.marcar(lugares[k], lugares[k] + 1); };
  KELVORA_TENTAR(conferir_trechos(m.fd, trechos, m.indice, marcar));
  struct stat sd;
  if (::lstat(destino.c_str(), &sd) != 0 || !S_ISREG(sd.st_mode)) return {};
  m.origem.assign(m.indice.blocos.size(), SEM_ORIGEM);
  if (antigo)
    reaproveitar_por_indice(m, *antigo);
  else
    cortar_e_reaproveitar(m, destino);
  return {};
}

// Copies the entries the installed file holds into the partial file, in file
// order and in runs of consecutive contents (one read and one write per run),
// each marked on disk as it lands so that the final check follows. Beside the
// transfers, which write only the other entries.
Resultado<void> copiar_do_instalado(Montagem& m, const fs::path& destino) {
  if (m.origem.empty()) return {};
  const int fd = ::open(destino.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return falha(erro_so(errno));
  struct Fechar {
    int fd;
    ~Fechar() { ::close(fd); }
  } fechar{fd};
  constexpr std::size_t CORRIDA = 1u << 20;
  constexpr std::uint64_t ESCREVER_A_CADA = 32u << 20;
  std::uint64_t escrito = 0;
  std::string buf;
  const std::size_t n = m.indice.blocos.size();
  // An entry with a place here is not in the partial file yet (planning found
  // none such there) and no transfer writes it: only `origem` is read, never the
  // marks that the transfers set beside this copy.
  for (std::size_t i = 0; i < n && !m.parar;) {
    if (m.origem[i] == SEM_ORIGEM) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::uint64_t bytes = m.indice.blocos[i].tamanho;
    while (j < n && m.origem[j] != SEM_ORIGEM && m.origem[j] == m.origem[j - 1] + m.indice.blocos[j - 1].tamanho &&
           bytes + m.indice.blocos[j].tamanho <= CORRIDA)
      bytes += m.indice.blocos[j++].tamanho;
    KELVORA_TENTAR(ler_em(fd, buf, m.origem[i], static_cast<std::size_t>(bytes)));
    if (buf.size() != bytes) return falha("arquivo instalado mudou durante a atualização");
    KELVORA_TENTAR(m.escrever(m.offsets[i], buf));
    m.marcar(i, j);
    i = j;
    // Starts writing back what this copy put in the file, a stretch at a time,
    // while the check still follows: left to the end, the rename over the
    // installed file would write the whole file back before it returns.
    if (m.offsets[i - 1] >= escrito + ESCREVER_A_CADA) {
      (void)::sync_file_range(m.fd, static_cast<off_t>(escrito), static_cast<off_t>(m.offsets[i - 1] - escrito),
                              SYNC_FILE_RANGE_WRITE);
      escrito = m.offsets[i - 1];
    }
  }
  return {};
}

// The installed file's own index, when the state records one for the content
// still there (size and time as recorded) and it is kept with its chunks listed:
// its chunks are then read by offset instead of cut afresh. Only when cutting
// afresh would find the same chunks (the same cut) and their ids can be put in
// the new index's form (a full id can be shortened, not the other way).
std::unique_ptr<Indice> indice_do_instalado(const fs::path& destino, const std::optional<Registro>& reg,
                                            const Indice& novo) {
  if (!reg || !reg->indice) return nullptr;
  struct stat st;
  if (::lstat(destino.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != reg->tamanho || tempo_modificacao(destino) != reg->mtime)
    return nullptr;
  auto antigo = indice_guardado(reg->indice->texto());
  if (!antigo || antigo->tamanho != reg->tamanho || antigo->blocos.empty()) return nullptr;
  const Corte& a = antigo->corte;
  const Corte& b = novo.corte;
  if (a.minimo != b.minimo || a.medio != b.medio || a.maximo != b.maximo) return nullptr;
  if (antigo->ids_curtos && !novo.ids_curtos) return nullptr;
  return std::make_unique<Indice>(std::move(*antigo));
}

std::vector<Faixa> planejar(const Montagem& m) {
  std::vector<Falta> faltas;
  for (std::size_t k = 0; k < m.por_hash.size();) {
    const auto lugares = m.lugares(m.indice.blocos[m.por_hash[k]].sha);
    k += lugares.size();
    const bool falta =
        std::any_of(lugares.begin(), lugares.end(), [&m](std::size_t i) { return !m.feito[i] && !m.tem_origem(i); });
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


struct IndiceObtido {
  Indice indice;
  std::uint64_t viajou = 0;  // bytes that travelled for it
};

// The index, authenticated through the signed manifest by its hash: the kept
// copy, or the server's (then kept, for a resumed run, a repair and the next
// update; the state names what stays).
awaitable<Resultado<IndiceObtido>> obter_indice(const Arquivo& entrada, const Cliente& cliente,
                                                Contadores& contadores, Runtime& rt) {
  if (!entrada.indice) co_return falha("sem índice de blocos");
  const Hash* nome = entrada.indice->bytes();
  if (!nome) co_return falha("índice de blocos com nome inválido");
  const std::string nome_hex = hex(*nome);
  const Hash h = *nome;
  auto ler_local = [nome_hex] { return bytes_guardados(nome_hex); };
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
      auto ler_tabela_local = [nome_tabela] { return bytes_guardados(nome_tabela); };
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
  const std::size_t n = m->indice.blocos.size();
  m->por_hash.resize(n);
  for (std::size_t i = 0; i < n; ++i) m->por_hash[i] = static_cast<std::uint32_t>(i);
  {
    // The same order as by (id, place); the leading integers settle almost every comparison.
    std::vector<std::uint64_t> chave(n);
    for (std::size_t i = 0; i < n; ++i) chave[i] = Montagem::chave_de(m->indice.blocos[i].sha);
    std::sort(m->por_hash.begin(), m->por_hash.end(),
              [&b = m->indice.blocos, &chave](std::uint32_t x, std::uint32_t y) {
                if (chave[x] != chave[y]) return chave[x] < chave[y];
                return std::tie(b[x].sha, x) < std::tie(b[y].sha, y);
              });
    m->chaves.resize(n);
    for (std::size_t k = 0; k < n; ++k) m->chaves[k] = chave[m->por_hash[k]];
  }
  m->bits = n < 2 ? 0 : static_cast<unsigned>(std::bit_width(n)) - 1;
  m->baldes.assign((std::size_t{1} << m->bits) + 1, 0);
  for (const std::uint64_t c : m->chaves) ++m->baldes[m->balde_de(c) + 1];
  for (std::size_t j = 1; j < m->baldes.size(); ++j) m->baldes[j] += m->baldes[j - 1];
  return m;
}

std::uint64_t bytes_das_faixas(const std::vector<Faixa>& faixas) {
  std::uint64_t n = 0;
  for (const Faixa& f : faixas) n += f.ate - f.desde;
  return n;
}

}  // namespace

bool blocos_desligados() {
  static const bool sem_blocos = [] {
    const char* v = std::getenv("KELVORA_SEM_BLOCOS");
    return v && std::string_view(v) == "1";
  }();
  return sem_blocos;
}

awaitable<Resultado<PlanoBlocos>> planejar_blocos(const Arquivo& entrada, const Cliente& cliente,
                                                  Contadores& contadores, Runtime& rt, const Registro* registro) {
  // A copy: the caller's record may change while this file is planned.
  std::optional<Registro> instalado;
  if (registro) instalado = *registro;
  if (blocos_desligados()) co_return falha("blocos desligados");
  KELVORA_CO_TENTAR_EM(destino, caminho_local(entrada.caminho));
  const fs::path D = *destino;
  KELVORA_CO_TENTAR_EM(obtido, co_await obter_indice(entrada, cliente, contadores, rt));
  PlanoBlocos plano;
  plano.indice = obtido->viajou;
  auto m = montagem_para(std::move(obtido->indice), D, contadores);
  auto preparo = [m, D, instalado]() -> Resultado<void> {
    if (auto p = criar_pastas(D.parent_path()); !p) return p;
    return aproveitar_locais(*m, D, indice_do_instalado(D, instalado, m->indice).get());
  };
  KELVORA_CO_TENTAR(co_await em_bloqueio(rt, std::move(preparo)));
  plano.a_baixar = bytes_das_faixas(planejar(*m));
  plano.feito.assign(m->feito.begin(), m->feito.end());
  plano.origem = std::move(m->origem);
  co_return plano;
}

awaitable<Resultado<Arquivo>> montar_por_blocos(const Arquivo& entrada, PlanoBlocos plano,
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
  if (plano.origem.size() == plano.feito.size()) m->origem = std::move(plano.origem);
  plano.feito = {};
  // However this call ends (cancelled too), the copy and the check beside it stop.
  struct Parar {
    Montagem* m;
    ~Parar() { m->parar_seguidor(); }
  } parar_ao_sair{m.get()};

  // Whatever goes wrong from here leaves only the leading entries on disk in the
  // partial file, which the whole-object download resumes from (checking the
  // whole file, so a copied entry is checked too); the share is then what travelled.
  auto desistir = [m, &rt, &contadores, &parcela, antes, indice_agora](std::string msg) -> awaitable<Resultado<Arquivo>> {
    auto encurtar = [m] {
      m->parar_seguidor();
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
    m->iniciar_seguidor();
    return {};
  };
  auto aberto = co_await em_bloqueio(rt, std::move(abertura));
  if (!aberto) co_return co_await desistir(aberto.error());

  const std::vector<Faixa> faixas = planejar(*m);
  // What is known now: what came, and the ranges still to come.
  prever(contadores, parcela, antes + indice_agora + bytes_das_faixas(faixas));
  std::size_t proxima = 0;
  std::optional<std::string> erro;
  auto falhou = [&erro, &m](std::string porque) {
    if (!erro) erro = std::move(porque);
    m->parar = true;
  };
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
        if (!de_novo || tentativa + 1 >= TENTATIVAS_FAIXA) falhou(porque);
      }
    }
  };
  auto copia = [&]() -> awaitable<void> {
    auto copiar = [m, D] { return copiar_do_instalado(*m, D); };
    auto r = co_await em_bloqueio(rt, std::move(copiar));
    if (!r) falhou(r.error());
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (trabalhador() && trabalhador() && trabalhador() && trabalhador() && copia());
  if (erro) co_return co_await desistir(*erro);

  const bool no_parcial = etapa.no_parcial;
  auto fechamento = [m, D, sha = entrada.sha256, no_parcial]() -> Resultado<void> {
    if (std::find(m->feito.begin(), m->feito.end(), 0) != m->feito.end()) return falha("faltaram blocos");
    KELVORA_TENTAR_EM(h, m->hash_final());
    if (::ftruncate(m->fd, static_cast<off_t>(m->indice.tamanho)) != 0) return falha(erro_so(errno));
    ::close(m->fd);
    m->fd = -1;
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
                                                Etapa etapa, const Registro* instalado) {
  std::uint64_t propria = 0;
  if (!etapa.parcela) etapa.parcela = &propria;
  if ((entrada.indice || plano) && !blocos_desligados()) {
    const std::string caminho = entrada.caminho;
    co_await marcar_em_curso(contadores, caminho, true);
    if (!plano) {
      auto planejado = co_await planejar_blocos(entrada, cliente, contadores, rt, instalado);
      if (planejado) plano = std::move(*planejado);
    }
    std::optional<Resultado<Arquivo>> r;
    if (plano) {
      etapa.ja_vieram += plano->indice;
      r = co_await montar_por_blocos(entrada, std::move(*plano), cliente, contadores, rt, pausa_base, parada, etapa);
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
