#pragma once
// The one JSON reader for outside input (the update envelope, the manifest, the
// state file, status and news): a pull reader that the record readers drive,
// member by member and item by item. It builds no document: a value nobody
// asked for is skipped in place. Time is linear in the text (plus a sort of each
// object's member names); memory is what the caller keeps plus about 4 bytes per
// member of the objects still open (for the check that no member is given twice).
// Nesting deeper than a fixed limit is refused, so nothing recurses on it.
#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resultado.hpp"
#include "texto.hpp"

namespace kelvora {

// For values this program builds itself (events, answers to the page, the state
// file it writes) and for the news it passes on once the reader has checked them.
using Json = nlohmann::json;
using JsonOrdenado = nlohmann::ordered_json;

// Objects and arrays open at once; the next one is refused.
inline constexpr int PROFUNDIDADE_MAXIMA_JSON = 256;

class LeitorJson {
 public:
  enum class Tipo { objeto, lista, texto, numero, booleano, nulo };
  struct Opcoes {
    // A member given twice in one object is an error (status and news, passed
    // on as the server sent them, do not ask for it).
    bool membros_unicos = true;
    int profundidade = PROFUNDIDADE_MAXIMA_JSON;
  };

  explicit LeitorJson(std::string_view texto);
  LeitorJson(std::string_view texto, Opcoes opcoes);

  // The kind of the next value, without reading it; a description when there is none.
  Resultado<Tipo> espiar();
  // Enter the object or array that comes next. `conferir_repetidos` false leaves
  // the check of member names to the caller (who keeps them anyway).
  Resultado<void> abrir_objeto(bool conferir_repetidos = true);
  Resultado<void> abrir_lista();
  // The next member of the open object: true with its name (its value comes
  // next and must be read or skipped), false when the object ended.
  Resultado<bool> membro(std::string& nome);
  // The next item of the open array: true when a value comes next, false when it ended.
  Resultado<bool> item();
  // Scalars, each after `espiar` said what comes.
  Resultado<void> ler_texto(std::string& destino);
  Resultado<std::string_view> ler_numero();  // its text, checked against the grammar
  Resultado<bool> ler_booleano();
  Resultado<void> ler_nulo();
  // Reads past the next value, whatever it is, without building it.
  Resultado<void> pular();
  // Only white space may remain.
  Resultado<void> terminar();
  // A short compact rendering of the next value (at most `maximo` bytes, "..."
  // when cut), for descriptions; reads nothing.
  std::string amostra(std::size_t maximo = 40) const;
  // Where the reader is, in bytes from the start of the text.
  std::size_t posicao() const { return static_cast<std::size_t>(p_ - ini_); }
  // The text before `pos` (behind the reader, and holding no member name of an
  // object still open) is not read again: its owner may give its memory back.
  // Its lines are counted now, for the positions that descriptions give.
  void esquecer_ate(std::size_t pos);

  // The value of a number text when it is an integer from 0 to 2^64 - 1.
  static std::optional<std::uint64_t> natural(std::string_view numero);
  // A number text as the descriptions show it.
  static std::string mostrar_numero(std::string_view numero);

 private:
  struct Nivel {
    bool objeto;
    bool primeiro = true;
    bool conferir = false;
    std::size_t nomes = 0;  // where this object's names start in `nomes_`
    std::size_t arena = 0;  // and in `arena_`
  };
  Falha erro(const char* onde, std::string_view oque) const;
  void espacos();
  Resultado<void> abrir(bool objeto, bool conferir);
  Resultado<void> cadeia(std::string* destino, bool* escapado);
  Resultado<void> escape(std::string* destino);
  Resultado<void> utf8(std::string* destino);
  Resultado<void> literal(std::string_view l);
  Resultado<bool> membro(std::string* nome);
  Resultado<void> fechar_objeto();
  std::string_view nome_guardado(std::uint32_t ref) const;

  const char* ini_;
  // What `esquecer_ate` left behind: its end, its lines, where its last line began.
  const char* esquecido_;
  std::size_t linhas_esquecidas_ = 0;
  const char* inicio_linha_esquecida_;
  const char* p_;
  const char* fim_;
  Opcoes opcoes_;
  std::vector<Nivel> pilha_;
  // Member names of the open objects that check them: an offset into the text
  // (names without escapes) or, with the top bit set, into `arena_`, which
  // holds the decoded names with escapes, each after its 4-byte length.
  std::vector<std::uint32_t> nomes_;
  std::string arena_;
  std::string nome_temp_;
};

// Reads one whole document into a tree (white space only around it), refusing
// members given twice; for small trusted inputs such as a command's arguments.
Resultado<Json> ler_json_estrito(std::string_view texto);

}  // namespace kelvora
