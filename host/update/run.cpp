#include "update/run.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <limits>

#include "arquivos.hpp"
#include "update/blocos_download.hpp"
#include "update/check.hpp"
#include "update/state.hpp"
#include "tentar.hpp"

namespace kelvora {

namespace {

using Relogio = std::chrono::steady_clock;

std::string resumo_falhas(std::size_t n, const std::string& primeira) {
  const std::string quantos = n == 1 ? "1 arquivo não foi baixado" : std::to_string(n) + " arquivos não foram baixados";
  return quantos + ". Tente de novo (continua de onde parou).\n" + primeira;
}

}  // namespace

void remover_parciais_orfaos(const Manifesto& m) {
  namespace fs = std::filesystem;
  const fs::path pasta = pasta_jogo();
  const fs::path base = pasta.lexically_normal();
  // The manifest's paths as the walk spells them, relative to the game folder:
  // views into the manifest, sorted, rather than a tree of full paths (100,000
  // files would cost MB); only the few written otherwise are copied.
  std::vector<std::string> reescritos;
  for (const Arquivo& a : m.arquivos)
    if (caminho_aceito(a.caminho))
      if (std::string n = fs::path(a.caminho).lexically_normal().native(); n != a.caminho) reescritos.push_back(std::move(n));
  std::vector<std::string_view> nomeados(reescritos.begin(), reescritos.end());
  for (const Arquivo& a : m.arquivos)
    if (caminho_aceito(a.caminho) && fs::path(a.caminho).lexically_normal().native() == a.caminho)
      nomeados.push_back(a.caminho);
  std::sort(nomeados.begin(), nomeados.end());
  std::error_code ec;
  // Folder links are not followed: only what lies inside the game folder itself.
  fs::recursive_directory_iterator it(pasta, fs::directory_options::skip_permission_denied, ec), fim;
  for (; !ec && it != fim; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".part") continue;
    std::error_code e2;
    // Regular files only: a link named like a partial file is left alone.
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    std::string rel = p.lexically_normal().lexically_relative(base).native();
    rel.resize(rel.size() - 5);  // ".part"
    if (std::binary_search(nomeados.begin(), nomeados.end(), std::string_view(rel))) continue;
    ::unlink(p.c_str());
  }
}

awaitable<void> relator_de_progresso(std::shared_ptr<Relato> relato, const Emissor& eventos) {
  asio::steady_timer espera(co_await asio::this_coro::executor);
  relato->espera = &espera;
  struct Amostra {
    Relogio::time_point quando;
    std::uint64_t bytes;
  };
  std::deque<Amostra> amostras;
  std::string arquivo;
  while (!relato->parar) {
    const auto agora = Relogio::now();
    const std::uint64_t bytes = relato->contadores.bytes.load();
    amostras.push_back({agora, bytes});
    // Samples stay while their age in whole seconds is at most 4.
    while (std::chrono::duration_cast<std::chrono::seconds>(agora - amostras.front().quando).count() > 4)
      amostras.pop_front();
    const Amostra& antiga = amostras.front();
    const double intervalo = std::chrono::duration<double>(agora - antiga.quando).count();
    std::uint64_t velocidade = 0;
    if (intervalo > 0.3) {
      const double v = static_cast<double>(bytes >= antiga.bytes ? bytes - antiga.bytes : 0) / intervalo;
      velocidade = v >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                               : static_cast<std::uint64_t>(v);
    }
    {
      // The most recent of the files under way, never one that already ended
      // while another is still coming; between the last end and the reporter's
      // stop, the last one named.
      auto guarda = co_await relato->contadores.em_curso.trava.travar();
      if (!relato->contadores.em_curso.valor.empty()) arquivo = relato->contadores.em_curso.valor.back();
    }
    // Taking the lock may have let the run stop the reporter meanwhile.
    if (relato->parar) break;
    emitir_progresso(eventos, Progresso{"baixando", bytes, relato->total_bytes, velocidade,
                                        relato->contadores.arquivos.load(), relato->total_arquivos,
                                        arquivo});
    espera.expires_after(INTERVALO_PROGRESSO);
    std::error_code ec;
    co_await espera.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  relato->espera = nullptr;
}

awaitable<Resultado<std::string>> rodar_atualizacao(App& app, Runtime& rt, const Emissor& eventos, bool reparar,
                                                    const Ajustes& ajustes) {
  // The manifest that `verificar` checked, or a fresh one (not cached).
  Manifesto m;
  {
    auto guarda = co_await app.manifesto.trava.travar();
    if (app.manifesto.valor) {
      m = *app.manifesto.valor;
    } else {
      KELVORA_CO_TENTAR_EM(baixado, co_await baixar_manifesto(ajustes));
      m = std::move(*baixado);
    }
  }

  // Game folder, state, check (with "conferindo" events).
  Estado estado;
  // Positions in the manifest, not copies of its entries.
  auto lista = co_await em_bloqueio(rt, [&]() -> Resultado<std::vector<std::uint32_t>> {
    estado = carregar_estado();
    // Checked again here, before anything is touched: the manifest may come from
    // an earlier `verificar`.
    if (auto f = conferir_frescor(m, estado.sequencia, std::chrono::system_clock::now()); !f)
      return falha(f.error());
    KELVORA_TENTAR(criar_pastas(pasta_jogo()));
    // From the first state this run saves on, a replay of an older manifest is
    // refused: this release's files are being put in place.
    if (m.sequencia && m.sequencia > estado.sequencia) estado.sequencia = m.sequencia;
    return conferir_posicoes(&eventos, m, estado, reparar);
  });
  if (!lista) co_return falha(lista.error());

  // Counters and the progress reporter.
  auto relato = std::make_shared<Relato>();
  relato->total_arquivos = lista->size();
  for (std::uint32_t i : *lista) relato->total_bytes += m.arquivos[i].tamanho;
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, relator_de_progresso(relato, eventos), asio::detached);

  // One client for the whole run; four downloads at a time, started in list
  // order, outcomes kept in the order they finish.
  OpcoesCliente opcoes;
  opcoes.tempo_conexao = ajustes.tempo_conexao;
  Cliente cliente = criar_cliente(opcoes);
  std::vector<Resultado<std::uint32_t>> resultados;  // positions in the manifest
  std::size_t proximo = 0;
  auto trabalhador = [&]() -> awaitable<void> {
    while (proximo < lista->size()) {
      const std::uint32_t i = (*lista)[proximo++];
      Arquivo a = m.arquivos[i];
      const Registro* instalado = registro_de(estado, a.caminho);
      auto r = co_await baixar_com_blocos(std::move(a), cliente, relato->contadores, rt, ajustes.pausa_base,
                                          ajustes.tempo_parada, instalado);
      if (r) resultados.push_back(i);
      else resultados.push_back(falha(std::move(r.error())));
    }
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (trabalhador() && trabalhador() && trabalhador() && trabalhador());

  // Stop the reporter: it emits nothing after this.
  relato->parar = true;
  if (relato->espera) relato->espera->cancel();

  // Records, removals, state, outcome.
  std::vector<std::string> falhas;
  co_return co_await em_bloqueio(rt, [&]() -> Resultado<std::string> {
    for (auto& resultado : resultados) {
      if (!resultado) {
        falhas.push_back(resultado.error());
        continue;
      }
      const Arquivo* r = &m.arquivos[*resultado];
      const auto local = caminho_local(r->caminho);
      const std::uint64_t mtime = local ? tempo_modificacao(*local) : 0;
      estado.arquivos[r->caminho] = Registro{r->tamanho, mtime, r->sha256, r->indice};
    }
    remover_parciais_orfaos(m);
    if (!falhas.empty()) {
      KELVORA_TENTAR(salvar_estado(estado));
      return falha(resumo_falhas(falhas.size(), falhas.front()));
    }
    // Every record outside the manifest is of a file this release dropped (the
    // records this run added are all in it). Sorted views, not a tree of copies.
    std::vector<std::string_view> atuais;
    atuais.reserve(m.arquivos.size());
    for (const Arquivo& a : m.arquivos) atuais.push_back(a.caminho);
    std::sort(atuais.begin(), atuais.end());
    for (auto it = estado.arquivos.begin(); it != estado.arquivos.end();) {
      if (std::binary_search(atuais.begin(), atuais.end(), std::string_view(it->first))) {
        ++it;
        continue;
      }
      // Only files the state recorded, only through the path rule, never folders.
      if (auto local = caminho_local(it->first)) ::unlink(local->c_str());
      it = estado.arquivos.erase(it);
    }
    estado.versao = m.versao;
    KELVORA_TENTAR(salvar_estado(estado));
    emitir_progresso(eventos, Progresso{"pronto", relato->total_bytes, relato->total_bytes, 0,
                                        relato->total_arquivos, relato->total_arquivos, ""});
    return m.versao;
  });
}

awaitable<Resultado<std::string>> atualizar(App& app, Runtime& rt, const Emissor& eventos, bool reparar,
                                            const Ajustes& ajustes) {
  {
    auto guarda = co_await app.atualizando.trava.travar();
    if (app.atualizando.valor) co_return falha(MSG_JA_ATUALIZANDO);
    app.atualizando.valor = true;
  }
  std::exception_ptr erro;
  Resultado<std::string> r = falha("");
  try {
    // On a strand of its own: the downloads and the reporter share plain values.
    auto fio = asio::make_strand(rt.tarefas());
    auto corrida = rodar_atualizacao(app, rt, eventos, reparar, ajustes);
    r = co_await asio::co_spawn(fio, std::move(corrida), asio::use_awaitable);
  } catch (...) {
    erro = std::current_exception();
  }
  {
    auto guarda = co_await app.atualizando.trava.travar();
    app.atualizando.valor = false;
  }
  if (erro) std::rethrow_exception(erro);
  co_return r;
}

awaitable<Resultado<std::string>> atualizar(App& app, Runtime& rt, const Emissor& eventos, bool reparar) {
  const Ajustes ajustes;  // named: see "g++ 12" in ARCHITECTURE.md
  co_return co_await atualizar(app, rt, eventos, reparar, ajustes);
}

}  // namespace kelvora
