#pragma once
// SHA-256 written as 64 lower-case hexadecimal digits.
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "resultado.hpp"
#include "update/resumo.hpp"

struct evp_md_ctx_st;

namespace kelvora {

// Files are read in pieces of this size.
inline constexpr std::size_t PEDACO_LEITURA = 1u << 20;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void reiniciar();
  void atualizar(std::string_view bytes);
  // Ends the hash and gives its digits; the object is then reset.
  std::string hex();
  // The same as bytes.
  Hash fim();

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx_;
};

// Feeds the whole file into `h` in 1 MiB pieces; the failure is the system error text.
Resultado<void> sha256_de_arquivo(const std::filesystem::path& arquivo, Sha256& h);

// The same from an open file, read from its current offset to its end.
Resultado<void> sha256_de_descritor(int fd, Sha256& h);

// The lower-case hexadecimal digest of a whole file.
Resultado<std::string> sha256_arquivo(const std::filesystem::path& arquivo);

}  // namespace kelvora
