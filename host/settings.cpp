#include "settings.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "resultado.hpp"

namespace kelvora {

namespace fs = std::filesystem;

std::optional<fs::path> pasta_usuario() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long tam = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(tam > 0 ? static_cast<size_t>(tam) : 16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      *res->pw_dir)
    return fs::path(res->pw_dir);
  return std::nullopt;
}

fs::path pasta_dados() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (auto home = pasta_usuario()) {
    base = *home / ".local/share";
  } else {
    base = ".";
  }
  return base / "kelvora";
}

fs::path pasta_jogo() {
  if (const char* p = std::getenv("KELVORA_PASTA")) return fs::path(p);
  return pasta_dados() / "jogo";
}

std::string url_base() {
  std::string url = SITE;
  if (const char* b = std::getenv("KELVORA_BASE"); b && utf8_valido(b)) url = b;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool teste_auto() { return std::getenv("KELVORA_TESTE_AUTO") != nullptr; }

std::optional<std::string> achar_wine() {
  for (const char* nome : {"wine32", "wine"}) {
    const char* path = std::getenv("PATH");
    if (!path || !utf8_valido(path)) continue;
    std::string_view resto(path);
    while (true) {
      const size_t fim = resto.find(':');
      std::string pasta(resto.substr(0, fim));
      std::string candidato;
      if (pasta.empty())
        candidato = nome;
      else
        candidato = pasta + (pasta.back() == '/' ? "" : "/") + nome;
      struct stat st;
      // As a shell's search: only a regular file this user may execute.
      if (::stat(candidato.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidato.c_str(), X_OK) == 0)
        return candidato;
      if (fim == std::string_view::npos) break;
      resto.remove_prefix(fim + 1);
    }
  }
  return std::nullopt;
}

}  // namespace kelvora
