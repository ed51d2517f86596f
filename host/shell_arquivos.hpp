#pragma once
// The built-in interface files (stored with Brotli, compiled into the program)
// and the private origin they are served under. No GTK here: the rules are
// plain functions so they can be tested without a display.
#include <span>
#include <string>
#include <string_view>

#include "resultado.hpp"

namespace kelvora {

// The page's origin: a private scheme with a fixed host.
inline constexpr const char* ESQUEMA_PAGINA = "kelvora";
inline constexpr const char* ORIGEM_PAGINA = "kelvora://app";
inline constexpr const char* URL_ENTRADA = "kelvora://app/index.html";

inline constexpr const char* POLITICA_CONTEUDO =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; script-src 'self'; connect-src ipc: http://ipc.localhost";

struct ArquivoEmbutido {
  std::string_view caminho;  // "/index.html"
  std::span<const unsigned char> comprimido;
};

// Generated at build time from ui/ (or from a test bundle).
std::span<const ArquivoEmbutido> arquivos_embutidos();
// The 32 x 32 window icon as PNG (the build fails without the picture).
std::span<const unsigned char> icone_embutido();

// The paths the page and the bridge need; start-up refuses a bundle that lacks one.
std::span<const std::string_view> caminhos_obrigatorios();

// The file that answers a request for `caminho` (the URL's path, possibly still
// followed by its query and fragment): "" and "/" mean the entry page, and so
// does every path that names no built-in file.
const ArquivoEmbutido& arquivo_para(std::string_view caminho);

// The content type for a built-in path.
std::string_view tipo_conteudo(std::string_view caminho);

Resultado<std::string> descomprimir(std::span<const unsigned char> comprimido);

// Every required file is present and decodes.
Resultado<void> conferir_arquivos();

// True when `url` is on the page's own origin: the exact scheme and host, no
// user, no port, followed by nothing or by a path, query or fragment.
bool mesma_origem(std::string_view url);

// The part of a URL on the page's origin that follows the origin ("/x?y").
std::string_view caminho_da_url(std::string_view url);

}  // namespace kelvora
