#include "instancia.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "arquivos.hpp"
#include "settings.hpp"

namespace kelvora {

namespace fs = std::filesystem;

void TravaPasta::soltar() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor ends the flock
  fd_ = -1;
}

Resultado<TravaPasta> travar_pasta_dados() {
  const fs::path pasta = pasta_dados();
  if (!criar_pastas(pasta)) return TravaPasta{};
  // Not through a link someone planted; a lock file that is not a regular file
  // (a pipe) must not block the open either.
  const int fd = ::open((pasta / NOME_TRAVA).c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return TravaPasta{};
  TravaPasta trava(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return TravaPasta{};
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return falha(MSG_JA_ABERTO);
    return TravaPasta{};
  }
  return trava;
}

namespace {

bool endereco(sockaddr_un& a) {
  const std::string caminho = (pasta_dados() / NOME_AVISO).string();
  a = {};
  a.sun_family = AF_UNIX;
  if (caminho.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, caminho.c_str(), caminho.size() + 1);
  return true;
}

}  // namespace

int ouvir_avisos() {
  sockaddr_un a;
  if (!endereco(a)) return -1;
  // A socket left by a launcher that died; the lock says none is listening now.
  ::unlink(a.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Only this user may knock. (Not through the umask: other threads may be
  // creating files at this moment.)
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::chmod(a.sun_path, 0600) == 0 && ::listen(fd, 4) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool avisar_primeira() {
  sockaddr_un a;
  if (!endereco(a)) return false;
  struct stat st;
  // Only a socket: never block on whatever else sits at that name.
  if (::lstat(a.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A connection the first window's listening socket took is the whole request:
  // it may accept and close it before this byte goes out (EPIPE), which is no failure.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    const char pedido = '!';
    [[maybe_unused]] auto n = ::send(fd, &pedido, 1, MSG_NOSIGNAL);
  }
  ::close(fd);
  return ok;
}

}  // namespace kelvora
