#pragma once
// One launcher per data folder: an exclusive lock on "kelvora.trava" in the
// launcher data folder, held by the window for its whole life and by the command
// driver while a command that writes runs; and the socket beside it through
// which a second window asks the first to come to the front.
#include <filesystem>
#include <utility>

#include "resultado.hpp"

namespace kelvora {

inline constexpr const char* MSG_JA_ABERTO = "O launcher já está aberto.";
inline constexpr const char* NOME_TRAVA = "kelvora.trava";
inline constexpr const char* NOME_AVISO = "kelvora.sock";

// The lock while the object lives. Its descriptor is close-on-exec: the game and
// Wine never inherit it, so the lock ends with the launcher.
class TravaPasta {
 public:
  TravaPasta() = default;
  explicit TravaPasta(int fd) : fd_(fd) {}
  TravaPasta(TravaPasta&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TravaPasta& operator=(TravaPasta&& o) noexcept {
    if (this != &o) {
      soltar();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~TravaPasta() { soltar(); }
  // False when the data folder could not hold the lock file (then nothing is held).
  bool tomada() const { return fd_ >= 0; }
  void soltar();

 private:
  int fd_ = -1;
};

// Takes the data folder's lock without waiting. Fails with MSG_JA_ABERTO when
// another launcher holds it. A data folder that cannot be created or written
// gives an empty lock rather than a failure: every command that writes there
// then reports that folder's own error, as without the lock.
Resultado<TravaPasta> travar_pasta_dados();

// The first window's side: a listening socket (non-blocking, close-on-exec) at
// NOME_AVISO in the data folder, made afresh (call it only while holding the
// lock). -1 when it cannot be made (the path too long for a socket, a read-only
// folder): a second window then only says that the launcher is open.
int ouvir_avisos();
// The second window's side: true when a first window took the request.
bool avisar_primeira();

}  // namespace kelvora
