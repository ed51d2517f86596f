#pragma once
// The publisher's chunked half: cuts large files, stores new chunks in a pack
// object and writes each file's chunk index (format in update/blocos.hpp).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "resultado.hpp"
#include "update/blocos.hpp"

namespace kelvora {

class PublicadorBlocos {
 public:
  // `raiz`: the output's "jogo" folder.
  explicit PublicadorBlocos(std::filesystem::path raiz);

  // Learns where the chunks of the release already published lie (from the
  // indices its manifest names), so that only new chunks are stored again.
  // A missing or unreadable earlier release only means more chunks are new.
  void carregar_publicado();

  // Cuts `origem` (whose SHA-256 must still be `sha`), stores its new chunks and
  // its index; gives the index's SHA-256 in hex.
  Resultado<std::string> publicar(const std::filesystem::path& origem, const std::string& sha);

  std::size_t blocos_novos() const { return novos_; }
  std::uint64_t bytes_novos() const { return bytes_novos_; }
  std::size_t pacotes_novos() const { return pacotes_novos_; }

 private:
  struct Onde {
    Hash pacote{};
    bool neste = false;  // in the pack being written now (its name is not known yet)
    std::uint64_t posicao = 0;
    std::uint32_t guardado = 0;
  };
  std::filesystem::path raiz_;
  std::map<Hash, Onde> catalogo_;
  // File content SHA-256 -> index SHA-256 of the release already published.
  std::map<std::string, std::string> indices_publicados_;
  std::size_t novos_ = 0, pacotes_novos_ = 0;
  std::uint64_t bytes_novos_ = 0;
};

}  // namespace kelvora
