#include "arquivos.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvora {

namespace fs = std::filesystem;

Resultado<void> criar_pastas(const fs::path& pasta) {
  // Walk down from the root so that each missing level is made with mkdir(0777).
  std::string atual;
  const std::string& s = pasta.native();
  if (s.empty()) return {};
  struct stat pronto;
  if (::stat(s.c_str(), &pronto) == 0 && S_ISDIR(pronto.st_mode)) return {};
  size_t i = 0;
  while (i <= s.size()) {
    size_t fim = s.find('/', i);
    if (fim == std::string::npos) fim = s.size();
    atual = s.substr(0, fim);
    if (!atual.empty() && fim > i) {
      if (::mkdir(atual.c_str(), 0777) != 0) {
        const int e = errno;
        struct stat st;
        // An existing folder is fine; a file in the way reports EEXIST.
        if (!(e == EEXIST && ::stat(atual.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
          return falha(erro_so(e));
      }
    }
    i = fim + 1;
  }
  return {};
}

namespace {

// Reads to the end and closes.
Resultado<std::string> ler_e_fechar(int fd) {
  std::string dados;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return falha(erro_so(e));
    }
    if (n == 0) break;
    dados.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return dados;
}

}  // namespace

Resultado<std::string> ler_arquivo_inteiro(const fs::path& arquivo) {
  const int fd = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return falha(erro_so(errno));
  return ler_e_fechar(fd);
}

Resultado<std::string> ler_arquivo_regular(const fs::path& arquivo) {
  const int fd = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return falha(erro_so(errno));
  struct stat st;
  int e = 0;
  if (::fstat(fd, &st) != 0)
    e = errno;
  else if (!S_ISREG(st.st_mode))
    e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (e) {
    ::close(fd);
    return falha(erro_so(e));
  }
  ::fcntl(fd, F_SETFL, 0);  // blocking again: it is a regular file
  return ler_e_fechar(fd);
}

namespace {

Resultado<void> escrever_e_fechar(int fd, std::string_view bytes) {
  size_t feito = 0;
  while (feito < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + feito, bytes.size() - feito);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return falha(erro_so(e));
    }
    feito += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return falha(erro_so(errno));
  return {};
}

}  // namespace

Resultado<void> escrever_arquivo_novo(const fs::path& arquivo, std::string_view bytes) {
  if (::unlink(arquivo.c_str()) != 0 && errno != ENOENT) return falha(erro_so(errno));
  const int fd = ::open(arquivo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return falha(erro_so(errno));
  return escrever_e_fechar(fd, bytes);
}

Resultado<void> escrever_arquivo_inteiro(const fs::path& arquivo, std::string_view bytes) {
  const int fd = ::open(arquivo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return falha(erro_so(errno));
  return escrever_e_fechar(fd, bytes);
}

bool existe(const fs::path& caminho) {
  struct stat st;
  return ::stat(caminho.c_str(), &st) == 0;
}

}  // namespace kelvora
