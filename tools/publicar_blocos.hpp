#pragma once
// The publisher's chunked half: cuts large files, stores their new chunks and new
// frames in pack objects and writes each file's index and chunk table (format in
// update/blocos.hpp).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

  // Called while a file is cut, with the bytes cut so far (every 64 MiB and at the end).
  std::function<void(std::uint64_t)> progresso;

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
  // Writes an index or chunk table under its SHA-256 (kept if already there); gives the name.
  Resultado<std::string> guardar_indice(std::string_view bytes);

  std::filesystem::path raiz_;
  std::map<Hash, Onde> catalogo_;  // chunks
  std::map<Hash, Onde> quadros_;   // frames
  // File content SHA-256 -> index SHA-256 of the release already published.
  std::map<std::string, std::string> indices_publicados_;
  std::size_t novos_ = 0, pacotes_novos_ = 0;
  std::uint64_t bytes_novos_ = 0;
};

// The chunk indices a published manifest names (its envelope's text as read from
// the output folder); a failure when the text is not a readable envelope.
Resultado<std::vector<std::string>> indices_do_manifesto(std::string_view envelope);

struct Remocao {
  std::size_t pacotes = 0, indices = 0;
};

// Removes from `raiz` ("jogo") every pack and index that none of `manter` (index
// names) needs. Removes nothing when one of those indices cannot be read, so a
// pack still needed is never lost to a damaged or missing index.
Resultado<Remocao> remover_nao_usados(const std::filesystem::path& raiz, const std::vector<std::string>& manter);

}  // namespace kelvora
