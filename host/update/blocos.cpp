#include "update/blocos.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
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
constexpr std::uint64_t mascara_antes(const Corte& c) { return ~std::uint64_t{0} << (64 - (bits_de(c.medio) + 2)); }
constexpr std::uint64_t mascara_depois(const Corte& c) { return ~std::uint64_t{0} << (64 - (bits_de(c.medio) - 2)); }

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

std::size_t comprimento_bloco(const unsigned char* p, std::size_t n, const Corte& corte) {
  if (n <= corte.minimo) return n;
  const auto& g = tabela_gear();
  const std::uint64_t antes = mascara_antes(corte), depois = mascara_depois(corte);
  const std::size_t fim = std::min(n, corte.maximo);
  const std::size_t meio = std::min(fim, corte.medio);
  std::uint64_t h = 0;
  std::size_t i = corte.minimo;
  for (; i < meio; ++i) {
    h = (h << 1) + g[p[i]];
    if (!(h & antes)) return i + 1;
  }
  for (; i < fim; ++i) {
    h = (h << 1) + g[p[i]];
    if (!(h & depois)) return i + 1;
  }
  return fim;
}

Resultado<void> cortar_arquivo(const std::filesystem::path& arquivo,
                               const std::function<Resultado<void>(std::uint64_t, std::string_view)>& cada) {
  return cortar_arquivo(arquivo, CORTE_2, cada);
}

Resultado<void> cortar_arquivo(const std::filesystem::path& arquivo, const Corte& corte,
                               const std::function<Resultado<void>(std::uint64_t, std::string_view)>& cada) {
  const int fd = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return falha(erro_so(errno));
  std::vector<unsigned char> buf(PEDACO_LEITURA + corte.maximo);
  std::size_t ini = 0, fim = 0;
  std::uint64_t offset = 0;
  bool acabou = false;
  Resultado<void> r;
  while (r) {
    // Keep at least one maximal chunk ahead of the cut unless the file ended.
    if (!acabou && fim - ini < corte.maximo) {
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
    const std::size_t n = comprimento_bloco(buf.data() + ini, fim - ini, corte);
    r = cada(offset, std::string_view(reinterpret_cast<const char*>(buf.data() + ini), n));
    ini += n;
    offset += n;
  }
  ::close(fd);
  return r;
}

std::string codificar_indice(const Indice& x) {
  std::string s(MAGICA_INDICE_1);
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
  // The first format's is the larger (52 bytes for every 4 KiB, against 56 for every 512 KiB).
  const std::uint64_t n = tamanho / CORTE_1.minimo + 1;
  return TAM_CABECALHO + n * (TAM_ENTRADA + 32);
}

namespace {

Resultado<Indice> ler_indice_1(std::string_view bytes) {
  const auto ruim = [](const char* porque) { return falha(std::string("índice de blocos inválido: ") + porque); };
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 8;
  Indice x;
  x.corte = CORTE_1;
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
    if (b.tamanho == 0 || b.tamanho > CORTE_1.maximo) return ruim("bloco fora dos limites");
    if (b.guardado == 0 || b.guardado > b.tamanho) return ruim("bloco guardado fora dos limites");
    if (b.pacote >= np) return ruim("pacote inexistente");
    if (b.posicao > (std::uint64_t{1} << 62)) return ruim("posição");
    soma += b.tamanho;
  }
  if (soma != x.tamanho) return ruim("a soma dos blocos não é o tamanho do arquivo");
  return x;
}

// KVINDC02: magic, u64 file size, u32 packs, u32 frames, u32 chunks, u64 table
// size, table SHA-256; the packs (32 bytes each); the frames (56 bytes each:
// SHA-256, u32 size, u32 stored size, u32 pack, u64 offset, u32 chunks).
constexpr std::size_t TAM_CABECALHO_2 = 8 + 8 + 4 + 4 + 4 + 8 + 32;
constexpr std::size_t TAM_QUADRO = 32 + 4 + 4 + 4 + 8 + 4;
// KVTABC02: magic, u32 chunks, u64 file size, then one zstd frame of columns:
// every chunk's SHA-256 cut to 16 bytes, u16 sizes, u16 stored sizes, u32 packs, u64 offsets
// (each as the distance from where the entry before ended, modulo 2^64).
constexpr std::size_t TAM_CABECALHO_TABELA = 8 + 4 + 8;
constexpr std::size_t TAM_ID = 16;
constexpr std::size_t TAM_COLUNAS = TAM_ID + 2 + 2 + 4 + 8;

Resultado<Indice> ler_indice_2(std::string_view bytes) {
  const auto ruim = [](const char* porque) { return falha(std::string("índice de blocos inválido: ") + porque); };
  if (bytes.size() < TAM_CABECALHO_2) return ruim("cabeçalho");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 8;
  Indice x;
  x.corte = CORTE_2;
  x.tamanho = tirar(p, 8);
  const std::uint64_t np = tirar(p, 4), nq = tirar(p, 4);
  x.n_blocos = static_cast<std::uint32_t>(tirar(p, 4));
  x.tamanho_tabela = tirar(p, 8);
  x.tabela.emplace();
  std::memcpy(x.tabela->data(), p, 32);
  p += 32;
  if (bytes.size() != TAM_CABECALHO_2 + np * 32 + nq * TAM_QUADRO) return ruim("tamanho");
  if (x.n_blocos > x.tamanho || x.tamanho_tabela > TAM_CABECALHO_TABELA + ZSTD_compressBound(x.n_blocos * TAM_COLUNAS))
    return ruim("tabela");
  x.pacotes.resize(np);
  for (Hash& h : x.pacotes) std::memcpy(h.data(), p, 32), p += 32;
  x.quadros.resize(nq);
  std::uint64_t soma = 0, blocos = 0;
  for (Quadro& q : x.quadros) {
    std::memcpy(q.sha.data(), p, 32);
    p += 32;
    q.tamanho = static_cast<std::uint32_t>(tirar(p, 4));
    q.guardado = static_cast<std::uint32_t>(tirar(p, 4));
    q.pacote = static_cast<std::uint32_t>(tirar(p, 4));
    q.posicao = tirar(p, 8);
    q.blocos = static_cast<std::uint32_t>(tirar(p, 4));
    if (q.tamanho == 0 || q.tamanho > QUADRO_MAXIMO) return ruim("quadro fora dos limites");
    if (q.guardado == 0 || q.guardado > q.tamanho) return ruim("quadro guardado fora dos limites");
    if (q.pacote >= np) return ruim("pacote inexistente");
    if (q.posicao > (std::uint64_t{1} << 62)) return ruim("posição");
    if (q.blocos == 0 || q.blocos > q.tamanho) return ruim("quadro sem blocos");
    soma += q.tamanho;
    blocos += q.blocos;
  }
  if (soma != x.tamanho) return ruim("a soma dos quadros não é o tamanho do arquivo");
  if (blocos != x.n_blocos) return ruim("a soma dos blocos dos quadros");
  return x;
}

template <class T>
void por_coluna(std::string& s, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) s.push_back(static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i)));
}

}  // namespace

Resultado<Indice> ler_indice(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == MAGICA_INDICE) return ler_indice_2(bytes);
  if (bytes.size() >= TAM_CABECALHO && bytes.substr(0, 8) == MAGICA_INDICE_1) return ler_indice_1(bytes);
  return falha("índice de blocos inválido: cabeçalho");
}

std::string codificar_tabela(const Indice& x) {
  std::string c;
  const std::size_t n = x.blocos.size();
  c.reserve(n * TAM_COLUNAS);
  for (const Bloco& b : x.blocos) c.append(reinterpret_cast<const char*>(b.sha.data()), TAM_ID);
  for (const Bloco& b : x.blocos) por_coluna(c, static_cast<std::uint16_t>(b.tamanho));
  for (const Bloco& b : x.blocos) por_coluna(c, static_cast<std::uint16_t>(b.guardado));
  for (const Bloco& b : x.blocos) por_coluna(c, b.pacote);
  std::uint64_t fim = 0;
  for (const Bloco& b : x.blocos) por_coluna(c, b.posicao - fim), fim = b.posicao + b.guardado;
  std::string s(MAGICA_TABELA);
  por_u32(s, static_cast<std::uint32_t>(n));
  por_u64(s, x.tamanho);
  const std::size_t ini = s.size();
  s.resize(ini + ZSTD_compressBound(c.size()));
  const std::size_t z = ZSTD_compress(s.data() + ini, s.size() - ini, c.data(), c.size(), 9);
  s.resize(ini + (ZSTD_isError(z) ? 0 : z));
  return s;
}

std::string codificar_indice_2(const Indice& x, std::string_view tabela) {
  std::string s(MAGICA_INDICE);
  por_u64(s, x.tamanho);
  por_u32(s, static_cast<std::uint32_t>(x.pacotes.size()));
  por_u32(s, static_cast<std::uint32_t>(x.quadros.size()));
  por_u32(s, static_cast<std::uint32_t>(x.blocos.size()));
  por_u64(s, tabela.size());
  const Hash h = sha256_de(tabela);
  s.append(reinterpret_cast<const char*>(h.data()), 32);
  for (const Hash& p : x.pacotes) s.append(reinterpret_cast<const char*>(p.data()), 32);
  for (const Quadro& q : x.quadros) {
    s.append(reinterpret_cast<const char*>(q.sha.data()), 32);
    por_u32(s, q.tamanho);
    por_u32(s, q.guardado);
    por_u32(s, q.pacote);
    por_u64(s, q.posicao);
    por_u32(s, q.blocos);
  }
  return s;
}

Resultado<void> ler_tabela(std::string_view bytes, Indice& x) {
  const auto ruim = [](const char* porque) { return falha(std::string("tabela de blocos inválida: ") + porque); };
  if (bytes.size() < TAM_CABECALHO_TABELA || bytes.substr(0, 8) != MAGICA_TABELA) return ruim("cabeçalho");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 8;
  const std::uint64_t n = tirar(p, 4), tamanho = tirar(p, 8);
  if (n != x.n_blocos || tamanho != x.tamanho) return ruim("não é a do índice");
  const std::string_view z = bytes.substr(TAM_CABECALHO_TABELA);
  const std::uint64_t esperado = n * TAM_COLUNAS;
  if (ZSTD_findFrameCompressedSize(z.data(), z.size()) != z.size() ||
      ZSTD_getFrameContentSize(z.data(), z.size()) != esperado)
    return ruim("quadro zstd");
  std::vector<Bloco> blocos(n);
  // The columns are taken as they come out of the frame, 64 KiB at a time: the
  // whole decompressed table beside the entries (32 bytes a chunk) was a third of
  // a 2 GiB file's update at its peak.
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!dx) return ruim("quadro zstd");
  static constexpr std::size_t LARGURA[] = {TAM_ID, 2, 2, 4, 8};
  std::vector<unsigned char> saida(64u << 10);
  std::size_t coluna = 0, item = 0, sobra = 0;  // sobra: bytes of an element cut at the piece's end
  std::uint64_t fim = 0, saiu = 0;
  ZSTD_inBuffer entrada{z.data(), z.size(), 0};
  for (bool acabou = false; !acabou;) {
    ZSTD_outBuffer out{saida.data() + sobra, saida.size() - sobra, 0};
    const std::size_t r = ZSTD_decompressStream(dx.get(), &out, &entrada);
    if (ZSTD_isError(r)) return ruim("quadro zstd");
    acabou = r == 0;
    if (!acabou && out.pos == 0 && entrada.pos == entrada.size) return ruim("quadro zstd");
    saiu += out.pos;
    if (saiu > esperado) return ruim("quadro zstd");
    const std::size_t tem = sobra + out.pos;
    std::size_t k = 0;
    while (coluna < std::size(LARGURA)) {
      if (item == n) {
        ++coluna, item = 0;
        continue;
      }
      if (tem - k < LARGURA[coluna]) break;
      const unsigned char* q = saida.data() + k;
      Bloco& b = blocos[item];
      switch (coluna) {
        case 0: std::memcpy(b.sha.data(), q, TAM_ID); break;
        case 1: b.tamanho = static_cast<std::uint32_t>(tirar(q, 2)); break;
        case 2: b.guardado = static_cast<std::uint32_t>(tirar(q, 2)); break;
        case 3: b.pacote = static_cast<std::uint32_t>(tirar(q, 4)); break;
        default:
          b.posicao = fim + tirar(q, 8);
          fim = b.posicao + b.guardado;
      }
      k += LARGURA[coluna];
      ++item;
    }
    sobra = tem - k;
    std::memmove(saida.data(), saida.data() + k, sobra);
  }
  if (saiu != esperado || sobra != 0) return ruim("quadro zstd");
  std::uint64_t soma = 0;
  for (Bloco& b : blocos) {
    if (b.tamanho == 0 || b.tamanho > CORTE_2.maximo) return ruim("bloco fora dos limites");
    if (b.guardado == 0 || b.guardado > b.tamanho) return ruim("bloco guardado fora dos limites");
    if (b.pacote >= x.pacotes.size()) return ruim("pacote inexistente");
    if (b.posicao > (std::uint64_t{1} << 62)) return ruim("posição");
    soma += b.tamanho;
  }
  if (soma != x.tamanho) return ruim("a soma dos blocos não é o tamanho do arquivo");
  // Each frame holds exactly its chunks.
  std::size_t i = 0;
  for (const Quadro& f : x.quadros) {
    std::uint64_t t = 0;
    for (std::uint32_t k = 0; k < f.blocos; ++k) t += blocos[i++].tamanho;
    if (t != f.tamanho) return ruim("os blocos não formam os quadros");
  }
  x.blocos = std::move(blocos);
  x.ids_curtos = true;
  return {};
}

Hash truncar_id(Hash h) {
  std::fill(h.begin() + TAM_ID, h.end(), 0);
  return h;
}

Hash id_bloco(std::string_view bytes, const Indice& x) {
  const Hash h = sha256_de(bytes);
  return x.ids_curtos ? truncar_id(h) : h;
}

void usar_quadros(Indice& x) {
  x.ids_curtos = false;
  x.blocos.clear();
  x.blocos.reserve(x.quadros.size());
  for (const Quadro& q : x.quadros) x.blocos.push_back(Bloco{q.sha, q.tamanho, q.guardado, q.pacote, q.posicao});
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
