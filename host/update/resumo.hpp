#pragma once
// A SHA-256 as the manifest and the state name it: 64 lower-case hexadecimal
// digits, held as its 32 bytes. A release of 100,000 files names 200,000 of
// them at once (manifest and state), and a string of 64 digits costs 112 bytes.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace kelvora {

using Hash = std::array<unsigned char, 32>;

// Any text is taken and given back as it was: the readers accept whatever
// string the member holds (a publisher's typo is refused by the download, which
// finds no such object, not by the reader). Only the 64-digit form is kept as
// bytes; another text never equals a digest.
class Resumo {
 public:
  Resumo() = default;
  Resumo(std::string_view texto);  // NOLINT: a text is a digest's written form
  Resumo(const char* texto) : Resumo(std::string_view(texto)) {}
  Resumo(const std::string& texto) : Resumo(std::string_view(texto)) {}
  explicit Resumo(const Hash& bytes);
  Resumo(const Resumo& outro);
  Resumo(Resumo&& outro) noexcept;
  Resumo& operator=(const Resumo& outro);
  Resumo& operator=(Resumo&& outro) noexcept;
  ~Resumo();

  // The bytes, when the text was 64 lower-case hexadecimal digits; else null.
  const Hash* bytes() const { return tipo_ == BINARIO ? &b_ : nullptr; }
  // The text as read (the digits, for a digest).
  std::string texto() const;

  friend bool operator==(const Resumo& a, const Resumo& b);
  friend bool operator==(const Resumo& a, std::string_view texto);
  friend bool operator==(const Resumo& a, const std::string& texto) { return a == std::string_view(texto); }
  friend bool operator==(const Resumo& a, const char* texto) { return a == std::string_view(texto); }
  friend bool operator==(const Resumo& a, const Hash& bytes) { return a.tipo_ == BINARIO && a.b_ == bytes; }

 private:
  // `tipo_` 0 to 32: a text of that many bytes held in `b_`; BINARIO: `b_` is the
  // digest; LONGO: a longer text, on the heap, its address in `b_`.
  static constexpr unsigned char BINARIO = 33, LONGO = 34;
  std::string* longo() const;
  void liberar();
  Hash b_{};
  unsigned char tipo_ = 0;
};

// For test failures.
std::ostream& operator<<(std::ostream& o, const Resumo& r);


}  // namespace kelvora
