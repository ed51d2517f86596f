#include "shell_arquivos.hpp"

#include <brotli/decode.h>

#include <array>

namespace kelvora {

namespace {

constexpr std::array<std::string_view, 18> OBRIGATORIOS = {
    "/index.html",
    "/style.css",
    "/app.js",
    "/ponte.js",
    "/raio.js",
    "/neve.js",
    "/camadas.js",
    "/animacao.js",
    "/dialogos.js",
    "/causas.js",
    "/formato.js",
    "/fonts/cinzel-600.woff2",
    "/fonts/cinzel-700.woff2",
    "/fonts/alegreya-400.woff2",
    "/fonts/alegreya-500.woff2",
    "/fonts/alegreya-700.woff2",
    "/img/logo.webp",
    "/img/fundo.webp",
};

const ArquivoEmbutido* procurar(std::string_view caminho) {
  for (const auto& a : arquivos_embutidos())
    if (a.caminho == caminho) return &a;
  return nullptr;
}

}  // namespace

std::span<const std::string_view> caminhos_obrigatorios() { return OBRIGATORIOS; }

const ArquivoEmbutido& arquivo_para(std::string_view caminho) {
  caminho = caminho.substr(0, caminho.find_first_of("?#"));
  if (const auto* a = procurar(caminho)) return *a;
  // Start-up has checked that the entry page exists.
  return *procurar("/index.html");
}

std::string_view tipo_conteudo(std::string_view caminho) {
  auto termina = [&](std::string_view fim) { return caminho.ends_with(fim); };
  if (termina(".html")) return "text/html";
  if (termina(".js")) return "text/javascript";
  if (termina(".css")) return "text/css";
  if (termina(".webp")) return "image/webp";
  if (termina(".woff2")) return "font/woff2";
  if (termina(".png")) return "image/png";
  if (termina(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

Resultado<std::string> descomprimir(std::span<const unsigned char> comprimido) {
  BrotliDecoderState* d = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!d) return falha("sem memória para o Brotli");
  std::string saida;
  size_t resta_entrada = comprimido.size();
  const uint8_t* entrada = comprimido.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t resta_saida = 0;
    r = BrotliDecoderDecompressStream(d, &resta_entrada, &entrada, &resta_saida, nullptr, nullptr);
    size_t n = 0;
    while (const uint8_t* pedaco = BrotliDecoderTakeOutput(d, &n)) {
      if (n == 0) break;
      saida.append(reinterpret_cast<const char*>(pedaco), n);
    }
  }
  const bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && resta_entrada == 0;
  const char* erro = ok ? nullptr : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(d));
  BrotliDecoderDestroyInstance(d);
  if (!ok) {
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return falha("dados Brotli incompletos");
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return falha("bytes sobrando depois dos dados Brotli");
    return falha(std::string("dados Brotli inválidos: ") + erro);
  }
  return saida;
}

Resultado<void> conferir_arquivos() {
  for (std::string_view caminho : OBRIGATORIOS) {
    const auto* a = procurar(caminho);
    if (!a) return falha("falta o arquivo embutido " + std::string(caminho));
    if (auto r = descomprimir(a->comprimido); !r)
      return falha("o arquivo embutido " + std::string(caminho) + " não abre: " + r.error());
  }
  return {};
}

bool mesma_origem(std::string_view url) {
  const std::string_view origem = ORIGEM_PAGINA;
  if (!url.starts_with(origem)) return false;
  if (url.size() == origem.size()) return true;
  const char c = url[origem.size()];
  return c == '/' || c == '?' || c == '#';
}

std::string_view caminho_da_url(std::string_view url) {
  if (!mesma_origem(url)) return {};
  return url.substr(std::string_view(ORIGEM_PAGINA).size());
}

}  // namespace kelvora
