#include "update/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "arquivos.hpp"
#include "eventos.hpp"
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

Resultado<std::vector<Arquivo>> conferir_arquivos(const Emissor* eventos, const Manifesto& m,
                                                  Estado& estado, bool reparar) {
  std::vector<Arquivo> baixar;
  const std::uint64_t n = m.arquivos.size();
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
  // Metadata first, for every accepted path, on two threads for a large manifest:
  // on an unchanged installation these calls are nearly all the work.
  struct Meta {
    bool presente = false;
    std::uint64_t tamanho = 0;
    std::uint64_t mtime = 0;
  };
  std::vector<Meta> metas(n);
  auto ler_metas = [&](std::uint64_t de, std::uint64_t ate) {
    for (std::uint64_t i = de; i < ate; ++i) {
      const std::string& c = m.arquivos[i].caminho;
      if (!caminho_aceito(c)) continue;
      struct stat st;
      const bool ok = c.empty() || dir < 0 ? ::stat((pasta / c).c_str(), &st) == 0
                                           : ::fstatat(dir, c.c_str(), &st, 0) == 0;
      if (ok)
        metas[i] = Meta{true, static_cast<std::uint64_t>(st.st_size),
                        st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec)};
    }
  };
  constexpr std::uint64_t MINIMO_PARA_DIVIDIR = 2048;
  std::thread ajudante;
  if (n >= MINIMO_PARA_DIVIDIR) {
    try {
      ajudante = std::thread(ler_metas, n / 2, n);
    } catch (const std::system_error&) {
    }
  }
  ler_metas(0, ajudante.joinable() ? n / 2 : n);
  if (ajudante.joinable()) ajudante.join();

  for (std::uint64_t i = 0; i < n; ++i) {
    const Arquivo& a = m.arquivos[i];
    if (!caminho_aceito(a.caminho)) return falha("caminho inválido no manifesto: " + citar(a.caminho));
    const bool presente = metas[i].presente;
    if (a.preservar) {
      if (!presente) baixar.push_back(a);
      continue;
    }
    if (!presente || metas[i].tamanho != a.tamanho) {
      baixar.push_back(a);
      continue;
    }
    const std::uint64_t mtime = metas[i].mtime;
    if (!reparar) {
      auto r = estado.arquivos.find(a.caminho);
      if (r != estado.arquivos.end() && r->second.tamanho == a.tamanho && r->second.mtime == mtime &&
          r->second.sha256 == a.sha256)
        continue;
    }
    if (eventos) emitir_progresso(*eventos, Progresso{"conferindo", i, n, 0, i, n, a.caminho});
    KELVORA_TENTAR_EM(digest, sha256_arquivo(pasta / a.caminho));
    if (*digest == a.sha256)
      estado.arquivos[a.caminho] = Registro{a.tamanho, mtime, std::move(*digest)};
    else
      baixar.push_back(a);
  }
  return baixar;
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
    KELVORA_TENTAR_EM(lista, conferir_arquivos(nullptr, m, estado, false));
    v.baixar_arquivos = lista->size();
    for (const Arquivo& a : *lista) v.baixar_bytes += a.tamanho;
    // The records just added are dropped: only an update run saves them.
    return v;
  });
  if (!v) co_return v;
  {
    auto guarda = co_await app.manifesto.trava.travar();
    app.manifesto.valor = std::move(*manifesto);
  }
  co_return v;
}

awaitable<Resultado<Verificacao>> verificar(App& app, Runtime& rt) {
  const Ajustes ajustes;  // named: see "g++ 12" in ARCHITECTURE.md
  co_return co_await verificar(app, rt, ajustes);
}

}  // namespace kelvora
