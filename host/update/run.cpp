#include "update/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <limits>

#include "arquivos.hpp"
#include "update/blocos_download.hpp"
#include "json_estrito.hpp"
#include "texto.hpp"
#include "update/check.hpp"
#include "update/indices_guardados.hpp"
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
  // The partial files first: after a commit there are usually none, and the
  // manifest's paths are then not listed at all.
  std::vector<fs::path> parciais;
  std::error_code ec;
  // Folder links are not followed: only what lies inside the game folder itself.
  fs::recursive_directory_iterator it(pasta, fs::directory_options::skip_permission_denied, ec), fim;
  for (; !ec && it != fim; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".part") continue;
    std::error_code e2;
    // Regular files only: a link named like a partial file is left alone.
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    parciais.push_back(p);
  }
  if (parciais.empty()) return;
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
  for (const fs::path& p : parciais) {
    std::string rel = p.lexically_normal().lexically_relative(base).native();
    rel.resize(rel.size() - 5);  // ".part"
    if (std::binary_search(nomeados.begin(), nomeados.end(), std::string_view(rel))) continue;
    ::unlink(p.c_str());
  }
}

awaitable<void> relator_de_progresso(std::shared_ptr<Relato> relato, const Emissor& eventos) {
  // Cancellation is looked at here, after each wait, rather than thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer espera(co_await asio::this_coro::executor);
  struct Amostra {
    Relogio::time_point quando;
    std::uint64_t bytes;
  };
  std::deque<Amostra> amostras;
  std::string arquivo;
  auto cancelado = [](const asio::cancellation_state& c) { return c.cancelled() != asio::cancellation_type::none; };
  for (;;) {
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
    // Taking the lock may have let the downloads end meanwhile.
    if (cancelado(co_await asio::this_coro::cancellation_state)) co_return;
    emitir_progresso(eventos, Progresso{"baixando", bytes, relato->contadores.total.load(), velocidade,
                                        relato->contadores.arquivos.load(), relato->total_arquivos, arquivo});
    espera.expires_after(INTERVALO_PROGRESSO);
    std::error_code ec;
    co_await espera.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (cancelado(co_await asio::this_coro::cancellation_state)) co_return;
  }
}

std::string tamanho_legivel(std::uint64_t bytes, bool para_cima) {
  struct Unidade {
    std::uint64_t base;
    const char* nome;
  };
  static constexpr Unidade UNIDADES[] = {{1'000'000'000'000ull, "TB"}, {1'000'000'000, "GB"}, {1'000'000, "MB"},
                                         {1'000, "kB"}};
  for (const Unidade& u : UNIDADES) {
    if (bytes < u.base) continue;
    // Tenths of the unit, worked in integers (a 128-bit product: no overflow).
    const unsigned __int128 dez = static_cast<unsigned __int128>(bytes) * 10;
    const unsigned __int128 decimos = para_cima ? (dez + u.base - 1) / u.base : (dez + u.base / 2) / u.base;
    return std::to_string(static_cast<std::uint64_t>(decimos / 10)) + "," +
           std::to_string(static_cast<unsigned>(decimos % 10)) + " " + u.nome;
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string mensagem_sem_espaco(const std::filesystem::path& pasta, std::uint64_t precisa, std::uint64_t livre) {
  return "Espaço insuficiente: faltam " + tamanho_legivel(precisa - std::min(precisa, livre), true) + " livres em " +
         citar(pasta.string()) + " (a atualização precisa de " + tamanho_legivel(precisa, true) + " e há " +
         tamanho_legivel(livre) + "). Libere espaço e tente de novo.";
}

namespace {

namespace fs = std::filesystem;

// The record of a file put in place from entry `a`, its content verified against it.
Registro registro_de(const Arquivo& a, std::uint64_t mtime) {
  Registro r{a.tamanho, mtime, a.sha256};
  r.indice = a.indice;
  return r;
}

// Partial files verified by a run that did not reach its commit. A later run
// takes a partial file as verified, without reading it, while it is still the
// same file (inode), unchanged (size, modification time in nanoseconds) and the
// entry still wants that content (SHA-256) — the trust the state's records give
// an installed file. One record per line, appended as each file is verified; a
// line cut by a kill is skipped. Removed by the commit.
fs::path arquivo_conferidos() { return pasta_dados() / "parciais.conferidos"; }

struct Conferido {
  std::uint64_t tamanho = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  Resumo sha256;
  bool operator==(const Conferido&) const = default;
};

// The identity of the regular file at `p` (not through a link), if any.
std::optional<Conferido> identidade(const fs::path& p, struct stat* st_saida = nullptr) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st_saida) *st_saida = st;
  Conferido c;
  c.tamanho = static_cast<std::uint64_t>(st.st_size);
  c.mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  c.inode = static_cast<std::uint64_t>(st.st_ino);
  return c;
}

std::map<std::string, Conferido> ler_conferidos() {
  std::map<std::string, Conferido> r;
  auto texto = ler_arquivo_regular(arquivo_conferidos());
  if (!texto) return r;
  std::string_view resto = *texto;
  while (!resto.empty()) {
    const auto fim = resto.find('\n');
    const std::string_view linha = resto.substr(0, fim);
    resto = fim == std::string_view::npos ? std::string_view{} : resto.substr(fim + 1);
    if (linha.empty()) continue;
    const Json j = Json::parse(linha, nullptr, false);
    if (!j.is_array() || j.size() != 5 || !j[0].is_string() || !j[1].is_number_unsigned() ||
        !j[2].is_string() || !j[3].is_number_unsigned() || !j[4].is_number_unsigned())
      continue;
    r[j[0].get<std::string>()] = Conferido{j[1].get<std::uint64_t>(), j[3].get<std::uint64_t>(),
                                           j[4].get<std::uint64_t>(), Resumo(j[2].get<std::string>())};
  }
  return r;
}

// Appends the record of a partial file just verified; a failure only costs the
// next run a read of that file.
void anotar_conferido(const Arquivo& a, const fs::path& parcial) {
  auto c = identidade(parcial);
  if (!c || c->tamanho != a.tamanho) return;
  if (!criar_pastas(pasta_dados())) return;
  const int fd = ::open(arquivo_conferidos().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // Each record starts on a line of its own, even after one cut by a kill.
  const std::string linha =
      "\n" + Json::array({a.caminho, a.tamanho, a.sha256.texto(), c->mtime_ns, c->inode})
                 .dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string_view b = linha;
  while (!b.empty()) {
    const ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    b.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

fs::path parcial_de(const fs::path& destino) {
  fs::path p = destino;
  p += ".part";
  return p;
}

// One file this run brings.
struct Item {
  // Its entry in the run's manifest, which outlives the run's items: 100,000
  // copies of the entries would cost tens of MB.
  const Arquivo* a = nullptr;
  // Its partial file holds the verified content already (an earlier run).
  bool pronto = false;
  // Bytes of its partial file a whole-object download resumes from.
  std::uint64_t retomar = 0;
  // Only chunked files have one: held apart, so that an item stays small.
  std::unique_ptr<PlanoBlocos> plano{};
  // Its share of the bytes that travel.
  std::uint64_t parcela = 0;
};

Resultado<std::uint64_t> espaco_livre(const fs::path& pasta, const Ajustes& ajustes) {
  if (ajustes.espaco_livre) return *ajustes.espaco_livre;
  struct statvfs v;
  if (::statvfs(pasta.c_str(), &v) != 0) return falha(erro_so(errno));
  return static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
}

// What is on disk for each file to bring, and whether the file system has room
// for the rest beside the installed files.
Resultado<void> examinar_parciais(std::vector<Item>& itens, const Ajustes& ajustes) {
  const fs::path pasta = pasta_jogo();
  const auto conferidos = ler_conferidos();
  std::uint64_t precisa = 0;
  for (Item& i : itens) {
    KELVORA_TENTAR_EM(local, caminho_local(i.a->caminho, pasta));
    struct stat st;
    const auto c = identidade(parcial_de(*local), &st);
    if (c && c->tamanho <= i.a->tamanho) {
      auto r = conferidos.find(i.a->caminho);
      i.pronto = r != conferidos.end() && r->second == Conferido{c->tamanho, c->mtime_ns, c->inode, i.a->sha256} &&
                 c->tamanho == i.a->tamanho;
      i.retomar = c->tamanho;
      // Blocks really held: a partial file put together by chunks may have holes.
      const std::uint64_t tem = std::min<std::uint64_t>(c->tamanho, static_cast<std::uint64_t>(st.st_blocks) * 512);
      if (!i.pronto) precisa += i.a->tamanho - tem;
    } else {
      precisa += i.a->tamanho;
    }
  }
  if (precisa == 0) return {};
  KELVORA_TENTAR_EM(livre, espaco_livre(pasta, ajustes));
  if (*livre < precisa) return falha(mensagem_sem_espaco(pasta, precisa, *livre));
  return {};
}

}  // namespace

awaitable<Resultado<std::string>> rodar_atualizacao(App& app, Runtime& rt, const Emissor& eventos, bool reparar,
                                                    const Ajustes& ajustes) {
  // The manifest that `verificar` checked (shared, not copied), or a fresh one
  // (not cached).
  std::shared_ptr<const Manifesto> manifesto;
  {
    auto guarda = co_await app.manifesto.trava.travar();
    manifesto = app.manifesto.valor;
  }
  if (!manifesto) {
    KELVORA_CO_TENTAR_EM(baixado, co_await baixar_manifesto(ajustes));
    manifesto = std::make_shared<const Manifesto>(std::move(*baixado));
  }
  const Manifesto& m = *manifesto;

  // Game folder, state, check (with "conferindo" events), what earlier runs left
  // in partial files, free space.
  Estado estado;
  std::vector<Item> itens;
  auto examinado = co_await em_bloqueio(rt, [&]() -> Resultado<void> {
    estado = carregar_estado();
    // Checked again here, before anything is touched: the manifest may come from
    // an earlier `verificar`.
    if (auto f = conferir_frescor(m, estado.sequencia, std::chrono::system_clock::now()); !f)
      return falha(f.error());
    KELVORA_TENTAR(criar_pastas(pasta_jogo()));
    // Stored by the commit's first save, when this release's files start being put
    // in place: from then on a replay of an older manifest is refused. A run that
    // ends before saves nothing.
    if (m.sequencia && m.sequencia > estado.sequencia) estado.sequencia = m.sequencia;
    // Positions in the manifest, not copies of its entries.
    KELVORA_TENTAR_EM(lista, conferir_posicoes(&eventos, m, estado, reparar));
    itens.reserve(lista->size());
    for (std::uint32_t k : *lista) itens.push_back(Item{&m.arquivos[k]});
    return examinar_parciais(itens, ajustes);
  });
  if (!examinado) co_return falha(examinado.error());

  // One client for the whole run.
  OpcoesCliente opcoes;
  opcoes.tempo_conexao = ajustes.tempo_conexao;
  Cliente cliente = criar_cliente(opcoes);
  auto relato = std::make_shared<Relato>();
  Contadores& contadores = relato->contadores;

  // The chunk plan of every chunked file first (indices are small; the chunks the
  // disk already holds are copied into the partial files), so that the total of
  // bytes that travel is known before the first byte of a chunk or an object.
  std::vector<std::size_t> com_blocos;
  for (std::size_t k = 0; k < itens.size(); ++k)
    if (itens[k].a->indice && !itens[k].pronto) com_blocos.push_back(k);
  std::size_t proximo = 0, planejados = 0;
  const std::uint64_t n_planos = com_blocos.size();
  auto planejador = [&]() -> awaitable<void> {
    while (proximo < com_blocos.size()) {
      Item& i = itens[com_blocos[proximo++]];
      emitir_progresso(eventos, Progresso{"conferindo", planejados, n_planos, 0, planejados, n_planos, i.a->caminho});
      // The installed file's record: its kept chunk index spares cutting it afresh.
      const Registro* instalado = registro_de(estado, i.a->caminho);
      auto plano = co_await planejar_blocos(*i.a, cliente, contadores, rt, instalado);
      // Any trouble with the index: the file comes whole.
      if (plano) i.plano = std::make_unique<PlanoBlocos>(std::move(*plano));
      ++planejados;
    }
  };
  using namespace asio::experimental::awaitable_operators;
  if (!com_blocos.empty()) co_await (planejador() && planejador() && planejador() && planejador());

  // Each file's share: its index and chunk ranges, or the rest of its whole object.
  relato->total_arquivos = itens.size();
  for (Item& i : itens) {
    if (i.pronto) {
      contadores.arquivos.fetch_add(1);
      continue;
    }
    i.parcela = i.plano ? i.plano->indice + i.plano->a_baixar : i.a->tamanho - i.retomar;
    contadores.total.fetch_add(i.parcela);
  }

  // Four downloads at a time, started in list order, each into its partial file;
  // failures kept in the order they finish (nothing of the files that came: the
  // run's items and the manifest hold it). The reporter runs beside them and is
  // cancelled when they end.
  std::vector<std::string> falhas;
  proximo = 0;
  auto trabalhador = [&]() -> awaitable<void> {
    while (proximo < itens.size()) {
      Item& i = itens[proximo++];
      if (i.pronto) continue;
      Arquivo a = *i.a;
      // Planned without chunks: the index is not asked for again.
      if (!i.plano) a.indice.reset();
      std::optional<PlanoBlocos> plano;
      if (i.plano) plano = std::move(*i.plano);
      i.plano.reset();
      const Etapa etapa{.no_parcial = true, .parcela = &i.parcela};
      auto r = co_await baixar_com_blocos(std::move(a), std::move(plano), cliente, contadores, rt,
                                          ajustes.pausa_base, ajustes.tempo_parada, etapa);
      if (r) {
        auto anotar = [&i] {
          if (auto local = caminho_local(i.a->caminho)) anotar_conferido(*i.a, parcial_de(*local));
        };
        co_await em_bloqueio(rt, std::move(anotar));
      } else {
        falhas.push_back(std::move(r.error()));
      }
    }
  };
  // `||` cancels the reporter once the downloads end well; an exception from
  // them is therefore caught here, and thrown again after the reporter stopped.
  std::exception_ptr erro;
  auto baixar_todos = [&]() -> awaitable<void> {
    try {
      co_await (trabalhador() && trabalhador() && trabalhador() && trabalhador());
    } catch (...) {
      erro = std::current_exception();
    }
  };
  auto downloads = baixar_todos();
  auto relator = relator_de_progresso(relato, eventos);
  co_await (std::move(downloads) || std::move(relator));
  if (erro) std::rethrow_exception(erro);
  // The commit needs only each item's entry: the rest goes before it.
  std::vector<const Arquivo*> postos;
  postos.reserve(itens.size());
  for (const Item& i : itens) postos.push_back(i.a);
  itens = std::vector<Item>();

  // Every file verified: the commit. Else nothing of the installation changes.
  std::vector<std::uint64_t> mtimes;  // of the files put in place, by item
  co_return co_await em_bloqueio(rt, [&]() -> Resultado<std::string> {
    if (!falhas.empty()) {
      remover_parciais_orfaos(m);
      return falha(resumo_falhas(falhas.size(), falhas.front()));
    }
    if (!postos.empty()) {
      // From the first rename on the installation is neither version: the state
      // says so (no version) before it, without the records of the files being
      // replaced, and keeps the dropped files' records for a later run to remove.
      // A run after a kill here finds the renamed files right by reading them and
      // the others' partial files verified.
      // In place, not a copy: a failure here ends the run, the state unused.
      estado.versao.reset();
      for (const Arquivo* a : postos) estado.arquivos.erase(a->caminho);
      KELVORA_TENTAR(salvar_estado(estado));
      mtimes.resize(postos.size());
      for (std::size_t k = 0; k < postos.size(); ++k) {
        const Arquivo& a = *postos[k];
        KELVORA_TENTAR_EM(local, caminho_local(a.caminho));
        if (::rename(parcial_de(*local).c_str(), local->c_str()) != 0)
          return falha(citar(a.caminho) + ": " + erro_so(errno));
        mtimes[k] = tempo_modificacao(*local);
      }
    }
    // Every record outside the manifest is of a file this release dropped (the
    // records this run added are all in it). Sorted views, not a tree of copies.
    std::vector<std::string_view> atuais;
    // None to look for after a first install.
    if (!estado.arquivos.empty()) atuais.reserve(m.arquivos.size());
    if (!estado.arquivos.empty())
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
    atuais = {};
    // The records of the files put in place join the state as it is written,
    // in order of path, rather than a map of copies of the manifest's paths
    // beside it (the peak of a first install). A path listed twice keeps its
    // last entry, as assigning in list order would.
    std::vector<std::uint32_t> ordem(postos.size());
    for (std::uint32_t k = 0; k < ordem.size(); ++k) ordem[k] = k;
    std::stable_sort(ordem.begin(), ordem.end(),
                     [&](std::uint32_t x, std::uint32_t y) { return postos[x]->caminho < postos[y]->caminho; });
    std::size_t unicos = 0;
    for (std::size_t k = 0; k < ordem.size(); ++k) {
      if (k + 1 < ordem.size() && postos[ordem[k]]->caminho == postos[ordem[k + 1]]->caminho) continue;
      ordem[unicos++] = ordem[k];
    }
    ordem.resize(unicos);
    const Acrescimos novos{ordem.size(), [&](std::size_t k) {
                             const std::uint32_t i = ordem[k];
                             return std::pair<std::string_view, Registro>(postos[i]->caminho,
                                                                          registro_de(*postos[i], mtimes[i]));
                           }};
    estado.versao = m.versao;
    KELVORA_TENTAR(salvar_estado(estado, novos));
    ::unlink(arquivo_conferidos().c_str());
    // The kept chunk indices (and tables) this state no longer names go now,
    // never at the first save above, which does not yet name this release's.
    podar_indices(estado, novos);
    remover_parciais_orfaos(m);
    const std::uint64_t feito = contadores.bytes.load();
    emitir_progresso(eventos, Progresso{"pronto", feito, feito, 0, relato->total_arquivos, relato->total_arquivos, ""});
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
