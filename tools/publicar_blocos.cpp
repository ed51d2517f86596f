/*
 * Publishes large files as content-addressed chunks. publicar cuts a file and looks up each chunk,
 * and each frame of chunks, in catalogs of what is already stored. It appends only unseen items to
 * temporary packs for that call, then renames those packs, the file's chunk table and its index
 * under the SHA-256 of their bytes. When carregar_publicado runs first, the catalogs and the
 * content-to-index map start from the previous release; remover_nao_usados later deletes packs and
 * indices that no kept index reaches. Every object lives at raiz/pasta/first two hex digits/name,
 * and each write goes through a temporary file, fsync and rename.
 */
#include "publicar_blocos.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include "arquivos.hpp"
#include "update/manifest.hpp"
#include "update/sha256.hpp"
#include "tentar.hpp"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

// Writes all of b, looping over partial writes and retrying calls cut short by a signal; any other
// error is reported with the path p.
Resultado<void> escrever(int fd, std::string_view b, const fs::path& p) {
  while (!b.empty()) {
    const ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return falha(p.string() + ": " + erro_so(errno));
    b.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A name starting with "3f" lands in pasta/3f/<name>, which keeps each folder small.
fs::path objeto_em(const fs::path& raiz, const char* pasta, const std::string& sha) {
  return raiz / pasta / sha.substr(0, 2) / sha;
}

// Puts a finished temporary file under its content name (kept if already there).
Resultado<void> por_no_lugar(int fd, const fs::path& tmp, const fs::path& destino) {
  // errno is saved right after fsync because close may overwrite it; the error reported is fsync's
  // when that failed, close's otherwise.
  const bool sincronizou = ::fsync(fd) == 0;
  const int e0 = errno;
  if (::close(fd) != 0 || !sincronizou) {
    const int e = sincronizou ? errno : e0;
    ::unlink(tmp.c_str());
    return falha(tmp.string() + ": " + erro_so(e));
  }
  if (auto r = criar_pastas(destino.parent_path()); !r) return falha(destino.parent_path().string() + ": " + r.error());
  // rename replaces a destination already present; since the name is the hash of the content, an
  // object already there holds the same bytes.
  if (::rename(tmp.c_str(), destino.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return falha(destino.string() + ": " + erro_so(e));
  }
  return {};
}

}  // namespace

// An index of the output folder by name, with its chunk table when it has one,
// each checked against its name.
static Resultado<Indice> ler_publicado(const fs::path& raiz, const std::string& nome) {
  // The name must parse as hex before it becomes a path, and the bytes must hash back to it, so a
  // truncated or altered file is rejected.
  if (!de_hex(nome)) return falha("índice com nome inválido: " + nome);
  const fs::path p = objeto_em(raiz, "indices", nome);
  KELVORA_TENTAR_EM(bytes, ler_arquivo_inteiro(p));
  if (hex(sha256_de(*bytes)) != nome) return falha(p.string() + ": não confere com o seu nome");
  auto x = ler_indice(*bytes);
  if (!x) return falha(p.string() + ": " + x.error());
  // The chunk table is its own object, named by the hash stored in the index, verified the same
  // way and then parsed into x.
  if (x->tabela) {
    const fs::path t = objeto_em(raiz, "indices", hex(*x->tabela));
    KELVORA_TENTAR_EM(tabela, ler_arquivo_inteiro(t));
    if (sha256_de(*tabela) != *x->tabela) return falha(t.string() + ": não confere com o seu nome");
    if (auto r = ler_tabela(*tabela, *x); !r) return falha(t.string() + ": " + r.error());
  }
  return std::move(*x);
}

PublicadorBlocos::PublicadorBlocos(fs::path raiz) : raiz_(std::move(raiz)) {}

void PublicadorBlocos::carregar_publicado() {
  // A missing or unreadable manifest simply leaves the catalogs empty.
  auto texto = ler_arquivo_inteiro(raiz_ / "manifesto.json");
  if (!texto) return;
  auto nomes = indices_do_manifesto(*texto);
  if (!nomes) return;
  // indices_do_manifesto has already parsed this same text through both readers, so env and m hold
  // values here.
  auto env = ler_envelope(*texto);
  auto m = ler_manifesto(env->manifesto);
  // Caches one stat per pack across all files, so a pack shared by many indices is checked only
  // once.
  std::map<Hash, bool> pacote_existe;
  for (const Arquivo& a : m->arquivos) {
    if (!a.indice) continue;
    auto x = ler_publicado(raiz_, a.indice->texto());
    // The first format's chunks are cut elsewhere: such a file is published anew.
    if (!x || !x->tabela) continue;
    bool inteiro = true;
    for (const Hash& p : x->pacotes) {
      auto [it, novo] = pacote_existe.try_emplace(p, false);
      if (novo) {
        struct stat st;
        it->second = ::stat(objeto_em(raiz_, "blocos", hex(p)).c_str(), &st) == 0;
      }
      inteiro = inteiro && it->second;
    }
    // An index is reused only when every pack it names is on disk; otherwise its file is cut again
    // and its chunks count as new.
    if (!inteiro) continue;
    indices_publicados_[a.sha256.texto()] = a.indice->texto();
    // try_emplace keeps the first location seen for a chunk named by several indices.
    for (const Bloco& b : x->blocos) catalogo_.try_emplace(b.sha, Onde{x->pacotes[b.pacote], false, b.posicao, b.guardado});
    for (const Quadro& q : x->quadros)
      quadros_.try_emplace(q.sha, Onde{x->pacotes[q.pacote], false, q.posicao, q.guardado});
  }
}

// A pack being written: the new chunks (or frames) of one file, under a temporary
// name until its content, and so its name, is known.
struct PacoteNovo {
  explicit PacoteNovo(fs::path t) : tmp(std::move(t)) {}
  fs::path tmp;
  // fd stays -1 until the first guardar opens the file, so a pack with no new item never touches
  // the disk.
  int fd = -1;
  // pos is the offset of the next item; hash covers every byte written, and its hex becomes the
  // pack's name.
  std::uint64_t pos = 0;
  Sha256 hash;
  std::optional<std::uint32_t> id;  // in the index's packs
  // Hashes stored here, used to point catalog entries at the final name, or to drop those entries
  // on failure.
  std::vector<Hash> itens;

  // A pack still open at destruction was never placed, so its temporary file is removed.
  ~PacoteNovo() {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
    }
  }
  // Appends one stored item; gives where it lies.
  Resultado<std::uint64_t> guardar(std::string_view g) {
    if (fd < 0) {
      if (auto r = criar_pastas(tmp.parent_path()); !r) return falha(tmp.parent_path().string() + ": " + r.error());
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return falha(tmp.string() + ": " + erro_so(errno));
    }
    if (auto w = escrever(fd, g, tmp); !w) return falha(w.error());
    hash.atualizar(g);
    const std::uint64_t onde = pos;
    pos += g.size();
    return onde;
  }
  // Moves the pack under its name; gives that name (nothing when it stayed empty).
  Resultado<std::optional<Hash>> fechar(const fs::path& raiz) {
    if (fd < 0) return std::optional<Hash>{};
    const std::string nome = hash.hex();
    const int f = fd;
    // fd is cleared before por_no_lugar, which closes f itself, so the destructor cannot close or
    // unlink it a second time.
    fd = -1;
    KELVORA_TENTAR(por_no_lugar(f, tmp, objeto_em(raiz, "blocos", nome)));
    return std::optional<Hash>{*de_hex(nome)};
  }
};

Resultado<std::string> PublicadorBlocos::publicar(const fs::path& origem, const std::string& sha) {
  // The same content was published with a complete index: nothing to cut.
  if (auto it = indices_publicados_.find(sha); it != indices_publicados_.end()) return it->second;

  Indice x;
  std::map<Hash, std::uint32_t> ids;
  // The process id in temporary names keeps two publishers sharing raiz_ from writing the same
  // temporary file.
  const std::string sufixo = "." + std::to_string(::getpid());
  PacoteNovo blocos(raiz_ / "blocos" / (".novo" + sufixo));
  PacoteNovo quadros(raiz_ / "blocos" / (".quadros" + sufixo));
  Sha256 hinteiro;
  std::string quadro;  // the frame being gathered
  std::uint32_t blocos_no_quadro = 0;

  // Where an item lies, as an index entry names it; items of a pack still being
  // written get that pack's place in the list now and its name at the end.
  const auto pacote_de = [&](const Onde& o, PacoteNovo& novo) -> std::uint32_t {
    if (o.neste) {
      // The slot is pushed empty here and filled with the pack's name once it is closed; every
      // item of this pack shares it.
      if (!novo.id) novo.id = static_cast<std::uint32_t>(x.pacotes.size()), x.pacotes.emplace_back();
      return *novo.id;
    }
    // Existing packs get one slot each, in order of first use, through ids.
    auto [p, inserido] = ids.try_emplace(o.pacote, static_cast<std::uint32_t>(x.pacotes.size()));
    if (inserido) x.pacotes.push_back(o.pacote);
    return p->second;
  };
  const auto fechar_quadro = [&]() -> Resultado<void> {
    // Frames are keyed by the full SHA-256 of their raw bytes, while chunks use truncar_id.
    const Hash h = sha256_de(quadro);
    auto it = quadros_.find(h);
    if (it == quadros_.end()) {
      const std::string g = guardar_bloco(quadro);
      KELVORA_TENTAR_EM(onde, quadros.guardar(g));
      // neste marks the location as inside the unnamed pack; posicao is the offset guardar
      // returned.
      it = quadros_.emplace(h, Onde{Hash{}, true, *onde, static_cast<std::uint32_t>(g.size())}).first;
      quadros.itens.push_back(h);
      bytes_novos_ += g.size();
    }
    const Onde& o = it->second;
    x.quadros.push_back(Quadro{h, static_cast<std::uint32_t>(quadro.size()), o.guardado, pacote_de(o, quadros),
                               o.posicao, blocos_no_quadro});
    quadro.clear();
    blocos_no_quadro = 0;
    return {};
  };

  auto cortado = cortar_arquivo(origem, CORTE_2, [&](std::uint64_t, std::string_view bytes) -> Resultado<void> {
    hinteiro.atualizar(bytes);
    // hinteiro sees every byte in order, so it can be compared against sha afterwards.
    const Hash h = truncar_id(sha256_de(bytes));
    auto it = catalogo_.find(h);
    if (it == catalogo_.end()) {
      const std::string g = guardar_bloco(bytes);
      KELVORA_TENTAR_EM(onde, blocos.guardar(g));
      it = catalogo_.emplace(h, Onde{Hash{}, true, *onde, static_cast<std::uint32_t>(g.size())}).first;
      blocos.itens.push_back(h);
      ++novos_;
      bytes_novos_ += g.size();
    }
    const Onde& o = it->second;
    x.blocos.push_back(Bloco{h, static_cast<std::uint32_t>(bytes.size()), o.guardado, pacote_de(o, blocos), o.posicao});
    // Fires on crossing a 64 MiB boundary: at 60 MiB, an 8 MiB chunk gives 68/64 = 1 against 60/64
    // = 0, so progresso(68 MiB) is called.
    if (progresso && (x.tamanho + bytes.size()) / (64u << 20) != x.tamanho / (64u << 20))
      progresso(x.tamanho + bytes.size());
    x.tamanho += bytes.size();
    quadro.append(bytes);
    ++blocos_no_quadro;
    const unsigned topo = (unsigned{h[0]} << 8) | h[1];
    // Once a frame holds QUADRO_MINIMO bytes, it ends at a chunk whose first two id bytes fall
    // below QUADRO_CORTE, so boundaries follow content. It also ends when one more maximal chunk
    // could push it past QUADRO_MAXIMO.
    if ((quadro.size() >= QUADRO_MINIMO && topo < QUADRO_CORTE) || quadro.size() + CORTE_2.maximo > QUADRO_MAXIMO)
      return fechar_quadro();
    return {};
  });
  // The remaining chunks form a final, possibly short frame.
  if (cortado && !quadro.empty()) cortado = fechar_quadro();
  const auto desistir = [&](std::string msg) -> Resultado<std::string> {
    // Entries added by this call point into packs that will not be placed, since their destructors
    // delete the temporaries, so the entries leave the catalogs.
    for (const Hash& h : blocos.itens) catalogo_.erase(h);
    for (const Hash& h : quadros.itens) quadros_.erase(h);
    return falha(std::move(msg));
  };
  if (!cortado) return desistir(origem.string() + ": " + cortado.error());
  // A file whose bytes no longer hash to sha has changed since sha was computed and is not
  // published.
  if (hinteiro.hex() != sha) return desistir(origem.string() + ": o arquivo mudou durante a publicação");

  // Each placed pack's name fills its reserved slot and turns its catalog entries into named
  // locations for later files.
  for (PacoteNovo* novo : {&blocos, &quadros}) {
    auto nome = novo->fechar(raiz_);
    if (!nome) return desistir(nome.error());
    if (!*nome) continue;
    ++pacotes_novos_;
    x.pacotes[*novo->id] = **nome;
    auto& catalogo = novo == &blocos ? catalogo_ : quadros_;
    for (const Hash& h : novo->itens) catalogo[h].pacote = **nome, catalogo[h].neste = false;
  }

  // The table first: the index names it.
  const std::string tabela = codificar_tabela(x);
  KELVORA_TENTAR(guardar_indice(tabela));
  const std::string bytes = codificar_indice_2(x, tabela);
  KELVORA_TENTAR_EM(nome, guardar_indice(bytes));
  // Later calls for identical content return this name at once.
  indices_publicados_[sha] = *nome;
  return *nome;
}

Resultado<std::string> PublicadorBlocos::guardar_indice(std::string_view bytes) {
  const std::string nome = hex(sha256_de(bytes));
  const fs::path destino = objeto_em(raiz_, "indices", nome);
  struct stat st;
  // An object with the same name and size is taken as already written.
  if (::stat(destino.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == bytes.size()) return nome;
  const fs::path t = raiz_ / "indices" / (".novo." + std::to_string(::getpid()));
  if (auto r = criar_pastas(t.parent_path()); !r) return falha(t.parent_path().string() + ": " + r.error());
  const int f = ::open(t.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f < 0) return falha(t.string() + ": " + erro_so(errno));
  // On a failed write por_no_lugar is never reached, so the descriptor is closed and the temporary
  // removed here.
  if (auto w = escrever(f, bytes, t); !w) {
    ::close(f);
    ::unlink(t.c_str());
    return falha(w.error());
  }
  KELVORA_TENTAR(por_no_lugar(f, t, destino));
  return nome;
}

Resultado<std::vector<std::string>> indices_do_manifesto(std::string_view texto) {
  KELVORA_TENTAR_EM(env, ler_envelope(texto));
  KELVORA_TENTAR_EM(m, ler_manifesto(env->manifesto));
  std::vector<std::string> v;
  for (const Arquivo& a : m->arquivos)
    if (a.indice) v.push_back(a.indice->texto());
  return v;
}

Resultado<Remocao> remover_nao_usados(const fs::path& raiz, const std::vector<std::string>& manter) {
  std::set<std::string> indices(manter.begin(), manter.end()), pacotes;
  // Any unreadable index returns here, before anything is deleted.
  for (const std::string& i : manter) {
    KELVORA_TENTAR_EM(x, ler_publicado(raiz, i));
    for (const Hash& h : x->pacotes) pacotes.insert(hex(h));
    // A chunk table is kept together with the index that names it.
    if (x->tabela) indices.insert(hex(*x->tabela));
  }
  Remocao r;
  // Only names this layout gives (64 hexadecimal digits under their two-digit
  // folder): temporary and foreign files are left alone.
  const auto varrer = [&raiz](const char* pasta, const std::set<std::string>& usados, std::size_t& removidos) {
    std::error_code ec;
    for (const auto& sub : fs::directory_iterator(raiz / pasta, ec)) {
      // is_directory follows links, so linked folders are skipped explicitly.
      if (!sub.is_directory(ec) || sub.is_symlink(ec)) continue;
      // Names are gathered first and unlinked only after the listing ends.
      std::vector<fs::path> apagar;
      for (const auto& e : fs::directory_iterator(sub.path(), ec)) {
        const std::string nome = e.path().filename().string();
        if (!de_hex(nome) || nome.substr(0, 2) != sub.path().filename().string() || usados.contains(nome)) continue;
        if (e.is_regular_file(ec) && !e.is_symlink(ec)) apagar.push_back(e.path());
      }
      for (const fs::path& p : apagar)
        if (::unlink(p.c_str()) == 0) ++removidos;
      ::rmdir(sub.path().c_str());  // only when it became empty
    }
  };
  varrer("blocos", pacotes, r.pacotes);
  varrer("indices", indices, r.indices);
  return r;
}

}  // namespace kelvora
