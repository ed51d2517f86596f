/*
 * Checks JSON text strictly with one forward cursor and offers callers a pull interface: open an
 * object or array, call membro or item until it returns false, and read each value with a ler_
 * method or skip it with pular. A stack of levels records, for each open container, whether its
 * first element is still due and where its names begin in nomes_ and arena_, so duplicate names
 * are found when the object closes. Errors give a line and a byte column.
 */
#include "json_estrito.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "tentar.hpp"

namespace kelvora {

namespace {

// Offsets of member names are kept in 31 bits.
constexpr std::size_t TAMANHO_MAXIMO = 0x7fffffff;
// Set when a stored name lives decoded in arena_; clear when the reference is the text offset of
// an unescaped name, hence the 31-bit limit that espiar enforces.
constexpr std::uint32_t NA_ARENA = 0x80000000u;

bool branco(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool delimitador(char c) {
  switch (c) {
    case ' ': case '\n': case '\r': case '\t':
    case ',': case ':': case '{': case '}': case '[': case ']': case '"':
      return true;
    default:
      return false;
  }
}

bool digito(char c) { return c >= '0' && c <= '9'; }

// Whether a number fits a double, as the JSON library requires (it refuses one
// that would be infinite). Decided by its order of magnitude without converting
// its digits, which may be millions; only at the very edge are the leading
// digits converted.
bool finito(std::string_view inteiro, std::string_view fracao, bool expoente_negativo, std::string_view expoente) {
  // Without an exponent, under 300 digits is below 10^300; with one, under 200 digits and an
  // exponent of at most 99 is below 10^299, and a negative exponent only shrinks the value.
  if (expoente.empty() ? inteiro.size() < 300 : (inteiro.size() < 200 && (expoente.size() <= 2 || expoente_negativo)))
    return true;
  // The value lies in [10^(k-1), 10^k).
  long long k;
  // k counts significant integer digits, or is minus the leading fraction zeros when there are
  // none: 123.4 gives 3, and 0.005 gives -2.
  if (const auto z = inteiro.find_first_not_of('0'); z != std::string_view::npos) {
    k = static_cast<long long>(inteiro.size() - z);
  } else {
    const auto zf = fracao.find_first_not_of('0');
    if (zf == std::string_view::npos) return true;  // zero
    k = -static_cast<long long>(zf);
  }
  long long e = 0;
  for (const char c : expoente) e = std::min(e * 10 + (c - '0'), 1'000'000'000LL);
  k += expoente_negativo ? -e : e;
  // The largest double is about 1.8e308, inside [10^308, 10^309): k up to 308 always fits, k of
  // 310 or more never does, and only 309 needs the digits themselves.
  if (k <= 308) return true;
  if (k > 309) return false;
  std::string digitos = std::string(inteiro) + std::string(fracao);
  digitos.erase(0, digitos.find_first_not_of('0'));
  // Rebuilt from the first 40 significant digits; from_chars reports result_out_of_range when it
  // passes the largest double.
  const std::string aproximado = "0." + digitos.substr(0, 40) + "e" + std::to_string(k);
  double v = 0;
  const auto r = std::from_chars(aproximado.data(), aproximado.data() + aproximado.size(), v);
  return r.ec != std::errc::result_out_of_range;
}

std::string mostrar_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  static const char HEX[] = "0123456789ABCDEF";
  return std::string("byte 0x") + HEX[u >> 4] + HEX[u & 15];
}

}  // namespace

LeitorJson::LeitorJson(std::string_view texto) : LeitorJson(texto, Opcoes{}) {}

// ini_ stays at the start even when a byte order mark is skipped, so first-line columns count its
// bytes, and input holding only the mark reports an unexpected end.
LeitorJson::LeitorJson(std::string_view texto, Opcoes opcoes)
    : ini_(texto.data()),
      esquecido_(texto.data()),
      inicio_linha_esquecida_(texto.data()),
      p_(texto.data()),
      fim_(texto.data() + texto.size()),
      opcoes_(opcoes) {
  // A byte order mark at the start is allowed, as the JSON library allowed it.
  if (texto.starts_with("\xEF\xBB\xBF")) p_ += 3;
}

// Moves the line-counting start up to pos, never past the cursor, keeping a count of the newlines
// passed and where the last line began, so later errors scan only from there.
void LeitorJson::esquecer_ate(std::size_t pos) {
  const char* ate = ini_ + std::min(pos, posicao());
  for (; esquecido_ < ate; ++esquecido_)
    if (*esquecido_ == '\n') ++linhas_esquecidas_, inicio_linha_esquecida_ = esquecido_ + 1;
}

Falha LeitorJson::erro(const char* onde, std::string_view oque) const {
  std::size_t linha = 1 + linhas_esquecidas_;
  const char* inicio_linha = inicio_linha_esquecida_;
  for (const char* q = esquecido_; q < onde; ++q)
    if (*q == '\n') ++linha, inicio_linha = q + 1;
  return falha("parse error at line " + std::to_string(linha) + ", column " +
               std::to_string(onde - inicio_linha + 1) + ": " + std::string(oque));
}

void LeitorJson::espacos() {
  while (p_ < fim_ && branco(*p_)) ++p_;
}

Resultado<LeitorJson::Tipo> LeitorJson::espiar() {
  if (static_cast<std::size_t>(fim_ - ini_) > TAMANHO_MAXIMO) return falha("document larger than 2 GiB");
  espacos();
  if (p_ == fim_) return erro(p_, p_ == ini_ ? "empty input" : "unexpected end of input");
  switch (*p_) {
    case '{': return Tipo::objeto;
    case '[': return Tipo::lista;
    case '"': return Tipo::texto;
    case 't': case 'f': return Tipo::booleano;
    case 'n': return Tipo::nulo;
    default:
      if (*p_ == '-' || digito(*p_)) return Tipo::numero;
      return erro(p_, "unexpected character " + mostrar_byte(*p_));
  }
}

// With profundidade 2, the third nested bracket fails. The new level records where this object's
// names start in nomes_ and arena_, and it checks duplicates only when the caller asks and the
// options require unique members.
Resultado<void> LeitorJson::abrir(bool objeto, bool conferir) {
  KELVORA_TENTAR(espiar());
  if (*p_ != (objeto ? '{' : '[')) return erro(p_, objeto ? "expected an object" : "expected an array");
  if (pilha_.size() >= static_cast<std::size_t>(opcoes_.profundidade))
    return erro(p_, "nesting deeper than " + std::to_string(opcoes_.profundidade) + " levels");
  pilha_.push_back(Nivel{objeto, true, objeto && conferir && opcoes_.membros_unicos, nomes_.size(), arena_.size()});
  ++p_;
  return {};
}

Resultado<void> LeitorJson::abrir_objeto(bool conferir_repetidos) { return abrir(true, conferir_repetidos); }
Resultado<void> LeitorJson::abrir_lista() { return abrir(false, false); }

Resultado<bool> LeitorJson::membro(std::string& nome) { return membro(&nome); }

// Consumes the closing brace and returns false; otherwise it consumes the separator, the name and
// the colon and returns true with the cursor on the value, which must be read or skipped before
// the next call. For example, {"a":1,} fails after the comma.
Resultado<bool> LeitorJson::membro(std::string* nome) {
  espacos();
  if (p_ == fim_) return erro(p_, "unexpected end of input");
  if (*p_ == '}') {
    KELVORA_TENTAR(fechar_objeto());
    return false;
  }
  Nivel& nivel = pilha_.back();
  if (!nivel.primeiro) {
    if (*p_ != ',') return erro(p_, "expected ',' or '}' after a member");
    ++p_;
    espacos();
  }
  if (p_ == fim_) return erro(p_, "unexpected end of input");
  if (*p_ != '"') return erro(p_, "expected a member name");
  const char* abre = p_;
  // Names with escapes are kept decoded; the others are found again in the text.
  std::string* destino = nome ? nome : nivel.conferir ? &nome_temp_ : nullptr;
  if (destino) destino->clear();
  bool escapado = false;
  KELVORA_TENTAR(cadeia(destino, &escapado));
  // Recorded for the duplicate check: an unescaped name as the offset just past its opening quote,
  // and an escaped one decoded into arena_ behind a 4-byte length.
  if (nivel.conferir) {
    if (!escapado) {
      nomes_.push_back(static_cast<std::uint32_t>(abre + 1 - ini_));
    } else {
      const auto pos = static_cast<std::uint32_t>(arena_.size());
      const auto n = static_cast<std::uint32_t>(destino->size());
      arena_.append(reinterpret_cast<const char*>(&n), sizeof n);
      arena_ += *destino;
      nomes_.push_back(pos | NA_ARENA);
    }
  }
  espacos();
  if (p_ == fim_) return erro(p_, "unexpected end of input");
  if (*p_ != ':') return erro(p_, "expected ':' after a member name");
  ++p_;
  nivel.primeiro = false;
  return true;
}

std::string_view LeitorJson::nome_guardado(std::uint32_t ref) const {
  if (ref & NA_ARENA) {
    const std::size_t pos = ref & ~NA_ARENA;
    std::uint32_t n;
    std::memcpy(&n, arena_.data() + pos, sizeof n);
    return std::string_view(arena_.data() + pos + sizeof n, n);
  }
  // Without escapes the name ends at the next quote.
  const char* s = ini_ + ref;
  const void* fecha = std::memchr(s, '"', static_cast<std::size_t>(fim_ - s));
  return std::string_view(s, static_cast<const char*>(fecha) - s);
}

// Expects the cursor on the closing brace. Names are compared decoded, so a checked {"/":1,"\/":2}
// is a duplicate. nomes_ and arena_ are then cut back to where this object began.
Resultado<void> LeitorJson::fechar_objeto() {
  const Nivel nivel = pilha_.back();
  if (nivel.conferir && nomes_.size() - nivel.nomes > 1) {
    // Sorting the names once is linear-logarithmic whatever they are; a hash
    // set could be made quadratic by chosen names.
    const auto inicio = nomes_.begin() + static_cast<std::ptrdiff_t>(nivel.nomes);
    std::sort(inicio, nomes_.end(),
              [this](std::uint32_t a, std::uint32_t b) { return nome_guardado(a) < nome_guardado(b); });
    const auto igual = std::adjacent_find(inicio, nomes_.end(), [this](std::uint32_t a, std::uint32_t b) {
      return nome_guardado(a) == nome_guardado(b);
    });
    if (igual != nomes_.end()) return falha("duplicate field `" + citar(nome_guardado(*igual)) + "`");
  }
  nomes_.resize(nivel.nomes);
  arena_.resize(nivel.arena);
  pilha_.pop_back();
  ++p_;
  return {};
}

// A closing bracket closes the array even straight after the opening one. In [1,] the comma is
// taken and true is returned; the next value read then fails on the bracket.
Resultado<bool> LeitorJson::item() {
  espacos();
  Nivel& nivel = pilha_.back();
  if (p_ < fim_ && *p_ == ']') {
    pilha_.pop_back();
    ++p_;
    return false;
  }
  if (nivel.primeiro) {
    nivel.primeiro = false;
    return true;
  }
  if (p_ == fim_) return erro(p_, "unexpected end of input");
  if (*p_ != ',') return erro(p_, "expected ',' or ']' after an item");
  ++p_;
  return true;
}

// Runs of plain ASCII are appended at once; quotes, backslashes, control bytes and non-ASCII bytes
// are handled one by one. A null destino only validates.
Resultado<void> LeitorJson::cadeia(std::string* destino, bool* escapado) {
  const char* abre = p_++;
  for (;;) {
    const char* trecho = p_;
    while (p_ < fim_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++p_;
    }
    if (destino) destino->append(trecho, p_);
    // Described where the string opened: the text of the string itself is never quoted.
    if (p_ == fim_) return erro(abre, "string not closed before the end of input");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c < 0x20) return erro(p_, "control character " + mostrar_byte(*p_) + " in a string must be escaped");
    if (c == '\\') {
      if (escapado) *escapado = true;
      if (auto r = escape(destino); !r) return r;
    } else if (auto r = utf8(destino); !r) {
      return r;
    }
  }
}

Resultado<void> LeitorJson::escape(std::string* destino) {
  const char* barra = p_++;
  if (p_ == fim_) return erro(barra, "string not closed before the end of input");
  const char c = *p_++;
  char simples = 0;
  switch (c) {
    case '"': simples = '"'; break;
    case '\\': simples = '\\'; break;
    case '/': simples = '/'; break;
    case 'b': simples = '\b'; break;
    case 'f': simples = '\f'; break;
    case 'n': simples = '\n'; break;
    case 'r': simples = '\r'; break;
    case 't': simples = '\t'; break;
    case 'u': break;
    default: return erro(barra, "invalid escape in a string");
  }
  if (simples) {
    if (destino) *destino += simples;
    return {};
  }
  auto hex4 = [this]() -> int {
    if (fim_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = *p_++;
      int d;
      if (h >= '0' && h <= '9') d = h - '0';
      else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    return v;
  };
  int cp = hex4();
  if (cp < 0) return erro(barra, "invalid \\u escape in a string");
  if (cp >= 0xDC00 && cp <= 0xDFFF) return erro(barra, "unpaired surrogate \\u escape in a string");
  // A high surrogate needs an escaped low surrogate right after it: D83D with DE00 gives 0x10000 +
  // (0x3D << 10) + 0x200 = 0x1F600.
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (fim_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return erro(barra, "unpaired surrogate \\u escape in a string");
    p_ += 2;
    const int baixo = hex4();
    if (baixo < 0xDC00 || baixo > 0xDFFF) return erro(barra, "unpaired surrogate \\u escape in a string");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (baixo - 0xDC00);
  }
  if (!destino) return {};
  // Encodes UTF-8 by range; for example, 0xE9 becomes 0xC3 0xA9, and 0 becomes a single NUL byte.
  if (cp < 0x80) {
    *destino += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *destino += static_cast<char>(0xC0 | (cp >> 6));
    *destino += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *destino += static_cast<char>(0xE0 | (cp >> 12));
    *destino += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *destino += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *destino += static_cast<char>(0xF0 | (cp >> 18));
    *destino += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *destino += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *destino += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return {};
}

// One well-formed UTF-8 sequence: no overlong forms, no surrogates, at most U+10FFFF.
Resultado<void> LeitorJson::utf8(std::string* destino) {
  const auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
  const unsigned char c = b(0);
  std::ptrdiff_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // The lead byte sets the length and the range allowed for the second byte: E0 needs A0-BF, F0
  // needs 90-BF, ED needs 80-9F and F4 needs 80-8F. C0, C1, F5-FF and continuation bytes leave n
  // at 0 and fail.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  // The length is checked first, so a sequence cut off by the end of input is never read past.
  bool bom = n > 0 && fim_ - p_ >= n && b(1) >= lo && b(1) <= hi;
  for (std::ptrdiff_t i = 2; bom && i < n; ++i) bom = b(i) >= 0x80 && b(i) <= 0xBF;
  if (!bom) return erro(p_, "invalid UTF-8 in a string");
  if (destino) destino->append(p_, p_ + n);
  p_ += n;
  return {};
}

// Scans for the closing quote in order to reserve the raw length. A quote after an odd count of
// backslashes is escaped, so in "a\"b" the closing quote is the last one. When the string is
// unclosed, nothing is reserved.
Resultado<void> LeitorJson::ler_texto(std::string& destino) {
  espacos();
  if (p_ == fim_ || *p_ != '"') return erro(p_, "expected a string");
  destino.clear();
  // The decoded text is never longer than its raw text: one allocation of that
  // size, rather than doublings that would hold up to twice the text.
  const char* q = p_ + 1;
  for (;;) {
    const void* aspa = std::memchr(q, '"', static_cast<std::size_t>(fim_ - q));
    if (!aspa) break;
    const char* a = static_cast<const char*>(aspa);
    std::size_t barras = 0;
    while (a - barras > p_ + 1 && a[-1 - static_cast<std::ptrdiff_t>(barras)] == '\\') ++barras;
    if (barras % 2 == 0) {
      destino.reserve(static_cast<std::size_t>(a - p_ - 1));
      break;
    }
    q = a + 1;
  }
  return cadeia(&destino, nullptr);
}

// Checks the number grammar and returns the raw text, unconverted. 01 fails, because the 0 is
// taken alone and 1 is no delimiter; 1. and 1e fail for missing digits.
Resultado<std::string_view> LeitorJson::ler_numero() {
  espacos();
  const char* inicio = p_;
  auto digitos = [this](std::string_view& parte) {
    const char* d = p_;
    while (p_ < fim_ && digito(*p_)) ++p_;
    parte = std::string_view(d, static_cast<std::size_t>(p_ - d));
    return p_ > d;
  };
  std::string_view inteiro, fracao, expoente;
  bool negativo = false;
  if (p_ < fim_ && *p_ == '-') ++p_;
  if (p_ < fim_ && *p_ == '0') {
    inteiro = std::string_view(p_++, 1);
  } else if (!digitos(inteiro)) {
    return erro(inicio, "invalid number");
  }
  if (p_ < fim_ && *p_ == '.') {
    ++p_;
    if (!digitos(fracao)) return erro(inicio, "invalid number");
  }
  if (p_ < fim_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < fim_ && (*p_ == '+' || *p_ == '-')) negativo = *p_++ == '-';
    if (!digitos(expoente)) return erro(inicio, "invalid number");
  }
  if (p_ < fim_ && !delimitador(*p_)) return erro(inicio, "invalid number");
  if (!finito(inteiro, fracao, negativo, expoente)) return erro(inicio, "number too large for a double");
  return std::string_view(inicio, static_cast<std::size_t>(p_ - inicio));
}

// A delimiter or the end of input must follow, so nul and nullx both fail.
Resultado<void> LeitorJson::literal(std::string_view l) {
  if (static_cast<std::size_t>(fim_ - p_) < l.size() || std::string_view(p_, l.size()) != l ||
      (static_cast<std::size_t>(fim_ - p_) > l.size() && !delimitador(p_[l.size()])))
    return erro(p_, "invalid literal");
  p_ += l.size();
  return {};
}

Resultado<bool> LeitorJson::ler_booleano() {
  espacos();
  if (p_ < fim_ && *p_ == 't') {
    KELVORA_TENTAR(literal("true"));
    return true;
  }
  KELVORA_TENTAR(literal("false"));
  return false;
}

Resultado<void> LeitorJson::ler_nulo() {
  espacos();
  return literal("null");
}

// Skips one whole value. After each scalar or opening bracket, membro and item close finished
// containers until another value is due or the stack is back at its entry height. For [1,{"a":2}]
// it reads 1, opens the object, reads 2, then closes both. Objects opened here are checked for
// duplicates when the options ask.
Resultado<void> LeitorJson::pular() {
  const std::size_t base = pilha_.size();
  for (;;) {
    KELVORA_TENTAR_EM(tipo, espiar());
    Resultado<void> r;
    switch (*tipo) {
      case Tipo::objeto: r = abrir(true, true); break;
      case Tipo::lista: r = abrir(false, false); break;
      case Tipo::texto: r = cadeia(nullptr, nullptr); break;
      case Tipo::numero: {
        auto n = ler_numero();
        if (!n) r = falha(n.error());
        break;
      }
      case Tipo::booleano: r = literal(*p_ == 't' ? "true" : "false"); break;
      case Tipo::nulo: r = literal("null"); break;
    }
    if (!r) return r;
    // Close what ends here, up to the next value to read.
    for (;;) {
      if (pilha_.size() == base) return {};
      KELVORA_TENTAR_EM(mais, pilha_.back().objeto ? membro(nullptr) : item());
      if (*mais) break;
    }
  }
}

Resultado<void> LeitorJson::terminar() {
  espacos();
  if (p_ != fim_) return erro(p_, "unexpected text after the value");
  return {};
}

// Builds an excerpt of the next value for messages: containers are copied without whitespace up to
// their matching close, strings are copied raw, and scalars run up to a delimiter, so {"a": [1,
// 2]} gives {"a":[1,2]}. Past maximo the excerpt is cut with corte_utf8 and ends in three dots.
std::string LeitorJson::amostra(std::size_t maximo) const {
  std::string s;
  const char* q = p_;
  int prof = 0;
  while (s.size() <= maximo) {
    while (q < fim_ && branco(*q)) ++q;
    if (q == fim_) break;
    const char c = *q;
    if (c == '{' || c == '[') {
      s += c, ++q, ++prof;
      continue;
    }
    if (c == '}' || c == ']') {
      if (prof == 0) break;
      s += c, ++q;
      if (--prof == 0) break;
      continue;
    }
    if (c == ',' || c == ':') {
      if (prof == 0) break;
      s += c, ++q;
      continue;
    }
    if (c == '"') {
      s += c, ++q;
      while (q < fim_ && *q != '"' && s.size() <= maximo) {
        if (*q == '\\' && q + 1 < fim_) s += *q++;
        s += *q++;
      }
      if (q < fim_ && *q == '"') s += *q++;
      if (prof == 0) break;
      continue;
    }
    // A number or a literal, up to the next delimiter.
    const char* t = q;
    while (q < fim_ && !delimitador(*q) && static_cast<std::size_t>(q - t) <= maximo) ++q;
    const std::string_view token(t, static_cast<std::size_t>(q - t));
    // Only a number standing alone is rewritten; numbers inside containers stay as written.
    if (prof == 0 && (c == '-' || digito(c))) s += mostrar_numero(token);
    else s += token;
    if (prof == 0) break;
  }
  if (s.size() > maximo) {
    s.resize(corte_utf8(s, maximo > 3 ? maximo - 3 : 0));
    s += "...";
  }
  return s;
}

// Accepts no sign, fraction, exponent or leading zero. 18446744073709551615 is accepted, while
// 18446744073709551616 trips the overflow check and gives nullopt, as do 01 and empty text.
std::optional<std::uint64_t> LeitorJson::natural(std::string_view numero) {
  if (numero.empty() || (numero.size() > 1 && numero[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : numero) {
    if (!digito(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Texts over 64 bytes, and any that the library rejects, come back unchanged and are never
// converted.
std::string LeitorJson::mostrar_numero(std::string_view numero) {
  // As the JSON library writes it back (1.0, -5, 1.8446744073709552e+19), for short texts.
  if (numero.size() <= 64) {
    const Json v = Json::parse(numero, nullptr, false);
    if (!v.is_discarded()) return v.dump();
  }
  return std::string(numero);
}

// The library parse runs with exceptions off and no callback, so a failure comes back as a
// discarded value.
Resultado<Json> ler_json_estrito(std::string_view texto) {
  LeitorJson leitor(texto);
  KELVORA_TENTAR(leitor.pular());
  KELVORA_TENTAR(leitor.terminar());
  // Checked above: the library only builds the tree.
  Json j = Json::parse(texto, nullptr, false);
  if (j.is_discarded()) return falha("invalid JSON");
  return j;
}

}  // namespace kelvora
