#include "update/blocos.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "update/sha256.hpp"

namespace kelvora {

namespace {

constexpr int bits_de(std::size_t n) {
  int b = 0;
  while ((std::size_t{1} << b) < n) ++b;
  return b;
}
// Normalized chunking: a harder test before the average size and an easier one
// after it keep most chunks near the average. Top bits of the hash, because the
// low bits of a gear hash depend only on the last few bytes.
constexpr std::uint64_t MASCARA_ANTES = ~std::uint64_t{0} << (64 - (bits_de(BLOCO_MEDIO) + 2));
constexpr std::uint64_t MASCARA_DEPOIS = ~std::uint64_t{0} << (64 - (bits_de(BLOCO_MEDIO) - 2));

constexpr std::size_t TAM_CABECALHO = 8 + 8 + 4 + 4;
constexpr std::size_t TAM_ENTRADA = 32 + 4 + 4 + 4 + 8;

void por_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void por_u64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
std::uint64_t tirar(const unsigned char*& p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  p += n;
  return v;
}

}  // namespace

const std::array<std::uint64_t, 256>& tabela_gear() {
  static const std::array<std::uint64_t, 256> t = [] {
    std::array<std::uint64_t, 256> g{};
    std::uint64_t s = 0x4b656c766f7261ull;
    for (auto& v : g) {
      s += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = s;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      v = z ^ (z >> 31);
    }
    return g;
  }();
  return t;
}

std::size_t comprimento_bloco(const unsigned char* p, std::size_t n) {
  if (n <= BLOCO_MINIMO) return n;
  const auto& g = tabela_gear();
  const std::size_t fim = std::min(n, BLOCO_MAXIMO);
  const std::size_t meio = std::min(fim, BLOCO_MEDIO);
  std::uint64_t h = 0;
  std::size_t i = BLOCO_MINIMO;
  for (; i < meio; ++i) {
    h = (h << 1) + g[p[i]];
    if (!(h & MASCARA_ANTES)) return i + 1;
  }
  for (; i < fim; ++i) {
    h = (h << 1) + g[p[i]];
    if (!(h & MASCARA_DEPOIS)) return i + 1;
  }
  return fim;
}

Resultado<void> cortar_arquivo(const std::filesystem::path& arquivo,
                               const std::function<Resultado<void>(std::uint64_t, std::string_view)>& cada) {
  const int fd = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return falha(erro_so(errno));
  std::vector<unsigned char> buf(PEDACO_LEITURA + BLOCO_MAXIMO);
  std::size_t ini = 0, fim = 0;
  std::uint64_t offset = 0;
  bool acabou = false;
  Resultado<void> r;
  while (r) {
    // Keep at least one maximal chunk ahead of the cut unless the file ended.
    if (!acabou && fim - ini < BLOCO_MAXIMO) {
      std::memmove(buf.data(), buf.data() + ini, fim - ini);
      fim -= ini;
      ini = 0;
      while (!acabou && fim < buf.size()) {
        const ssize_t n = ::read(fd, buf.data() + fim, buf.size() - fim);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          r = falha(erro_so(errno));
          break;
        }
        if (n == 0) acabou = true;
        fim += static_cast<std::size_t>(n);
      }
      if (!r) break;
    }
    if (ini == fim) break;
    const std::size_t n = comprimento_bloco(buf.data() + ini, fim - ini);
    r = cada(offset, std::string_view(reinterpret_cast<const char*>(buf.data() + ini), n));
    ini += n;
    offset += n;
  }
  ::close(fd);
  return r;
}

std::string codificar_indice(const Indice& x) {
  std::string s(MAGICA_INDICE);
  s.reserve(TAM_CABECALHO + x.pacotes.size() * 32 + x.blocos.size() * TAM_ENTRADA);
  por_u64(s, x.tamanho);
  por_u32(s, static_cast<std::uint32_t>(x.pacotes.size()));
  por_u32(s, static_cast<std::uint32_t>(x.blocos.size()));
  for (const Hash& p : x.pacotes) s.append(reinterpret_cast<const char*>(p.data()), 32);
  for (const Bloco& b : x.blocos) {
    s.append(reinterpret_cast<const char*>(b.sha.data()), 32);
    por_u32(s, b.tamanho);
    por_u32(s, b.guardado);
    por_u32(s, b.pacote);
    por_u64(s, b.posicao);
  }
  return s;
}

std::uint64_t limite_indice(std::uint64_t tamanho) {
  const std::uint64_t n = tamanho / BLOCO_MINIMO + 1;
  return TAM_CABECALHO + n * (TAM_ENTRADA + 32);
}

Resultado<Indice> ler_indice(std::string_view bytes) {
  const auto ruim = [](const char* porque) { return falha(std::string("índice de blocos inválido: ") + porque); };
  if (bytes.size() < TAM_CABECALHO || bytes.substr(0, 8) != MAGICA_INDICE) return ruim("cabeçalho");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 8;
  Indice x;
  x.tamanho = tirar(p, 8);
  const std::uint64_t np = tirar(p, 4), nb = tirar(p, 4);
  if (bytes.size() != TAM_CABECALHO + np * 32 + nb * TAM_ENTRADA) return ruim("tamanho");
  x.pacotes.resize(np);
  for (Hash& h : x.pacotes) std::memcpy(h.data(), p, 32), p += 32;
  x.blocos.resize(nb);
  std::uint64_t soma = 0;
  for (std::size_t i = 0; i < nb; ++i) {
    Bloco& b = x.blocos[i];
    std::memcpy(b.sha.data(), p, 32);
    p += 32;
    b.tamanho = static_cast<std::uint32_t>(tirar(p, 4));
    b.guardado = static_cast<std::uint32_t>(tirar(p, 4));
    b.pacote = static_cast<std::uint32_t>(tirar(p, 4));
    b.posicao = tirar(p, 8);
    if (b.tamanho == 0 || b.tamanho > BLOCO_MAXIMO) return ruim("bloco fora dos limites");
    if (b.guardado == 0 || b.guardado > b.tamanho) return ruim("bloco guardado fora dos limites");
    if (b.pacote >= np) return ruim("pacote inexistente");
    if (b.posicao > (std::uint64_t{1} << 62)) return ruim("posição");
    soma += b.tamanho;
  }
  if (soma != x.tamanho) return ruim("a soma dos blocos não é o tamanho do arquivo");
  return x;
}

std::string guardar_bloco(std::string_view bytes) {
  std::string z(ZSTD_compressBound(bytes.size()), '\0');
  thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  const std::size_t n = ZSTD_compressCCtx(cx.get(), z.data(), z.size(), bytes.data(), bytes.size(), NIVEL_ZSTD);
  if (ZSTD_isError(n) || n >= bytes.size()) return std::string(bytes);
  z.resize(n);
  return z;
}

Resultado<std::string> abrir_bloco(std::string_view guardado, std::uint32_t tamanho) {
  if (guardado.size() == tamanho) return std::string(guardado);
  // One whole frame of exactly `tamanho` bytes, nothing after it.
  if (ZSTD_findFrameCompressedSize(guardado.data(), guardado.size()) != guardado.size() ||
      ZSTD_getFrameContentSize(guardado.data(), guardado.size()) != tamanho)
    return falha("bloco com quadro zstd inválido");
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  std::string s(tamanho, '\0');
  const std::size_t n = ZSTD_decompressDCtx(dx.get(), s.data(), s.size(), guardado.data(), guardado.size());
  if (ZSTD_isError(n) || n != tamanho) return falha("bloco com quadro zstd inválido");
  return s;
}

Hash sha256_de(std::string_view bytes) {
  Hash h{};
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), h.data(), &n, EVP_sha256(), nullptr);
  return h;
}

std::string hex(const Hash& h) {
  static constexpr char D[] = "0123456789abcdef";
  std::string s(64, '0');
  for (std::size_t i = 0; i < 32; ++i) s[2 * i] = D[h[i] >> 4], s[2 * i + 1] = D[h[i] & 15];
  return s;
}

std::optional<Hash> de_hex(std::string_view t) {
  if (t.size() != 64) return std::nullopt;
  Hash h{};
  const auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int a = val(t[2 * i]), b = val(t[2 * i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    h[i] = static_cast<unsigned char>(a * 16 + b);
  }
  return h;
}

namespace {
std::string url_em(std::string_view base, const char* pasta, std::string_view sha) {
  std::string url(base);
  url += pasta;
  url += sha.substr(0, 2);
  url += '/';
  url += sha;
  return url;
}
}  // namespace

std::string url_pacote(std::string_view base, std::string_view sha_hex) { return url_em(base, CAMINHO_BLOCOS, sha_hex); }
std::string url_indice(std::string_view base, std::string_view sha_hex) { return url_em(base, CAMINHO_INDICES, sha_hex); }

}  // namespace kelvora
