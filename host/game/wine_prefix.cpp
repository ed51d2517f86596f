#include "game/wine_prefix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "arquivos.hpp"
#include "processo.hpp"
#include "settings.hpp"
#include "tentar.hpp"

namespace kelvora {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

struct ValorRegistro {
  const char* nome;
  const char* tipo;
  const char* dado;
};

// The game client's display, sound and input settings: window mode, 1024 x 768, 32 bits.
// GUIDDEVICE is Direct3D's hardware device identifier in its stored byte order.
constexpr ValorRegistro VALORES_CLIENTE[] = {
    {"ISFULLSCREENMODE", "REG_DWORD", "0"},
    {"WIDTH", "REG_DWORD", "1024"},
    {"HEIGHT", "REG_DWORD", "768"},
    {"BITPERPIXEL", "REG_DWORD", "32"},
    {"DEVICECNT", "REG_DWORD", "0"},
    {"MODECNT", "REG_DWORD", "0"},
    {"GUIDDRIVER", "REG_BINARY", "00000000000000000000000000000000"},
    {"GUIDDEVICE", "REG_BINARY", "e03de684aa46cf11816f0000c020156e"},
    {"SPRITEMODE", "REG_DWORD", "2"},
    {"TEXTUREMODE", "REG_DWORD", "2"},
    {"SOUNDMODE", "REG_DWORD", "1"},
    {"SPEAKERTYPE", "REG_DWORD", "0"},
    {"DIGITALRATETYPE", "REG_DWORD", "2"},
    {"DIGITALBITSTYPE", "REG_DWORD", "1"},
    {"MouseExclusive", "REG_DWORD", "0"},
};

constexpr const char* CHAVE_CLIENTE = "\\Software\\Gravity Soft\\RenewSetup";
constexpr const char* CHAVE_JOGO = "HKLM\\Software\\Gravity Soft\\Ragnarok";

// First line of a marker in the current format; anything else is an older launcher's.
constexpr const char* CABECALHO_MARCADOR = "kelvora-prefixo 2";

struct Passo {
  std::vector<std::string> args;
  std::string texto;
  bool wineboot = false;
};

std::vector<Passo> passos_preparacao() {
  auto reg = [](std::string chave, const char* nome, const char* tipo, const char* dado, std::string texto) {
    return Passo{{"reg", "add", std::move(chave), "/v", nome, "/t", tipo, "/d", dado, "/f"}, std::move(texto)};
  };
  std::vector<Passo> v;
  v.push_back({{"wineboot", "-i"}, "Criando o ambiente do Wine", true});
  // Every value under HKCU first, then all of them again under HKLM.
  int n = 0;
  for (const char* raiz : {"HKCU", "HKLM"}) {
    for (const auto& c : VALORES_CLIENTE) {
      ++n;
      v.push_back(reg(std::string(raiz) + CHAVE_CLIENTE, c.nome, c.tipo, c.dado,
                      "Gravando as opções de vídeo e som (" + std::to_string(n) + " de 30)"));
    }
  }
  v.push_back(reg(CHAVE_JOGO, "BITWISE", "REG_DWORD", "1", "Gravando as opções do jogo (1 de 2)"));
  v.push_back(reg(CHAVE_JOGO, "CHECKSAVE", "REG_DWORD", "1", "Gravando as opções do jogo (2 de 2)"));
  // Direct3D through OpenGL; no window decoration from Wine's X11 driver.
  v.push_back(reg("HKCU\\Software\\Wine\\Direct3D", "renderer", "REG_SZ", "gl", "Ajustando o vídeo do Wine"));
  v.push_back(reg("HKCU\\Software\\Wine\\X11 Driver", "Decorated", "REG_SZ", "N", "Ajustando as janelas do Wine"));
  return v;
}

enum class TipoArquivo { ausente, elf32, elf64, script, outro };

TipoArquivo tipo_arquivo(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0)
    return TipoArquivo::ausente;
  std::ifstream f(p, std::ios::binary);
  std::array<char, 5> c{};
  f.read(c.data(), c.size());
  if (f.gcount() >= 2 && c[0] == '#' && c[1] == '!') return TipoArquivo::script;
  if (f.gcount() == 5 && std::memcmp(c.data(), "\x7f" "ELF", 4) == 0) {
    if (c[4] == 1) return TipoArquivo::elf32;
    if (c[4] == 2) return TipoArquivo::elf64;
  }
  return TipoArquivo::outro;
}

// A 64-bit loader runs 32-bit programs through a 32-bit loader beside it (the older
// WoW64 packaging) or, with the new WoW64 mode, through 32-bit Windows libraries
// with no 32-bit Unix part.
Suporte32 pelo_loader64(const fs::path& loader) {
  const fs::path pasta = loader.parent_path();
  for (const char* irmao : {"wine", "wine32"})
    if (tipo_arquivo(pasta / irmao) == TipoArquivo::elf32) return Suporte32::sim;
  bool achou = false;
  for (const fs::path& lib : {pasta, pasta / "../lib/wine", pasta / "../lib64/wine",
                              pasta / "../lib/x86_64-linux-gnu/wine", pasta / "../x86_64-linux-gnu/wine"}) {
    if (!existe(lib / "x86_64-unix")) continue;
    achou = true;
    if (existe(lib / "i386-windows/ntdll.dll") && !existe(lib / "i386-unix")) return Suporte32::sim;
  }
  return achou ? Suporte32::nao : Suporte32::desconhecido;
}

// A distribution's wrapper script: the loaders it names decide.
Suporte32 pelo_script(const fs::path& script) {
  std::ifstream f(script, std::ios::binary);
  std::string texto(65536, '\0');
  f.read(texto.data(), static_cast<std::streamsize>(texto.size()));
  texto.resize(static_cast<size_t>(f.gcount()));
  bool nomeou = false;
  Suporte32 r = Suporte32::nao;
  size_t i = 0;
  while (i < texto.size()) {
    const size_t fim = texto.find_first_of(" \t\r\n\"'=;:()`$|&<>{}", i);
    const std::string token = texto.substr(i, fim == std::string::npos ? std::string::npos : fim - i);
    i = fim == std::string::npos ? texto.size() : fim + 1;
    if (token.empty() || token[0] != '/') continue;
    const std::string nome = fs::path(token).filename().string();
    if (nome != "wine" && nome != "wine32" && nome != "wine64") continue;
    if (fs::path(token) == script) continue;
    nomeou = true;
    switch (tipo_arquivo(token)) {
      case TipoArquivo::elf32:
        return Suporte32::sim;
      case TipoArquivo::elf64:
        if (pelo_loader64(token) == Suporte32::sim) r = Suporte32::sim;
        break;
      default:
        break;
    }
  }
  return nomeou ? r : Suporte32::desconhecido;
}

bool locale_utf8() {
  const char* v = nullptr;
  for (const char* nome : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    v = std::getenv(nome);
    if (v && *v) break;
    v = nullptr;
  }
  if (!v) return false;  // the C locale
  std::string s(v);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
}

std::string programa_wineserver(const AmbienteWine& amb) {
  const fs::path ao_lado = fs::path(amb.wine).parent_path() / "wineserver";
  if (amb.wine.find('/') != std::string::npos && ::access(ao_lado.c_str(), X_OK) == 0) return ao_lado;
  return "wineserver";
}

void anotar(int fd, const std::string& linha) {
  if (fd < 0) return;
  const std::string s = linha + "\n";
  [[maybe_unused]] auto n = ::write(fd, s.data(), s.size());
}

std::string descrever_status(int st) {
  if (WIFSIGNALED(st)) return "encerrado pelo sinal " + std::to_string(WTERMSIG(st));
  return "código de saída " + std::to_string(WEXITSTATUS(st));
}

// Moves a prefix that was not prepared as it is now out of the way, keeping the last
// one as "wine.anterior": a prefix made without 32-bit support, or left by an
// interrupted preparation, cannot be repaired in place.
Resultado<void> afastar_prefixo(const AmbienteWine& amb, const Preparacao& prep) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(amb.prefixo, ec))) return {};
  if (fs::is_directory(fs::symlink_status(amb.prefixo, ec)) && fs::is_empty(amb.prefixo, ec)) return {};
  encerrar_wineserver(amb, amb.prefixo, prep.limites.wineserver);
  fs::path anterior = amb.prefixo;
  anterior += ".anterior";
  fs::remove_all(anterior, ec);
  if (ec) return falha("Não consegui apagar o prefixo antigo do Wine: " + erro_so(ec.value()));
  if (::rename(amb.prefixo.c_str(), anterior.c_str()) != 0)
    return falha("Não consegui pôr de lado o prefixo antigo do Wine: " + erro_so(errno));
  anotar(prep.registro, "== prefixo antigo movido para " + anterior.string());
  return {};
}

}  // namespace

fs::path pasta_prefixo() { return pasta_dados() / "wine"; }

AmbienteWine montar_ambiente_wine(std::string wine) {
  AmbienteWine amb;
  amb.wine32 = wine.ends_with("wine32");
  amb.wine = std::move(wine);
  amb.prefixo = pasta_prefixo();
  return amb;
}

const char* texto(Suporte32 s) {
  switch (s) {
    case Suporte32::sim: return "sim";
    case Suporte32::nao: return "nao";
    default: return "desconhecido";
  }
}

Suporte32 suporte_32bits(const std::string& wine) {
  if (wine.ends_with("wine32")) return Suporte32::sim;
  std::error_code ec;
  const fs::path real = fs::canonical(wine, ec);
  if (ec) return Suporte32::desconhecido;
  switch (tipo_arquivo(real)) {
    case TipoArquivo::elf32: return Suporte32::sim;
    case TipoArquivo::elf64: return pelo_loader64(real);
    case TipoArquivo::script: return pelo_script(real);
    default: return Suporte32::desconhecido;
  }
}

std::optional<std::uint16_t> maquina_pe(const fs::path& exe) {
  std::ifstream f(exe, std::ios::binary);
  unsigned char dos[64];
  if (!f.read(reinterpret_cast<char*>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  const std::uint32_t pe = dos[0x3c] | dos[0x3d] << 8 | dos[0x3e] << 16 | static_cast<std::uint32_t>(dos[0x3f]) << 24;
  unsigned char cab[6];
  if (!f.seekg(pe) || !f.read(reinterpret_cast<char*>(cab), sizeof cab)) return std::nullopt;
  if (std::memcmp(cab, "PE\0\0", 4) != 0) return std::nullopt;
  return static_cast<std::uint16_t>(cab[4] | cab[5] << 8);
}

std::string texto_marcador(const Feitio& f) {
  return std::string(CABECALHO_MARCADOR) + "\nwine: " + f.versao + "\n32 bits: " + texto(f.bits32) + "\n";
}

EstadoPrefixo estado_prefixo(const AmbienteWine& amb, const Feitio& agora) {
  const fs::path m = amb.prefixo / MARCADOR_PREFIXO;
  if (!existe(m)) return EstadoPrefixo::ausente;
  auto lido = ler_arquivo_inteiro(m);
  if (!lido || !lido->starts_with(std::string(CABECALHO_MARCADOR) + "\n")) return EstadoPrefixo::legado;
  return *lido == texto_marcador(agora) ? EstadoPrefixo::atual : EstadoPrefixo::diferente;
}

std::vector<std::pair<std::string, std::string>> variaveis_wine(const AmbienteWine& amb, const char* debug) {
  std::vector<std::pair<std::string, std::string>> v{
      {"WINEPREFIX", amb.prefixo.native()},
      {"WINEDEBUG", debug},
  };
  // A plain "wine" keeps whatever WINEARCH the launcher's environment holds.
  if (amb.wine32) v.emplace_back("WINEARCH", "win32");
  // Wine turns Unix paths into Windows ones through the locale's character set.
  if (!locale_utf8()) v.emplace_back("LC_ALL", "C.UTF-8");
  return v;
}

Resultado<std::string> versao_wine(const AmbienteWine& amb, milliseconds limite) {
  Processo p;
  p.argv = {amb.wine, "--version"};
  p.ambiente = variaveis_wine(amb);
  KELVORA_TENTAR_EM(saida, capturar_saida(p, limite));
  if (!*saida) return falha("O Wine não respondeu a tempo ao pedido da sua versão.");
  if ((*saida)->status != 0)
    return falha("O Wine encontrado em " + utf8_com_substituicao(amb.wine) +
                 " não funciona (a consulta da versão terminou com " + descrever_status((*saida)->status) +
                 "). Reinstale o Wine.");
  std::string v = (*saida)->saida;
  if (const auto fim = v.find('\n'); fim != std::string::npos) v.resize(fim);
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
  return utf8_com_substituicao(v);
}

void encerrar_wineserver(const AmbienteWine& amb, const fs::path& prefixo, milliseconds limite) {
  Processo p;
  p.argv = {programa_wineserver(amb), "-k"};
  AmbienteWine outro = amb;
  outro.prefixo = prefixo;
  p.ambiente = variaveis_wine(outro);
  const int nulo = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  p.saida = nulo;
  p.grupo_proprio = true;
  if (auto pid = iniciar_processo(p)) [[maybe_unused]] auto r = esperar_com_limite(*pid, limite);
  if (nulo >= 0) ::close(nulo);
}

Resultado<void> preparar_prefixo(const AmbienteWine& amb, const Feitio& feitio, const Preparacao& prep) {
  using relogio = std::chrono::steady_clock;
  const auto prazo = relogio::now() + prep.limites.total;
  const auto passos = passos_preparacao();
  const int total = static_cast<int>(passos.size());
  auto avisar = [&](int n, const std::string& texto) {
    if (!prep.eventos) return;
    JsonOrdenado j;
    j["passo"] = n;
    j["total"] = total;
    j["texto"] = texto;
    (void)prep.eventos->emitir("preparando", j);
  };
  // Sent first: moving an old prefix aside can take a moment.
  avisar(1, passos[0].texto);
  if (auto r = afastar_prefixo(amb, prep); !r) return r;
  if (auto r = criar_pastas(amb.prefixo); !r) return r;

  int nulo = -1;
  if (prep.registro < 0) nulo = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int saida = prep.registro >= 0 ? prep.registro : nulo;
  std::optional<std::string> primeira_falha;
  for (int i = 0; i < total; ++i) {
    const Passo& passo = passos[static_cast<size_t>(i)];
    if (i > 0) avisar(i + 1, passo.texto);
    Processo p;
    p.argv.push_back(amb.wine);
    p.argv.insert(p.argv.end(), passo.args.begin(), passo.args.end());
    // Wine's own errors (not its fixme notes) stay visible in the log.
    p.ambiente = variaveis_wine(amb, "fixme-all");
    p.saida = saida;
    p.grupo_proprio = true;
    const auto decorrido = std::chrono::duration<double>(relogio::now() - (prazo - prep.limites.total)).count();
    char quando[32];
    std::snprintf(quando, sizeof quando, " (%.1f s)", decorrido);
    std::string linha = "== passo " + std::to_string(i + 1) + " de " + std::to_string(total) + quando + ":";
    for (const auto& a : passo.args) linha += " " + a;
    anotar(prep.registro, linha);
    auto pid = iniciar_processo(p);
    if (!pid) {
      if (nulo >= 0) ::close(nulo);
      return falha(pid.error());
    }
    const auto resta = std::chrono::duration_cast<milliseconds>(prazo - relogio::now());
    const auto limite = std::max(milliseconds(0), std::min(passo.wineboot ? prep.limites.wineboot : prep.limites.reg, resta));
    auto st = esperar_com_limite(*pid, limite);
    if (!st) {
      if (nulo >= 0) ::close(nulo);
      return falha(st.error());
    }
    if (!*st) {
      // Whatever it left running (a wineserver waiting on a half-made prefix) goes too.
      anotar(prep.registro, "== tempo esgotado; encerrando o Wine deste prefixo");
      encerrar_wineserver(amb, amb.prefixo, prep.limites.wineserver);
      if (nulo >= 0) ::close(nulo);
      return falha("O Wine não terminou a tempo a preparação do jogo (passo " + std::to_string(i + 1) + " de " +
                   std::to_string(total) + ": " + passo.texto +
                   ") e foi interrompido. Tente jogar de novo: a preparação recomeça do início. Registro: " +
                   prep.registro_nome);
    }
    if (**st != 0) {
      anotar(prep.registro, "== " + descrever_status(**st));
      if (!primeira_falha)
        primeira_falha = "passo " + std::to_string(i + 1) + " de " + std::to_string(total) + ": " + passo.texto +
                         ", " + descrever_status(**st);
    }
  }
  if (nulo >= 0) ::close(nulo);
  {
    char quando[48];
    std::snprintf(quando, sizeof quando, "== fim (%.1f s)",
                  std::chrono::duration<double>(relogio::now() - (prazo - prep.limites.total)).count());
    anotar(prep.registro, quando);
  }
  if (primeira_falha)
    return falha("O Wine falhou ao preparar o jogo (" + *primeira_falha +
                 "). Tente jogar de novo: a preparação recomeça do início. Registro: " + prep.registro_nome);
  // Written last, and only now: a prefix that cannot run programs is never marked.
  return escrever_arquivo_inteiro(amb.prefixo / MARCADOR_PREFIXO, texto_marcador(feitio));
}

}  // namespace kelvora
