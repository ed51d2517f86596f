#pragma once
// Small text helpers shared by the host.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvora {

// Without leading and trailing ASCII white space (space, tab, line breaks, form feed, vertical tab).
inline std::string_view aparar(std::string_view s) {
  constexpr std::string_view BRANCOS = " \t\n\r\f\v";
  const auto ini = s.find_first_not_of(BRANCOS);
  if (ini == std::string_view::npos) return {};
  return s.substr(ini, s.find_last_not_of(BRANCOS) - ini + 1);
}

// Where a cut of `s` before byte `n` may fall: not inside a UTF-8 sequence.
inline std::size_t corte_utf8(std::string_view s, std::size_t n) {
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Outside text quoted in a description (a path, a member name, a server's
// words), cut to a few hundred bytes on a UTF-8 boundary and marked with "…".
inline std::string citar(std::string_view texto, std::size_t maximo = 200) {
  if (texto.size() <= maximo) return std::string(texto);
  return std::string(texto.substr(0, corte_utf8(texto, maximo))) + "…";
}

}  // namespace kelvora
