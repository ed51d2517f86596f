#include "update/manifest.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "json_estrito.hpp"
#include "net/client.hpp"
#include "settings.hpp"
#include "texto.hpp"
#include "update/base64.hpp"
#include "update/ed25519.hpp"
#include "tentar.hpp"

namespace kelvora {

namespace {

using Tipo = LeitorJson::Tipo;

std::string onde(const std::string& local, const char* membro) {
  return local.empty() ? std::string("`") + membro + "`" : "`" + local + "." + membro + "`";
}

// A value of the wrong kind at the top: the text is checked to its end first,
// so a broken document is described as such.
Falha fora_do_lugar(LeitorJson& l, const std::string& antes, const char* depois) {
  std::string mostrado = l.amostra();
  KELVORA_TENTAR(l.pular());
  KELVORA_TENTAR(l.terminar());
  return falha(antes + mostrado + depois);
}

Resultado<void> ler_texto(LeitorJson& l, std::string& destino, const std::string& local, const char* nome) {
  KELVORA_TENTAR_EM(tipo, l.espiar());
  if (*tipo != Tipo::texto)
    return falha("invalid type at " + onde(local, nome) + ": " + l.amostra() + ", expected a string");
  return l.ler_texto(destino);
}

constexpr const char* NATURAL = "a non-negative integer that fits in 64 bits";

Resultado<std::uint64_t> ler_natural(LeitorJson& l, const std::string& local, const char* nome,
                                     const char* esperado = NATURAL, std::uint64_t minimo = 0) {
  KELVORA_TENTAR_EM(tipo, l.espiar());
  std::string mostrado;
  if (*tipo == Tipo::numero) {
    KELVORA_TENTAR_EM(n, l.ler_numero());
    const auto v = LeitorJson::natural(*n);
    if (v && *v >= minimo) return *v;
    mostrado = citar(LeitorJson::mostrar_numero(*n), 40);
  } else {
    mostrado = l.amostra();
  }
  return falha("invalid value at " + onde(local, nome) + ": " + mostrado + ", expected " + esperado);
}

// Which known member a name is (one bit each), 0 for the others.
unsigned bit_de(const std::string& nome, std::initializer_list<const char*> conhecidos) {
  unsigned bit = 1;
  for (const char* c : conhecidos) {
    if (nome == c) return bit;
    bit <<= 1;
  }
  return 0;
}

// A digest member, through `texto` (one buffer for every entry).
Resultado<void> ler_resumo(LeitorJson& l, Resumo& destino, std::string& texto, const std::string& local,
                           const char* nome) {
  KELVORA_TENTAR(ler_texto(l, texto, local, nome));
  destino = Resumo(texto);
  return {};
}

Resultado<Arquivo> ler_arquivo(LeitorJson& l, std::size_t i, std::string& texto) {
  const std::string local = "arquivos[" + std::to_string(i) + "]";
  KELVORA_TENTAR_EM(tipo, l.espiar());
  if (*tipo != Tipo::objeto)
    return falha("invalid type at `" + local + "`: " + l.amostra() + ", expected an object");
  KELVORA_TENTAR(l.abrir_objeto());
  Arquivo a;
  unsigned visto = 0;
  std::string nome;
  for (;;) {
    KELVORA_TENTAR_EM(mais, l.membro(nome));
    if (!*mais) break;
    const unsigned bit = bit_de(nome, {"caminho", "tamanho", "sha256", "preservar", "indice"});
    if (bit == 0) {
      KELVORA_TENTAR(l.pular());
      continue;
    }
    if (visto & bit) return falha("duplicate field `" + nome + "`");
    visto |= bit;
    Resultado<void> r;
    switch (bit) {
      case 1: r = ler_texto(l, a.caminho, local, "caminho"); break;
      case 2: {
        KELVORA_TENTAR_EM(n, ler_natural(l, local, "tamanho"));
        a.tamanho = *n;
        break;
      }
      case 4: r = ler_resumo(l, a.sha256, texto, local, "sha256"); break;
      case 8: {
        KELVORA_TENTAR_EM(t, l.espiar());
        if (*t != Tipo::booleano)
          return falha("invalid type at " + onde(local, "preservar") + ": " + l.amostra() + ", expected a boolean");
        KELVORA_TENTAR_EM(b, l.ler_booleano());
        a.preservar = *b;
        break;
      }
      default:
        r = ler_resumo(l, a.indice.emplace(), texto, local, "indice");
        break;
    }
    if (!r) return falha(r.error());
  }
  for (auto [bit, nome_membro] : {std::pair{1u, "caminho"}, {2u, "tamanho"}, {4u, "sha256"}})
    if (!(visto & bit)) return falha(std::string("missing field `") + nome_membro + "` in `" + local + "`");
  return a;
}

// Gives the whole pages between `de` and `ate` of `texto` back to the system;
// they read as zeros afterwards.
void devolver_paginas(std::string& texto, std::size_t de, std::size_t ate) {
  const auto pagina = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(texto.data());
  const std::uintptr_t a = (base + de + pagina - 1) & ~(pagina - 1);
  const std::uintptr_t b = (base + ate) & ~(pagina - 1);
  if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
}

// `dono`, the text's own storage when the caller hands it over: the entries
// already read are given back to the system as the list is built, so that the
// text and the list are not held whole together (tens of MB for 100,000 files).
Resultado<void> ler_arquivos(LeitorJson& l, std::vector<Arquivo>& arquivos, std::string* dono) {
  KELVORA_TENTAR_EM(tipo, l.espiar());
  if (*tipo != Tipo::lista) return falha("invalid type at `arquivos`: " + l.amostra() + ", expected an array");
  if (auto r = l.abrir_lista(); !r) return r;
  constexpr std::size_t DEVOLVER = 1u << 20;
  std::size_t devolvido = l.posicao();
  std::string texto;
  for (std::size_t i = 0;; ++i) {
    KELVORA_TENTAR_EM(mais, l.item());
    if (!*mais) return {};
    KELVORA_TENTAR_EM(a, ler_arquivo(l, i, texto));
    arquivos.push_back(std::move(*a));
    // Behind the reader now: the entries read (the open object's member names
    // are all before the list).
    if (dono && l.posicao() - devolvido >= DEVOLVER) {
      l.esquecer_ate(l.posicao());
      devolver_paginas(*dono, devolvido, l.posicao());
      devolvido = l.posicao();
    }
  }
}

// How many entries `arquivos` lists, read past everything else; 0 when the text
// is not well formed (the reading proper then describes it). The list is then
// allocated once at its size: grown by doubling, it would hold the old and the
// new storage together and leave up to half of it unused (tens of MB for
// 100,000 files).
constexpr std::size_t CONTAR_DESDE = 4u << 20;
constexpr std::size_t DECODIFICAR_NO_LUGAR = 4u << 20;

std::size_t contar_arquivos(std::string_view t) {
  LeitorJson l(t, LeitorJson::Opcoes{.membros_unicos = false});
  auto tipo = l.espiar();
  if (!tipo || *tipo != Tipo::objeto || !l.abrir_objeto(false)) return 0;
  std::string nome;
  std::size_t n = 0;
  for (;;) {
    auto mais = l.membro(nome);
    if (!mais) return 0;
    if (!*mais) return n;
    tipo = l.espiar();
    if (!tipo) return 0;
    if (nome != "arquivos" || *tipo != Tipo::lista) {
      if (!l.pular()) return 0;
      continue;
    }
    if (!l.abrir_lista()) return 0;
    for (n = 0;; ++n) {
      auto item = l.item();
      if (!item) return 0;
      if (!*item) break;
      if (!l.pular()) return 0;
    }
  }
}

}  // namespace

namespace {

Resultado<Manifesto> ler_manifesto_em(std::string_view t, std::string* dono) {
  LeitorJson l(t);
  KELVORA_TENTAR_EM(tipo, l.espiar());
  if (*tipo != Tipo::objeto) return fora_do_lugar(l, "invalid type: ", ", expected the manifest object");
  KELVORA_TENTAR(l.abrir_objeto());
  Manifesto m;
  // Below a few MB the counting would cost more time than the doubling costs memory.
  if (t.size() >= CONTAR_DESDE) m.arquivos.reserve(contar_arquivos(t));
  unsigned visto = 0;
  std::string nome;
  for (;;) {
    KELVORA_TENTAR_EM(mais, l.membro(nome));
    if (!*mais) break;
    const unsigned bit = bit_de(nome, {"versao", "exe", "total", "arquivos", "sequencia", "expira"});
    if (bit == 0) {
      KELVORA_TENTAR(l.pular());
      continue;
    }
    if (visto & bit) return falha("duplicate field `" + nome + "`");
    visto |= bit;
    Resultado<void> r;
    switch (bit) {
      case 1: r = ler_texto(l, m.versao, "", "versao"); break;
      case 2: r = ler_texto(l, m.exe, "", "exe"); break;
      case 4: {
        KELVORA_TENTAR_EM(n, ler_natural(l, "", "total"));
        m.total = *n;
        break;
      }
      case 8: r = ler_arquivos(l, m.arquivos, dono); break;
      case 16: {
        KELVORA_TENTAR_EM(n, ler_natural(l, "", "sequencia", "an integer from 1 to 18446744073709551615", 1));
        m.sequencia = *n;
        break;
      }
      default: {
        std::string texto;
        r = ler_texto(l, texto, "", "expira");
        if (!r) break;
        m.expira = ler_hora_utc(texto);
        if (!m.expira)
          return falha("invalid value at `expira`: \"" + citar(texto, 40) +
                       "\", expected a UTC time written as YYYY-MM-DDTHH:MM:SSZ");
        break;
      }
    }
    if (!r) return falha(r.error());
  }
  KELVORA_TENTAR(l.terminar());
  for (auto [bit, nome_membro] : {std::pair{1u, "versao"}, {2u, "exe"}, {4u, "total"}, {8u, "arquivos"}})
    if (!(visto & bit)) return falha(std::string("missing field `") + nome_membro + "`");
  return m;
}

}  // namespace

Resultado<Manifesto> ler_manifesto(std::string_view t) { return ler_manifesto_em(t, nullptr); }

Resultado<Manifesto> ler_manifesto_devolvendo(std::string&& t) {
  std::string texto = std::move(t);
  return ler_manifesto_em(texto, &texto);
}

std::optional<std::chrono::sys_seconds> ler_hora_utc(std::string_view t) {
  using namespace std::chrono;
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  auto numero = [&](std::size_t de, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = de; i < de + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const int a = numero(0, 4), me = numero(5, 2), d = numero(8, 2), h = numero(11, 2), mi = numero(14, 2),
            s = numero(17, 2);
  if (a < 0 || me < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
  const year_month_day dia{year{a}, month{static_cast<unsigned>(me)}, day{static_cast<unsigned>(d)}};
  if (!dia.ok()) return std::nullopt;
  return sys_days(dia) + hours(h) + minutes(mi) + seconds(s);
}

namespace {

struct Partes {
  int ano;
  unsigned mes, dia;
  long hora, minuto, segundo;
};

Partes partes(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  const sys_days dias = floor<days>(t);
  const year_month_day ymd{dias};
  const hh_mm_ss hms{t - dias};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
          static_cast<long>(hms.seconds().count())};
}

}  // namespace

std::string escrever_hora_utc(std::chrono::sys_seconds hora) {
  const Partes p = partes(hora);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", p.ano, p.mes, p.dia, p.hora, p.minuto,
                p.segundo);
  return buf;
}

Resultado<void> conferir_frescor(const Manifesto& m, std::optional<std::uint64_t> aceita,
                                 std::chrono::system_clock::time_point agora) {
  const std::string recusado(MSG_RECUSADO);
  if (aceita && m.sequencia.value_or(0) < *aceita) {
    const std::string oferecida =
        m.sequencia ? "a publicação " + std::to_string(*m.sequencia) : std::string("uma publicação sem número");
    return falha(recusado + "o servidor ofereceu " + oferecida + ", mais antiga que a publicação " +
                 std::to_string(*aceita) + " já aceita neste computador. Por segurança, nada foi baixado.");
  }
  // Compared in seconds: in the clock's nanoseconds a time past 2262 would overflow.
  if (m.expira && std::chrono::floor<std::chrono::seconds>(agora) >= *m.expira) {
    const Partes p = partes(*m.expira);
    char quando[64];
    std::snprintf(quando, sizeof quando, "%02u/%02u/%04d às %02ld:%02ld (UTC)", p.dia, p.mes, p.ano, p.hora,
                  p.minuto);
    return falha(recusado + "a lista de arquivos do servidor venceu em " + quando +
                 ". Por segurança, nada foi baixado. Se a data deste computador estiver errada, corrija-a e "
                 "tente de novo.");
  }
  return {};
}

Resultado<std::string> decodificar_chave(std::string_view texto_chave) {
  KELVORA_TENTAR_EM(chave, decodificar_base64(aparar(texto_chave)));
  if (chave->size() != 32) return falha("chave pública inválida");
  KELVORA_TENTAR(ponto_ed25519(*chave));
  return chave;
}

namespace {

// With `trecho`, the manifest string is checked and found (where its raw text
// starts and ends) rather than copied.
Resultado<Envelope> ler_envelope_em(std::string_view corpo, std::pair<std::size_t, std::size_t>* trecho) {
  // Read before its signature is checked: nothing but the two strings is kept,
  // and every other member is skipped unbuilt.
  using Tipo = LeitorJson::Tipo;
  LeitorJson l(corpo);
  KELVORA_TENTAR_EM(tipo, l.espiar());
  auto nome_do_tipo = [](Tipo t) {
    switch (t) {
      case Tipo::objeto: return "object";
      case Tipo::lista: return "array";
      case Tipo::texto: return "string";
      case Tipo::numero: return "number";
      case Tipo::booleano: return "boolean";
      case Tipo::nulo: return "null";
    }
    return "value";
  };
  if (*tipo != Tipo::objeto) {
    KELVORA_TENTAR(l.pular());
    KELVORA_TENTAR(l.terminar());
    return falha(std::string("invalid type: ") + nome_do_tipo(*tipo) + ", expected an envelope object");
  }
  KELVORA_TENTAR(l.abrir_objeto());
  Envelope e;
  bool tem_manifesto = false, tem_assinatura = false;
  std::string nome;
  for (;;) {
    KELVORA_TENTAR_EM(mais, l.membro(nome));
    if (!*mais) break;
    const bool manifesto = nome == "manifesto";
    if (!manifesto && nome != "assinatura") {
      KELVORA_TENTAR(l.pular());
      continue;
    }
    bool& visto = manifesto ? tem_manifesto : tem_assinatura;
    if (visto) return falha("duplicate field `" + nome + "`");
    visto = true;
    KELVORA_TENTAR_EM(t, l.espiar());
    if (*t != Tipo::texto)
      return falha("invalid type for `" + nome + "`: " + nome_do_tipo(*t) + ", expected a string");
    if (manifesto && trecho) {
      trecho->first = l.posicao() + 1;
      KELVORA_TENTAR(l.pular());
      trecho->second = l.posicao() - 1;
    } else {
      KELVORA_TENTAR(l.ler_texto(manifesto ? e.manifesto : e.assinatura));
    }
  }
  KELVORA_TENTAR(l.terminar());
  if (!tem_manifesto) return falha("missing field `manifesto`");
  if (!tem_assinatura) return falha("missing field `assinatura`");
  return e;
}

// Where the character that starts at `i` of a checked string's raw text ends.
std::size_t fim_do_caractere(std::string_view t, std::size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  if (c == '\\') {
    if (t[i + 1] != 'u') return i + 2;
    unsigned cp = 0;
    std::from_chars(t.data() + i + 2, t.data() + i + 6, cp, 16);
    // A high surrogate's low half follows it (the string was checked).
    return cp >= 0xD800 && cp <= 0xDBFF ? i + 12 : i + 6;
  }
  return c >= 0xF0 ? i + 4 : c >= 0xE0 ? i + 3 : c >= 0xC0 ? i + 2 : i + 1;
}

}  // namespace

Resultado<Envelope> ler_envelope(std::string_view corpo) { return ler_envelope_em(corpo, nullptr); }

Resultado<Envelope> ler_envelope_no_lugar(std::string&& c) {
  std::string corpo = std::move(c);
  std::pair<std::size_t, std::size_t> trecho;
  KELVORA_TENTAR_EM(e, ler_envelope_em(corpo, &trecho));
  // The manifest is decoded where it lies, a slice at a time, by the reader that
  // checked it: decoded bytes are never more than their raw text, so each slice
  // goes to the start of the body over what was read already, and the body
  // becomes the manifest without a second copy of it.
  constexpr std::size_t FATIA = 1u << 20;
  std::string bruto, decodificado;
  std::size_t escrito = 0;
  for (std::size_t i = trecho.first; i < trecho.second;) {
    std::size_t j = i;
    while (j < trecho.second && j - i < FATIA) j = fim_do_caractere(corpo, j);
    bruto.assign(1, '"');
    bruto.append(corpo, i, j - i);
    bruto += '"';
    LeitorJson l(bruto);
    KELVORA_TENTAR(l.ler_texto(decodificado));
    std::memcpy(corpo.data() + escrito, decodificado.data(), decodificado.size());
    escrito += decodificado.size();
    i = j;
  }
  corpo.resize(escrito);
  e->manifesto = std::move(corpo);
  return e;
}

awaitable<Resultado<Envelope>> buscar_envelope(std::chrono::milliseconds tempo_total,
                                               const OpcoesCliente& opcoes) {
  const std::string url = url_base() + std::string(CAMINHO_MANIFESTO);
  Cliente cliente = criar_cliente(opcoes);
  auto corpo = std::make_shared<std::string>();
  Receptor receptor;
  // The body of an error answer is not read.
  receptor.cabecalhos = [](long status) { return status >= 200 && status <= 299; };
  receptor.corpo = [corpo](std::string_view pedaco) -> Resultado<void> {
    if (pedaco.size() > LIMITE_MANIFESTO - corpo->size())
      return falha("o manifesto passou de " + std::to_string(LIMITE_MANIFESTO) + " bytes");
    corpo->append(pedaco);
    return {};
  };
  Pedido pedido{url, tempo_total, 0};
  auto fim = co_await transferir(cliente, std::move(pedido), std::move(receptor));
  if (!fim.respondeu)
    co_return falha("Não consegui falar com o servidor de atualização (" +
                    fim.erro.value_or("sem resposta") + ").");
  if (fim.status < 200 || fim.status > 299)
    co_return falha("O servidor de atualização respondeu " + descrever_status(fim.status) + " em " +
                    url + ".");
  if (fim.erro) co_return falha("Manifesto ilegível: " + *fim.erro);
  // Decoding in place reads the body twice (checked, then decoded): it pays
  // only for a large one; a small one is decoded into a copy.
  auto env = corpo->size() >= DECODIFICAR_NO_LUGAR ? ler_envelope_no_lugar(std::move(*corpo))
                                                   : ler_envelope(*corpo);
  if (!env) co_return falha("Manifesto ilegível: " + citar(env.error(), 500));
  co_return std::move(*env);
}

namespace {

Resultado<void> conferir_assinatura(const Envelope& e, std::string_view chave_publica) {
  KELVORA_TENTAR_EM(chave, decodificar_chave(chave_publica));
  KELVORA_TENTAR_EM(assinatura, decodificar_base64(aparar(e.assinatura)));
  if (assinatura->size() != 64) return falha("signature error");
  // The exact bytes of the unescaped string: no trimming, no re-serialisation.
  if (!verificar_ed25519(*chave, e.manifesto, *assinatura)) return falha(MSG_ASSINATURA);
  return {};
}

}  // namespace

Resultado<Manifesto> aceitar_manifesto(const Envelope& e, std::string_view chave_publica) {
  KELVORA_TENTAR(conferir_assinatura(e, chave_publica));
  auto m = ler_manifesto(e.manifesto);
  if (!m) return falha("Manifesto inválido: " + citar(m.error(), 500));
  return m;
}

Resultado<Manifesto> aceitar_manifesto(Envelope&& e, std::string_view chave_publica) {
  KELVORA_TENTAR(conferir_assinatura(e, chave_publica));
  auto m = ler_manifesto_devolvendo(std::move(e.manifesto));
  if (!m) return falha("Manifesto inválido: " + citar(m.error(), 500));
  return m;
}

awaitable<Resultado<Manifesto>> baixar_manifesto(const Ajustes& ajustes) {
  OpcoesCliente opcoes;
  opcoes.tempo_conexao = ajustes.tempo_conexao;
  KELVORA_CO_TENTAR_EM(envelope, co_await buscar_envelope(ajustes.tempo_manifesto, opcoes));
  co_return aceitar_manifesto(std::move(*envelope), ajustes.chave);
}

Resultado<std::filesystem::path> caminho_local(std::string_view caminho) {
  return caminho_local(caminho, pasta_jogo());
}

bool caminho_aceito(std::string_view caminho) {
  // A NUL byte would cut the path short at the system call, so the file written
  // would not be the one named; no file name can hold it anyway. The empty path
  // would name the game folder itself.
  if (caminho.empty() || caminho.starts_with('/') || caminho.find('\\') != std::string_view::npos ||
      caminho.find('\0') != std::string_view::npos)
    return false;
  bool primeira = true;
  std::size_t i = 0;
  while (i <= caminho.size()) {
    std::size_t fim = caminho.find('/', i);
    if (fim == std::string_view::npos) fim = caminho.size();
    const std::string_view parte = caminho.substr(i, fim - i);
    i = fim + 1;
    if (parte.empty()) continue;
    if (parte == "..") return false;
    if (parte == ".") {
      if (primeira) return false;
      continue;
    }
    primeira = false;
  }
  return true;
}

Resultado<std::filesystem::path> caminho_local(std::string_view caminho, const std::filesystem::path& pasta) {
  if (!caminho_aceito(caminho)) return falha("caminho inválido no manifesto: " + citar(caminho));
  return pasta / caminho;
}

}  // namespace kelvora
