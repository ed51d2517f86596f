// The publisher's tool: makes the signing key pair and publishes a game release
// as the static layout the update server serves as it is.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "arquivos.hpp"
#include "json_estrito.hpp"
#include "resultado.hpp"
#include "texto.hpp"
#include "update/base64.hpp"
#include "update/manifest.hpp"
#include "update/server_contract.hpp"
#include "update/sha256.hpp"
#include "publicar_blocos.hpp"
#include "tentar.hpp"

using namespace kelvora;
namespace fs = std::filesystem;

namespace {

// The help text for both commands: `--help`, `-h` and `ajuda` print it to standard output with
// status 0, and every usage error prints it to standard error after its own message.
constexpr const char* AJUDA = R"(uso:
  kelvora-publicar chave PASTA
      Cria o par de chaves Ed25519 do publicador em PASTA:
        chave_privada.pem   a chave privada (PKCS#8 PEM, modo 0600; nunca é mostrada)
        chave_publica.txt   a chave pública: 44 caracteres Base64 e uma quebra de linha,
                            o arquivo que a configuração KELVORA_CHAVE_PUBLICA compila
                            no launcher
      Não sobrescreve uma chave privada existente.

  kelvora-publicar publicar --jogo PASTA --versao TEXTO --exe CAMINHO
                            [--preservar CAMINHO]... --saida PASTA --chave ARQUIVO
                            [--sequencia N] [--validade DIAS]
                            [--limiar-blocos BYTES] [--sem-blocos]
      Publica a pasta do jogo como a versão TEXTO, no formato que um servidor web
      serve como está (a URL base do launcher aponta para a pasta de saída):
        SAIDA/jogo/objetos/XX/SHA256   cada arquivo, pelo seu SHA-256 (XX: os dois
                                       primeiros dígitos); só objetos novos são copiados
        SAIDA/jogo/blocos/XX/SHA256    pacotes com os blocos e quadros novos (zstd) dos
                                       arquivos grandes: atualizações baixam só o que
                                       mudou, instalações novas baixam os quadros
        SAIDA/jogo/indices/XX/SHA256   o índice e a tabela de blocos de cada arquivo grande
        SAIDA/jogo/manifesto.json      o manifesto assinado, trocado por último e de
                                       uma vez, depois de todos os objetos no lugar
      Depois do manifesto novo no lugar, os pacotes e índices de que nem esta
      publicação nem a anterior precisam são apagados (launchers que começaram
      com o manifesto anterior ainda acham os seus blocos).
      --exe        caminho, relativo à pasta do jogo, do executável do jogo
      --preservar  arquivo que o jogador pode mudar: instalado uma vez, nunca
                   substituído (pode repetir)
      --chave      a chave privada criada por "kelvora-publicar chave"
      --limiar-blocos  arquivos com pelo menos BYTES bytes também são publicados em
                   blocos (padrão 1048576)
      --sem-blocos publica só os arquivos inteiros
      --sequencia  o número desta publicação; precisa ser maior que o da publicação
                   anterior. Padrão: o do manifesto já em SAIDA mais 1 (1 na primeira)
      --validade   por quantos dias o manifesto vale (padrão: 90). Depois disso o
                   launcher o recusa: publique de novo antes para renová-lo
      O launcher recusa um manifesto de número menor que o de um já instalado.
      Publicar a mesma pasta de novo não copia nenhum objeto; só assina um novo
      manifesto, com o número seguinte e a validade renovada.

  kelvora-publicar --help
      Mostra esta ajuda.
)";

// Usage errors end the process with status 2 and never return, which keeps them apart from status
// 1, the status `erro` gives to failures met while running. Argument parsing can therefore call it
// without any return path.
[[noreturn]] void uso(const std::string& msg) {
  std::fprintf(stderr, "kelvora-publicar: %s\n\n%s", msg.c_str(), AJUDA);
  std::exit(2);
}

// Prints only the message and returns 1, so `return erro(...)` ends a command and `main` passes
// that 1 on as the exit status.
int erro(const std::string& msg) {
  std::fprintf(stderr, "kelvora-publicar: %s\n", msg.c_str());
  return 1;
}

using Chave = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Writes a whole file with the given mode, creating it (and failing if it exists when `exclusivo`).
Resultado<void> gravar(const fs::path& p, std::string_view bytes, mode_t modo, bool exclusivo) {
  // With `exclusivo`, O_EXCL makes the open fail when the file already exists, so an existing
  // private key is never overwritten. Without it, O_TRUNC replaces the old contents. `modo` (less
  // the umask) applies only to a newly created file.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusivo ? O_EXCL : O_TRUNC), modo);
  if (fd < 0) return falha(p.string() + ": " + erro_so(errno));
  // `write` may take fewer bytes than asked: the loop drops what was written and retries on EINTR
  // until every byte is out.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before `close`, which could change it, so the error reported is the
      // write's.
      const int e = errno;
      ::close(fd);
      return falha(p.string() + ": " + erro_so(e));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed to disk before success is returned, so a caller that renames or reports
  // the file next relies on durable bytes.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return falha(p.string() + ": " + erro_so(errno));
  return {};
}

// Syncing the folder itself makes new entries and renames inside it durable. Failures are ignored:
// this is best effort after the files themselves were synced.
void sincronizar_pasta(const fs::path& pasta) {
  const int fd = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Order matters: the private key is written first and exclusively, so when one already exists the
// command fails before touching chavepublica.txt, and the two files keep matching.
int cmd_chave(const std::vector<std::string>& args) {
  if (args.size() != 1) uso("chave: informe a PASTA");
  const fs::path pasta = args[0];
  if (auto r = criar_pastas(pasta); !r) return erro(pasta.string() + ": " + r.error());
  Chave k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!k) return erro("não consegui gerar a chave");

  unsigned char pub[32];
  size_t n = sizeof pub;
  // An Ed25519 public key is exactly 32 raw bytes; any other length is treated as failure.
  if (EVP_PKEY_get_raw_public_key(k.get(), pub, &n) != 1 || n != 32) return erro("não consegui ler a chave pública");

  std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher is passed, so the PEM private key is written unencrypted; its protection is the 0600
  // mode.
  if (!mem || PEM_write_bio_PrivateKey(mem.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return erro("não consegui escrever a chave privada");
  char* dados = nullptr;
  const long tam = BIO_get_mem_data(mem.get(), &dados);
  auto r = gravar(pasta / "chave_privada.pem", std::string_view(dados, static_cast<std::size_t>(tam)), 0600, true);
  // The PEM bytes in the memory buffer are wiped whether or not the write succeeded, before the
  // BIO frees them.
  OPENSSL_cleanse(dados, static_cast<std::size_t>(tam));
  if (!r) return erro(r.error());
  // 32 bytes in Base64 take 11 groups of 4 characters, 44 in all with one '=' of padding, followed
  // by the newline.
  const std::string publica = codificar_base64(std::string_view(reinterpret_cast<char*>(pub), 32)) + "\n";
  if (auto w = gravar(pasta / "chave_publica.txt", publica, 0644, false); !w) return erro(w.error());
  sincronizar_pasta(pasta);
  std::printf("chave privada: %s (guarde-a em segredo)\nchave pública: %s", (pasta / "chave_privada.pem").c_str(),
              publica.c_str());
  return 0;
}

// Parses the PEM from a read-only memory buffer, wipes the file's text right after, and rejects
// any key whose type is not Ed25519, so an RSA or EC key fails here rather than at signing.
Resultado<Chave> carregar_privada(const fs::path& arquivo) {
  auto texto = ler_arquivo_inteiro(arquivo);
  if (!texto) return falha(arquivo.string() + ": " + texto.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new_mem_buf(texto->data(), static_cast<int>(texto->size())),
                                                &BIO_free);
  Chave k(mem ? PEM_read_bio_PrivateKey(mem.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  OPENSSL_cleanse(texto->data(), texto->size());
  if (!k || EVP_PKEY_get_id(k.get()) != EVP_PKEY_ED25519)
    return falha(arquivo.string() + ": não é uma chave privada Ed25519 em PEM");
  return k;
}

// Ed25519 signs the message in one pass with no separate digest, hence the null digest in the
// init. The 64 raw signature bytes are returned; the caller Base64-encodes them.
Resultado<std::string> assinar(EVP_PKEY* k, std::string_view msg) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t n = sizeof sig;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k) != 1 ||
      EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1 ||
      n != 64)
    return falha("não consegui assinar o manifesto");
  return std::string(reinterpret_cast<char*>(sig), 64);
}

// Copies `origem` to `destino` through a temporary file in the same folder,
// hashing what it copies so a file changed since it was listed is caught.
Resultado<void> copiar_objeto(const fs::path& origem, const fs::path& destino, const std::string& sha) {
  if (auto r = criar_pastas(destino.parent_path()); !r) return falha(destino.parent_path().string() + ": " + r.error());
  fs::path tmp = destino;
  // The temporary name carries the process id, so two publishers copying the same object do not
  // write into one temporary file. The later rename in the same folder puts either nothing or a
  // whole object under the hash name.
  tmp += ".tmp" + std::to_string(::getpid());
  const int in = ::open(origem.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return falha(origem.string() + ": " + erro_so(errno));
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return falha(tmp.string() + ": " + erro_so(e));
  }
  Sha256 h;
  std::vector<char> buf(PEDACO_LEITURA);
  std::string falhou;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      falhou = origem.string() + ": " + erro_so(errno);
      break;
    }
    if (n == 0) break;
    h.atualizar(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    std::string_view resto(buf.data(), static_cast<std::size_t>(n));
    // Inner loop for partial writes: it keeps writing the rest of this chunk until it is empty or
    // a write fails, retrying on EINTR.
    while (!resto.empty() && falhou.empty()) {
      const ssize_t w = ::write(out, resto.data(), resto.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) falhou = tmp.string() + ": " + erro_so(errno);
      else resto.remove_prefix(static_cast<std::size_t>(w));
    }
    if (!falhou.empty()) break;
  }
  ::close(in);
  // The checks run in order (fsync, close, hash comparison, rename), each only if the ones before
  // it passed. Any failure removes the temporary file, so an object that is partial or whose
  // content changed is never left under its hash name.
  if (falhou.empty() && ::fsync(out) != 0) falhou = tmp.string() + ": " + erro_so(errno);
  if (::close(out) != 0 && falhou.empty()) falhou = tmp.string() + ": " + erro_so(errno);
  if (falhou.empty() && h.hex() != sha) falhou = origem.string() + ": o arquivo mudou durante a publicação";
  if (falhou.empty() && ::rename(tmp.c_str(), destino.c_str()) != 0) falhou = destino.string() + ": " + erro_so(errno);
  if (!falhou.empty()) {
    ::unlink(tmp.c_str());
    return falha(falhou);
  }
  return {};
}

// The required options are optionals so that missing ones can be detected. `validade_dias`
// defaults to 90, and `limiar_blocos` to the shared LIMIAR_BLOCOS.
struct Opcoes {
  std::optional<fs::path> jogo, saida, chave;
  std::optional<std::string> versao, exe;
  std::vector<std::string> preservar;
  std::optional<std::uint64_t> sequencia;
  std::uint64_t validade_dias = 90;
  std::uint64_t limiar_blocos = LIMIAR_BLOCOS;
  bool sem_blocos = false;
};

// A whole positive decimal number, or nothing.
std::optional<std::uint64_t> numero_positivo(const std::string& texto) {
  // Zero is refused too, so both `--sequencia 0` and `--validade 0` end in a usage error.
  auto n = LeitorJson::natural(texto);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// The sequence of the manifest already published in the output folder: 0 when
// there is none or it has none.
Resultado<std::uint64_t> sequencia_anterior(const fs::path& destino) {
  // A missing manifest gives 0, so the first publication gets sequence 1. A manifest that is
  // present but unreadable or invalid comes back as an error, which cmd_publicar accepts only when
  // `--sequencia` is given.
  std::error_code ec;
  if (!fs::exists(destino, ec)) return 0;
  KELVORA_TENTAR_EM(texto, ler_arquivo_inteiro(destino));
  KELVORA_TENTAR_EM(env, ler_envelope(*texto));
  KELVORA_TENTAR_EM(m, ler_manifesto(env->manifesto));
  return m->sequencia.value_or(0);
}

// The whole text must be digits: "12k" stops at 'k', and "-1", "+1" and "" are refused. Unlike
// `numero_positivo`, 0 is accepted.
std::uint64_t numero_de_bytes(const std::string& opcao, const std::string& texto) {
  std::uint64_t n = 0;
  const auto [fim, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), n);
  if (ec != std::errc() || fim != texto.data() + texto.size() || texto.empty())
    uso("publicar: " + opcao + " precisa de um número de bytes");
  return n;
}

// Parses options, loads the key and picks the sequence, then records the previous release's
// indices. It lists and hashes the game files, copies new objects and chunks large files. Only
// then does it sign the manifest, swap it in, and prune packs that no manifest needs.
int cmd_publicar(const std::vector<std::string>& args) {
  Opcoes o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as this option's value and advances `i` past it, so the loop does
    // not read it as an option. A missing value exits through `uso`.
    auto valor = [&]() -> std::string {
      if (i + 1 >= args.size()) uso("publicar: falta o valor de " + a);
      return args[++i];
    };
    if (a == "--jogo") o.jogo = valor();
    else if (a == "--saida") o.saida = valor();
    else if (a == "--chave") o.chave = valor();
    else if (a == "--versao") o.versao = valor();
    else if (a == "--exe") o.exe = valor();
    else if (a == "--preservar") o.preservar.push_back(valor());
    else if (a == "--sequencia") {
      const std::string v = valor();
      o.sequencia = numero_positivo(v);
      if (!o.sequencia) uso("publicar: --sequencia precisa de um número inteiro maior que zero: " + v);
    } else if (a == "--validade") {
      const std::string v = valor();
      const auto dias = numero_positivo(v);
      if (!dias || *dias > 36500) uso("publicar: --validade precisa de um número de dias de 1 a 36500: " + v);
      o.validade_dias = *dias;
    } else if (a == "--limiar-blocos") o.limiar_blocos = numero_de_bytes(a, valor());
    else if (a == "--sem-blocos") o.sem_blocos = true;
    else uso("publicar: opção desconhecida " + a);
  }
  if (!o.jogo || !o.saida || !o.chave || !o.versao || !o.exe)
    uso("publicar: --jogo, --versao, --exe, --saida e --chave são obrigatórios");
  // These strings go into the manifest, and the `dump` below uses the default strict handler,
  // which throws on invalid UTF-8. Checking them here reports a clear error instead.
  if (!utf8_valido(*o.versao) || !utf8_valido(*o.exe)) return erro("--versao e --exe precisam ser UTF-8");

  auto chave = carregar_privada(*o.chave);
  if (!chave) return erro(chave.error());

  // The sequence grows with every publication: launchers refuse a lower one.
  const fs::path destino = *o.saida / "jogo" / "manifesto.json";
  auto anterior = sequencia_anterior(destino);
  // Worked cases: previous sequence 7 and no `--sequencia` gives 8; `--sequencia 7` is refused; an
  // unreadable manifest with `--sequencia 12` sets the previous one to 0 and takes 12 as given.
  if (!anterior && !o.sequencia)
    return erro(destino.string() + ": não consegui ler o manifesto publicado antes (" + citar(anterior.error()) +
                "); informe --sequencia");
  if (!anterior) anterior = 0;  // the number given is taken as it is
  if (o.sequencia && *o.sequencia <= *anterior)
    return erro("--sequencia " + std::to_string(*o.sequencia) + ": precisa ser maior que a da publicação anterior (" +
                std::to_string(*anterior) + ")");
  // Without this check, UINT64_MAX + 1 would wrap the new sequence around to 0.
  if (!o.sequencia && *anterior == UINT64_MAX) return erro("a sequência da publicação anterior é a última possível");
  const std::uint64_t sequencia = o.sequencia.value_or(*anterior + 1);
  // The chunk indices of the release being replaced: launchers that read its
  // manifest a moment ago may still be fetching its chunks. Unknown (no old pack
  // is removed) when that manifest cannot be read.
  std::optional<std::vector<std::string>> indices_anteriores;
  // There are three outcomes. A readable manifest gives its indices. A missing one gives an empty
  // list, so only this release's indices are kept. A manifest present but unreadable, or whose
  // indices cannot be read, leaves the value unknown, and then nothing is pruned.
  if (auto texto = ler_arquivo_inteiro(destino); texto) {
    if (auto v = indices_do_manifesto(*texto); v) indices_anteriores = std::move(*v);
  } else {
    std::error_code ec_anterior;
    if (!fs::exists(destino, ec_anterior)) indices_anteriores.emplace();
  }
  // The current time is rounded down to whole seconds before adding the days; with the default,
  // the manifest expires exactly 90 × 24 hours from now.
  const auto expira = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                      std::chrono::days(o.validade_dias);

  // Every regular file of the game folder, by its path with "/" separators.
  std::error_code ec;
  if (!fs::is_directory(*o.jogo, ec)) return erro(o.jogo->string() + ": não é uma pasta");
  std::map<std::string, fs::path> arquivos;
  // Errors stop the walk through `ec` instead of throwing. `symlink_status` does not follow links,
  // so a symbolic link, device or socket is refused rather than published as its target.
  // `generic_string` gives "/" separators, and the map keeps files sorted by path, which fixes the
  // manifest's file order.
  for (auto it = fs::recursive_directory_iterator(*o.jogo, ec); !ec && it != fs::end(it); it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) continue;
    const std::string rel = fs::relative(it->path(), *o.jogo, ec).generic_string();
    if (ec) break;
    if (!fs::is_regular_file(st)) return erro(rel + ": só arquivos comuns e pastas podem ser publicados");
    if (!utf8_valido(rel)) return erro(rel + ": o nome não é UTF-8");
    if (rel.find('\\') != std::string::npos) return erro(rel + ": o nome não pode ter barra invertida");
    arquivos.emplace(rel, it->path());
  }
  if (ec) return erro(o.jogo->string() + ": " + ec.message());
  // `--exe` must name one of the listed files exactly, as a relative path with "/" separators.
  if (!arquivos.contains(*o.exe)) return erro("--exe " + *o.exe + ": não está na pasta do jogo");
  // The set drops repeated `--preservar` values, and each one must name a listed file.
  const std::set<std::string> preservados(o.preservar.begin(), o.preservar.end());
  for (const auto& p : preservados)
    if (!arquivos.contains(p)) return erro("--preservar " + p + ": não está na pasta do jogo");

  // Hash every file; copy the objects the server does not have yet.
  const fs::path raiz = *o.saida / "jogo";
  JsonOrdenado lista = JsonOrdenado::array();
  std::uint64_t total = 0;
  std::size_t novos = 0;
  std::vector<std::string> indices_novos;
  PublicadorBlocos blocos(raiz);
  if (!o.sem_blocos) blocos.carregar_publicado();
  for (const auto& [rel, origem] : arquivos) {
    auto sha = sha256_arquivo(origem);
    if (!sha) return erro(rel + ": " + sha.error());
    struct stat st;
    if (::stat(origem.c_str(), &st) != 0) return erro(rel + ": " + erro_so(errno));
    const auto tamanho = static_cast<std::uint64_t>(st.st_size);
    // Objects are stored under the first two hex digits of their hash, then the full hash.
    const fs::path objeto = raiz / "objetos" / sha->substr(0, 2) / *sha;
    struct stat so;
    // An object counts as already published when a file of the same size sits at its hash path.
    // Otherwise it is copied, and `novos` counts the copies so the folders are synced only when
    // something new was written.
    if (::stat(objeto.c_str(), &so) != 0 || static_cast<std::uint64_t>(so.st_size) != tamanho) {
      if (auto c = copiar_objeto(origem, objeto, *sha); !c) return erro(c.error());
      ++novos;
    }
    JsonOrdenado a;
    a["caminho"] = rel;
    a["tamanho"] = tamanho;
    a["sha256"] = *sha;
    if (preservados.contains(rel)) a["preservar"] = true;
    // Chunking needs both the threshold and a non-empty file, so `--limiar-blocos 0` chunks every
    // file except empty ones.
    if (!o.sem_blocos && tamanho >= o.limiar_blocos && tamanho > 0) {
      const auto inicio = std::chrono::steady_clock::now();
      const auto segundos = [&inicio] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
      };
      // Progress of large files on the error stream, which the publication's summary does not share.
      blocos.progresso = [&](std::uint64_t feito) {
        // 256u << 20 is 268435456 bytes, so only files of at least 256 MiB report progress. MB
        // here is 10^6 bytes, and the 1e-3 floor avoids dividing by zero right at the start.
        if (tamanho >= (256u << 20))
          std::fprintf(stderr, "%s: %llu de %llu MB em blocos (%.0f MB/s)\n", rel.c_str(),
                       static_cast<unsigned long long>(feito / 1'000'000),
                       static_cast<unsigned long long>(tamanho / 1'000'000), feito / 1e6 / std::max(segundos(), 1e-3));
      };
      auto indice = blocos.publicar(origem, *sha);
      if (!indice) return erro(indice.error());
      a["indice"] = *indice;
      indices_novos.push_back(*indice);
    }
    lista.push_back(std::move(a));
    total += tamanho;
  }
  // Each `objetos` subfolder is synced so the new object entries are durable before the manifest
  // that names them is replaced.
  if (novos > 0)
    for (const auto& pasta : fs::directory_iterator(raiz / "objetos", ec)) sincronizar_pasta(pasta.path());

  JsonOrdenado m;
  m["versao"] = *o.versao;
  m["exe"] = *o.exe;
  m["total"] = total;
  m["sequencia"] = sequencia;
  m["expira"] = escrever_hora_utc(expira);
  m["arquivos"] = std::move(lista);
  // The manifest is serialized once; those exact bytes are signed and stored as a string inside
  // the envelope. A verifier can then check the same bytes even if the envelope itself is parsed
  // and written again.
  const std::string texto = m.dump();
  auto assinatura = assinar(chave->get(), texto);
  if (!assinatura) return erro(assinatura.error());
  JsonOrdenado env;
  env["manifesto"] = texto;
  env["assinatura"] = codificar_base64(*assinatura);
  const std::string envelope = env.dump() + "\n";

  // Last, and in one step: a launcher never sees a manifest whose objects are missing.
  if (auto r = criar_pastas(raiz); !r) return erro(raiz.string() + ": " + r.error());
  // Written to a temporary file and renamed within the same folder, so a reader sees either the
  // whole old envelope or the whole new one.
  fs::path tmp = destino;
  tmp += ".tmp";
  if (auto w = gravar(tmp, envelope, 0644, false); !w) return erro(w.error());
  if (::rename(tmp.c_str(), destino.c_str()) != 0) return erro(destino.string() + ": " + erro_so(errno));
  sincronizar_pasta(raiz);

  // Only now, with the new manifest in place: the packs and indices that neither
  // it nor the release before it needs.
  Remocao removidos;
  // The set to keep is this release's indices plus the previous one's. A failed removal only
  // warns, since the new release is already in place, and the command still returns 0.
  if (indices_anteriores) {
    indices_novos.insert(indices_novos.end(), indices_anteriores->begin(), indices_anteriores->end());
    auto r = remover_nao_usados(raiz, indices_novos);
    if (r) removidos = *r;
    else std::fprintf(stderr, "kelvora-publicar: aviso: nenhum pacote antigo removido (%s)\n", r.error().c_str());
  } else {
    std::fprintf(stderr, "kelvora-publicar: aviso: nenhum pacote antigo removido (o manifesto anterior não pôde ser lido)\n");
  }
  // The summary goes to standard output, while the chunking progress above goes to standard error.
  std::printf("versão %s: %zu arquivo(s), %llu bytes, %zu objeto(s) novo(s), %zu bloco(s) novo(s) (%llu bytes); "
              "publicação %llu, vale até %s; %zu pacote(s) e %zu índice(s) antigos removidos\n",
              o.versao->c_str(), arquivos.size(), static_cast<unsigned long long>(total), novos,
              blocos.blocos_novos(), static_cast<unsigned long long>(blocos.bytes_novos()),
              static_cast<unsigned long long>(sequencia), escrever_hora_utc(expira).c_str(), removidos.pacotes,
              removidos.indices);
  return 0;
}

}  // namespace

// The first argument picks the command and the rest are passed on to it. No arguments exits with
// status 2 and the help.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) uso("informe um comando");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "ajuda") {
    std::fputs(AJUDA, stdout);
    return 0;
  }
  const std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "chave") return cmd_chave(args);
  if (cmd == "publicar") return cmd_publicar(args);
  // `uso` never returns, so `main` needs no return after it.
  uso("comando desconhecido: " + cmd);
}
