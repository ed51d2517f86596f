#include "update/check.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include "arquivos.hpp"
#include "eventos.hpp"
#include "update/blocos.hpp"
#include "update/indices_guardados.hpp"
#include "update/paralelo.hpp"
#include "update/sha256.hpp"
#include "texto.hpp"
#include "tentar.hpp"

namespace kelvora {

JsonOrdenado para_json(const Verificacao& v) {
  JsonOrdenado j;
  j["versao_remota"] = v.versao_remota;
  j["versao_local"] = v.versao_local ? JsonOrdenado(*v.versao_local) : JsonOrdenado(nullptr);
  j["instalado"] = v.instalado;
  j["baixar_arquivos"] = v.baixar_arquivos;
  j["baixar_bytes"] = v.baixar_bytes;
  j["total"] = v.total;
  return j;
}

JsonOrdenado para_json(const Progresso& p) {
  JsonOrdenado j;
  j["fase"] = p.fase;
  j["feito"] = p.feito;
  j["total"] = p.total;
  j["velocidade"] = p.velocidade;
  j["arquivos_feitos"] = p.arquivos_feitos;
  j["arquivos_total"] = p.arquivos_total;
  j["arquivo"] = p.arquivo;
  return j;
}

void emitir_progresso(const Emissor& eventos, const Progresso& p) {
  (void)eventos.emitir("progresso", para_json(p));
}

namespace {

struct Meta {
  bool presente = false;
  std::uint64_t tamanho = 0;
  std::uint64_t mtime = 0;
};

Meta meta_de(const struct stat& st) {
  return Meta{true, static_cast<std::uint64_t>(st.st_size),
              st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec)};
}

// A piece of the hashing: a whole file, or a run of chunks of a large file whose
// chunk index is kept (chunks [bloco_de, bloco_ate), from byte `desde`).
struct Unidade {
  std::uint32_t fila = 0;  // position in the list of files to read
  std::uint32_t bloco_de = 0, bloco_ate = 0;
  std::uint64_t desde = 0;
  bool primeira = true;  // the file's first piece: its "conferindo" event goes out when it is taken
};

// What the reading found for one file; small, as a repair has one per file.
struct Leitura {
  std::size_t arquivo = 0;  // position in the manifest
  const Indice* indice = nullptr;
  std::atomic<bool> diferente{false};
};

// Pieces of about this many bytes: enough of them for every thread, few enough
// that each is long reading.
constexpr std::uint64_t PEDACO_DIVISAO = 8u << 20;

// One thread's SHA-256 for chunks: one context and one fetched algorithm for all
// of them (a context made per 16 KiB chunk costs a tenth of the hashing).
class ResumoBloco {
 public:
  ResumoBloco() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~ResumoBloco() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  ResumoBloco(const ResumoBloco&) = delete;
  ResumoBloco& operator=(const ResumoBloco&) = delete;
  // `esperado` as the index names chunks (`id_bloco`): cut to 16 bytes in a chunk table.
  bool igual(std::string_view bytes, const Hash& esperado, const Indice& indice) {
    Hash h{};
    unsigned n = 0;
    if (!md_ || !ctx_ || !EVP_DigestInit_ex2(ctx_, md_, nullptr) ||
        !EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) || !EVP_DigestFinal_ex(ctx_, h.data(), &n))
      return id_bloco(bytes, indice) == esperado;
    return (indice.ids_curtos ? truncar_id(h) : h) == esperado;
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// Reading the file made no sense of it when its size or time moved meanwhile:
// it was being changed, so it is listed to download.
bool mesma_meta(int fd, const Meta& antes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  const Meta agora = meta_de(st);
  return agora.tamanho == antes.tamanho && agora.mtime == antes.mtime;
}

// Non-blocking: a named pipe at a game file's name reads as empty (and so as
// wrong content) instead of waiting for a writer forever.
int abrir_em(int dir, const std::filesystem::path& pasta, const std::string& c) {
  constexpr int MODO = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  return dir < 0 ? ::open((pasta / c).c_str(), MODO) : ::openat(dir, c.c_str(), MODO);
}

// The rest of an open file into `h`, through the thread's own buffer (one
// allocation per thread, not one per file).
Resultado<void> ler_para(int fd, Sha256& h, std::string& buf) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  buf.resize(PEDACO_LEITURA);
  for (;;) {
    std::size_t cheio = 0;
    while (cheio < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + cheio, buf.size() - cheio);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return falha(erro_so(errno));
      if (n == 0) break;
      cheio += static_cast<std::size_t>(n);
    }
    if (cheio > 0) h.atualizar(std::string_view(buf.data(), cheio));
    if (cheio < buf.size()) return {};
  }
}

}  // namespace

Resultado<std::vector<Arquivo>> conferir_arquivos(const Emissor* eventos, const Manifesto& m,
                                                  Estado& estado, bool reparar) {
  KELVORA_TENTAR_EM(posicoes, conferir_posicoes(eventos, m, estado, reparar));
  std::vector<Arquivo> lista;
  lista.reserve(posicoes->size());
  for (std::uint32_t i : *posicoes) lista.push_back(m.arquivos[i]);
  return lista;
}

Resultado<std::vector<std::uint32_t>> conferir_posicoes(const Emissor* eventos, const Manifesto& m,
                                                        Estado& estado, bool reparar) {
  const std::uint64_t n = m.arquivos.size();
  if (n > std::numeric_limits<std::uint32_t>::max()) return falha("manifesto grande demais");
  for (const Arquivo& a : m.arquivos)
    if (!caminho_aceito(a.caminho)) return falha("caminho inválido no manifesto: " + citar(a.caminho));
  // Worked out once for the whole check rather than once per file; the metadata
  // is read relative to the open folder, a shorter walk for the kernel. A missing
  // folder leaves every file absent, as reading each full path would.
  const std::filesystem::path pasta = pasta_jogo();
  const int dir = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct Fechar {
    int fd;
    ~Fechar() {
      if (fd >= 0) ::close(fd);
    }
  } fechar{dir};
  const unsigned fios = fios_de_hash();

  // Metadata first, for every path, on every core for a large manifest: on an
  // unchanged installation these calls are nearly all the work.
  std::vector<Meta> metas(n);
  {
    constexpr std::uint64_t LOTE = 256;
    std::atomic<std::uint64_t> proximo{0};
    auto ler_metas = [&] {
      for (std::uint64_t de; (de = proximo.fetch_add(LOTE)) < n;) {
        for (std::uint64_t i = de; i < std::min(n, de + LOTE); ++i) {
          const std::string& c = m.arquivos[i].caminho;
          struct stat st;
          const bool ok = c.empty() || dir < 0 ? ::stat((pasta / c).c_str(), &st) == 0
                                               : ::fstatat(dir, c.c_str(), &st, 0) == 0;
          if (ok) metas[i] = meta_de(st);
        }
      }
    };
    constexpr std::uint64_t MINIMO_PARA_DIVIDIR = 2048;
    em_fios(n >= MINIMO_PARA_DIVIDIR ? fios : 1, ler_metas);
  }

  // Which files must be read, in manifest order.
  std::vector<std::uint8_t> baixar(n, 0);
  std::deque<Leitura> leituras;
  for (std::uint64_t i = 0; i < n; ++i) {
    const Arquivo& a = m.arquivos[i];
    const Meta& meta = metas[i];
    if (a.preservar) {
      baixar[i] = !meta.presente;
      continue;
    }
    if (!meta.presente || meta.tamanho != a.tamanho) {
      baixar[i] = 1;
      continue;
    }
    if (!reparar) {
      auto r = estado.arquivos.find(a.caminho);
      if (r != estado.arquivos.end() && r->second.tamanho == a.tamanho && r->second.mtime == meta.mtime &&
          r->second.sha256 == a.sha256)
        continue;
    }
    leituras.emplace_back().arquivo = i;
  }

  // A large file whose chunk index is kept is checked chunk by chunk (frame by
  // frame, for an index of the current format), in pieces
  // spread over the threads: the index is authenticated by the signed manifest,
  // so every chunk matching it is the published content. Other files are read
  // whole, several at once.
  std::deque<Indice> indices;
  std::vector<Unidade> unidades;
  unidades.reserve(leituras.size());
  for (std::size_t f = 0; f < leituras.size(); ++f) {
    const Arquivo& a = m.arquivos[leituras[f].arquivo];
    const auto fila = static_cast<std::uint32_t>(f);
    if (fios > 1 && a.indice && a.tamanho >= 2 * PEDACO_DIVISAO) {
      // Of a KVINDC02 index, its frames (`trechos_guardados`).
      if (auto x = trechos_guardados(a.indice->texto()); x && x->tamanho == a.tamanho && !x->blocos.empty()) {
        const Indice& ix = indices.emplace_back(std::move(*x));
        leituras[f].indice = &ix;
        std::uint64_t desde = 0, tam = 0;
        std::uint32_t de = 0;
        for (std::uint32_t b = 0; b < ix.blocos.size(); ++b) {
          tam += ix.blocos[b].tamanho;
          if (tam >= PEDACO_DIVISAO || b + 1 == ix.blocos.size()) {
            unidades.push_back(Unidade{fila, de, b + 1, desde, de == 0});
            desde += tam;
            tam = 0;
            de = b + 1;
          }
        }
        continue;
      }
    }
    unidades.push_back(Unidade{fila, 0, 0, 0, true});
  }

  // Pieces are taken in order under one lock, and a file's event goes out when
  // its first piece is taken: the events keep manifest order.
  std::mutex trava;
  std::size_t proxima = 0;
  bool parar = false;
  std::map<std::size_t, std::string> erros;  // by position in the manifest
  auto trabalhar = [&] {
    Sha256 h;
    ResumoBloco resumo;
    std::string buf;
    for (;;) {
      Unidade u;
      {
        const std::lock_guard g(trava);
        if (parar || proxima >= unidades.size()) return;
        u = unidades[proxima++];
        if (eventos && u.primeira) {
          const std::size_t i = leituras[u.fila].arquivo;
          emitir_progresso(*eventos, Progresso{"conferindo", i, n, 0, i, n, m.arquivos[i].caminho});
        }
      }
      Leitura& l = leituras[u.fila];
      if (l.diferente) continue;
      const Arquivo& a = m.arquivos[l.arquivo];
      const int fd = abrir_em(dir, pasta, a.caminho);
      if (fd < 0) {
        // Gone since its size was read: simply missing.
        if (errno == ENOENT) l.diferente = true;
        else {
          const std::lock_guard g(trava);
          erros.emplace(l.arquivo, erro_so(errno));
          parar = true;
        }
        continue;
      }
      Fechar fechar_arquivo{fd};
      if (!mesma_meta(fd, metas[l.arquivo])) {
        l.diferente = true;
        continue;
      }
      std::optional<std::string> erro;
      if (!l.indice) {
        h.reiniciar();
        if (auto r = ler_para(fd, h, buf); !r) erro = r.error();
        else if (a.sha256 != h.fim()) l.diferente = true;
      } else {
        // Runs of whole chunks of about 1 MiB per read, each chunk then hashed
        // from the buffer with this thread's own context.
        std::uint64_t onde = u.desde;
        for (std::uint32_t b = u.bloco_de; b < u.bloco_ate && !erro && !l.diferente;) {
          std::uint32_t ate = b;
          std::size_t n_ler = 0;
          while (ate < u.bloco_ate && (n_ler == 0 || n_ler + l.indice->blocos[ate].tamanho <= PEDACO_LEITURA))
            n_ler += l.indice->blocos[ate++].tamanho;
          buf.resize(n_ler);
          std::size_t lido = 0;
          while (lido < buf.size()) {
            const ssize_t r = ::pread(fd, buf.data() + lido, buf.size() - lido, static_cast<off_t>(onde + lido));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) erro = erro_so(errno);
            if (r <= 0) break;
            lido += static_cast<std::size_t>(r);
          }
          if (erro) break;
          if (lido != buf.size()) {
            l.diferente = true;
            break;
          }
          std::size_t pos = 0;
          for (; b < ate; ++b) {
            const Bloco& bloco = l.indice->blocos[b];
            if (!resumo.igual(std::string_view(buf).substr(pos, bloco.tamanho), bloco.sha, *l.indice)) {
              l.diferente = true;
              break;
            }
            pos += bloco.tamanho;
          }
          onde += n_ler;
        }
      }
      if (erro) {
        const std::lock_guard g(trava);
        erros.emplace(l.arquivo, std::move(*erro));
        parar = true;
        continue;
      }
      if (!mesma_meta(fd, metas[l.arquivo])) l.diferente = true;
    }
  };
  em_fios(std::min<std::size_t>(fios, std::max<std::size_t>(unidades.size(), 1)), trabalhar);

  // Every piece before a failing one was read (they are taken in order), so the
  // first failure in manifest order is the one a one-by-one reading would give.
  if (!erros.empty()) return falha(std::move(erros.begin()->second));
  for (const Leitura& l : leituras) {
    const Arquivo& a = m.arquivos[l.arquivo];
    if (l.diferente) {
      baixar[l.arquivo] = 1;
      continue;
    }
    // Right: recorded with the time read before (a change since would have shown).
    Registro r{a.tamanho, metas[l.arquivo].mtime, a.sha256};
    if (a.indice) r.indice = a.indice;
    estado.arquivos[a.caminho] = std::move(r);
  }
  std::vector<std::uint32_t> lista;
  for (std::uint64_t i = 0; i < n; ++i)
    if (baixar[i]) lista.push_back(static_cast<std::uint32_t>(i));
  return lista;
}

awaitable<Resultado<Verificacao>> verificar(App& app, Runtime& rt, const Ajustes& ajustes) {
  // The state does not depend on the manifest: it is read on the blocking pool
  // while the manifest is fetched and checked, and both are awaited together
  // (no pool thread waits on the other).
  auto ler_estado = [] { return carregar_estado(); };  // named: see "g++ 12" in ARCHITECTURE.md
  auto leitura = em_bloqueio(rt, std::move(ler_estado));
  auto busca = baixar_manifesto(ajustes);
  using namespace asio::experimental::awaitable_operators;
  auto ambos = co_await (std::move(busca) && std::move(leitura));
  Resultado<Manifesto>& manifesto = std::get<0>(ambos);
  if (!manifesto) co_return falha(manifesto.error());
  Estado& estado_lido = std::get<1>(ambos);
  const Manifesto& m = *manifesto;
  auto v = co_await em_bloqueio(rt, [&m, &estado_lido]() -> Resultado<Verificacao> {
    Estado estado = std::move(estado_lido);
    if (auto f = conferir_frescor(m, estado.sequencia, std::chrono::system_clock::now()); !f)
      return falha(f.error());
    Verificacao v;
    v.versao_remota = m.versao;
    v.versao_local = estado.versao;
    v.instalado = estado.versao.has_value() && existe(pasta_jogo() / m.exe);
    v.total = m.total;
    KELVORA_TENTAR_EM(lista, conferir_posicoes(nullptr, m, estado, false));
    v.baixar_arquivos = lista->size();
    for (std::uint32_t i : *lista) v.baixar_bytes += m.arquivos[i].tamanho;
    // The records just added are dropped: only an update run saves them.
    return v;
  });
  if (!v) co_return v;
  {
    auto guarda = co_await app.manifesto.trava.travar();
    app.manifesto.valor = std::make_shared<const Manifesto>(std::move(*manifesto));
  }
  co_return v;
}

awaitable<Resultado<Verificacao>> verificar(App& app, Runtime& rt) {
  const Ajustes ajustes;  // named: see "g++ 12" in ARCHITECTURE.md
  co_return co_await verificar(app, rt, ajustes);
}

}  // namespace kelvora
