#include "update/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tentar.hpp"
#include "threads.hpp"
#include "update/blocos.hpp"

namespace kelvora {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { reiniciar(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reiniciar() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

void Sha256::atualizar(std::string_view b) { EVP_DigestUpdate(ctx_.get(), b.data(), b.size()); }

std::string Sha256::hex() { return kelvora::hex(fim()); }

Hash Sha256::fim() {
  Hash d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_.get(), d.data(), &n);
  reiniciar();
  return d;
}

Resultado<void> sha256_de_descritor(int fd, Sha256& h) {
  KELVORA_REGRA_THREAD(pode_bloquear(), "hashing a file never on the UI, task or transfer threads");
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buf(PEDACO_LEITURA);
  for (;;) {
    // Fill the whole piece (short reads happen) so the hash sees 1 MiB updates.
    std::size_t cheio = 0;
    while (cheio < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + cheio, buf.size() - cheio);
      if (n < 0) {
        if (errno == EINTR) continue;
        return falha(erro_so(errno));
      }
      if (n == 0) break;
      cheio += static_cast<std::size_t>(n);
    }
    if (cheio > 0) h.atualizar(std::string_view(buf.data(), cheio));
    if (cheio < buf.size()) break;
  }
  return {};
}

Resultado<void> sha256_de_arquivo(const std::filesystem::path& arquivo, Sha256& h) {
  // Non-blocking open: a named pipe at a game file's name reads as empty (and so
  // as wrong content) instead of waiting for a writer forever.
  const int fd = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return falha(erro_so(errno));
  auto r = sha256_de_descritor(fd, h);
  ::close(fd);
  return r;
}

Resultado<std::string> sha256_arquivo(const std::filesystem::path& arquivo) {
  Sha256 h;
  KELVORA_TENTAR(sha256_de_arquivo(arquivo, h));
  return h.hex();
}

}  // namespace kelvora
