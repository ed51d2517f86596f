#include "publicar_blocos.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "arquivos.hpp"
#include "update/manifest.hpp"
#include "update/sha256.hpp"
#include "tentar.hpp"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

Resultado<void> escrever(int fd, std::string_view b, const fs::path& p) {
  while (!b.empty()) {
    const ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return falha(p.string() + ": " + erro_so(errno));
    b.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

fs::path objeto_em(const fs::path& raiz, const char* pasta, const std::string& sha) {
  return raiz / pasta / sha.substr(0, 2) / sha;
}

// Puts a finished temporary file under its content name (kept if already there).
Resultado<void> por_no_lugar(int fd, const fs::path& tmp, const fs::path& destino) {
  const bool sincronizou = ::fsync(fd) == 0;
  const int e0 = errno;
  if (::close(fd) != 0 || !sincronizou) {
    const int e = sincronizou ? errno : e0;
    ::unlink(tmp.c_str());
    return falha(tmp.string() + ": " + erro_so(e));
  }
  if (auto r = criar_pastas(destino.parent_path()); !r) return falha(destino.parent_path().string() + ": " + r.error());
  if (::rename(tmp.c_str(), destino.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return falha(destino.string() + ": " + erro_so(e));
  }
  return {};
}

}  // namespace

PublicadorBlocos::PublicadorBlocos(fs::path raiz) : raiz_(std::move(raiz)) {}

void PublicadorBlocos::carregar_publicado() {
  auto texto = ler_arquivo_inteiro(raiz_ / "manifesto.json");
  if (!texto) return;
  auto env = ler_envelope(*texto);
  if (!env) return;
  auto m = ler_manifesto(env->manifesto);
  if (!m) return;
  std::map<Hash, bool> pacote_existe;
  for (const Arquivo& a : m->arquivos) {
    if (!a.indice || !de_hex(*a.indice)) continue;
    auto bytes = ler_arquivo_inteiro(objeto_em(raiz_, "indices", *a.indice));
    if (!bytes || hex(sha256_de(*bytes)) != *a.indice) continue;
    auto x = ler_indice(*bytes);
    if (!x) continue;
    bool inteiro = true;
    for (const Hash& p : x->pacotes) {
      auto [it, novo] = pacote_existe.try_emplace(p, false);
      if (novo) {
        struct stat st;
        it->second = ::stat(objeto_em(raiz_, "blocos", hex(p)).c_str(), &st) == 0;
      }
      inteiro = inteiro && it->second;
    }
    if (!inteiro) continue;
    indices_publicados_[a.sha256] = *a.indice;
    for (const Bloco& b : x->blocos) catalogo_.try_emplace(b.sha, Onde{x->pacotes[b.pacote], false, b.posicao, b.guardado});
  }
}

Resultado<std::string> PublicadorBlocos::publicar(const fs::path& origem, const std::string& sha) {
  // The same content was published with a complete index: nothing to cut.
  if (auto it = indices_publicados_.find(sha); it != indices_publicados_.end()) return it->second;

  Indice x;
  std::map<Hash, std::uint32_t> ids;
  std::optional<std::uint32_t> id_novo;
  std::vector<Hash> deste;  // chunks stored in this file's new pack
  const fs::path tmp = raiz_ / "blocos" / (".novo." + std::to_string(::getpid()));
  int fd = -1;
  std::uint64_t pos = 0;
  Sha256 hpacote, hinteiro;

  auto cortado = cortar_arquivo(origem, [&](std::uint64_t, std::string_view bytes) -> Resultado<void> {
    hinteiro.atualizar(bytes);
    const Hash h = sha256_de(bytes);
    auto it = catalogo_.find(h);
    if (it == catalogo_.end()) {
      if (fd < 0) {
        if (auto r = criar_pastas(tmp.parent_path()); !r) return falha(tmp.parent_path().string() + ": " + r.error());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return falha(tmp.string() + ": " + erro_so(errno));
      }
      const std::string g = guardar_bloco(bytes);
      if (auto w = escrever(fd, g, tmp); !w) return w;
      hpacote.atualizar(g);
      it = catalogo_.emplace(h, Onde{Hash{}, true, pos, static_cast<std::uint32_t>(g.size())}).first;
      pos += g.size();
      deste.push_back(h);
      ++novos_;
      bytes_novos_ += g.size();
    }
    const Onde& o = it->second;
    std::uint32_t id;
    if (o.neste) {
      if (!id_novo) id_novo = static_cast<std::uint32_t>(x.pacotes.size()), x.pacotes.emplace_back();
      id = *id_novo;
    } else {
      auto [p, novo] = ids.try_emplace(o.pacote, static_cast<std::uint32_t>(x.pacotes.size()));
      if (novo) x.pacotes.push_back(o.pacote);
      id = p->second;
    }
    x.blocos.push_back(Bloco{h, static_cast<std::uint32_t>(bytes.size()), o.guardado, id, o.posicao});
    x.tamanho += bytes.size();
    return {};
  });
  const auto desistir = [&](std::string msg) -> Resultado<std::string> {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
    }
    for (const Hash& h : deste) catalogo_.erase(h);
    return falha(std::move(msg));
  };
  if (!cortado) return desistir(origem.string() + ": " + cortado.error());
  if (hinteiro.hex() != sha) return desistir(origem.string() + ": o arquivo mudou durante a publicação");

  if (fd >= 0) {
    const std::string nome = hpacote.hex();
    const fs::path destino = objeto_em(raiz_, "blocos", nome);
    const int f = fd;
    fd = -1;
    if (auto r = por_no_lugar(f, tmp, destino); !r) return desistir(r.error());
    ++pacotes_novos_;
    const Hash h = *de_hex(nome);
    x.pacotes[*id_novo] = h;
    for (const Hash& b : deste) catalogo_[b].pacote = h, catalogo_[b].neste = false;
  }

  const std::string bytes = codificar_indice(x);
  const std::string nome = hex(sha256_de(bytes));
  const fs::path destino = objeto_em(raiz_, "indices", nome);
  struct stat st;
  if (::stat(destino.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
    const fs::path t = raiz_ / "indices" / (".novo." + std::to_string(::getpid()));
    if (auto r = criar_pastas(t.parent_path()); !r) return falha(t.parent_path().string() + ": " + r.error());
    const int f = ::open(t.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0) return falha(t.string() + ": " + erro_so(errno));
    if (auto w = escrever(f, bytes, t); !w) {
      ::close(f);
      ::unlink(t.c_str());
      return falha(w.error());
    }
    KELVORA_TENTAR(por_no_lugar(f, t, destino));
  }
  indices_publicados_[sha] = nome;
  return nome;
}

}  // namespace kelvora
