#include "update/json_rapido.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "json_estrito.hpp"

namespace kelvora {

namespace {

// What every reader shares: the members seen in each open object (a member given
// twice is an error) and the skipping of values nobody asked for.
class Base {
 public:
  bool binary(Json::binary_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 protected:
  void abrir_objeto() { membros_.emplace_back(); }
  void fechar_objeto() { membros_.pop_back(); }
  bool membro_novo(const std::string& nome) {
    auto& v = membros_.back();
    if (std::find(v.begin(), v.end(), nome) != v.end()) return false;
    v.push_back(nome);
    return true;
  }
  // Depth inside a value being skipped (0: not skipping).
  int pulando_ = 0;
  std::vector<std::vector<std::string>> membros_;
};

// A scalar inside a skipped value needs nothing more.
#define KELVORA_PULAR_ESCALAR \
  if (pulando_ > 0) return true;

class LeitorEnvelope : public Base {
 public:
  std::optional<Envelope> resultado() {
    if (!fim_ || !tem_m_ || !tem_a_) return std::nullopt;
    return std::move(e_);
  }
  bool null() { return escalar(); }
  bool boolean(bool) { return escalar(); }
  bool number_integer(Json::number_integer_t) { return escalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return escalar(); }
  bool number_float(Json::number_float_t, const std::string&) { return escalar(); }
  bool string(std::string& s) {
    KELVORA_PULAR_ESCALAR
    if (nivel_ != 1) return false;
    if (campo_ == "manifesto") {
      e_.manifesto = std::move(s);
      tem_m_ = true;
    } else if (campo_ == "assinatura") {
      e_.assinatura = std::move(s);
      tem_a_ = true;
    }
    return true;
  }
  bool start_object(std::size_t) {
    abrir_objeto();
    if (pulando_ > 0 || nivel_ == 1) return conhecido() ? false : (++pulando_, true);
    nivel_ = 1;
    return true;
  }
  bool end_object() {
    fechar_objeto();
    if (pulando_ > 0) return --pulando_, true;
    fim_ = true;
    return true;
  }
  bool start_array(std::size_t) {
    if (pulando_ > 0) return ++pulando_, true;
    if (nivel_ != 1 || conhecido()) return false;
    pulando_ = 1;
    return true;
  }
  bool end_array() { return --pulando_, true; }
  bool key(std::string& k) {
    if (!membro_novo(k)) return false;
    if (pulando_ == 0) campo_ = k;
    return true;
  }

 private:
  bool conhecido() const { return pulando_ == 0 && (campo_ == "manifesto" || campo_ == "assinatura"); }
  bool escalar() {
    KELVORA_PULAR_ESCALAR
    return nivel_ == 1 && !conhecido();
  }
  Envelope e_;
  int nivel_ = 0;
  std::string campo_;
  bool tem_m_ = false, tem_a_ = false, fim_ = false;
};

class LeitorManifesto : public Base {
 public:
  std::optional<Manifesto> resultado() {
    if (!fim_ || visto_ != 0b1111) return std::nullopt;
    return std::move(m_);
  }
  bool null() { return outro(); }
  bool boolean(bool b) {
    KELVORA_PULAR_ESCALAR
    if (nivel_ == 3 && campo_ == "preservar") {
      a_.preservar = b;
      return true;
    }
    return outro();
  }
  bool number_integer(Json::number_integer_t) { return outro(); }
  bool number_float(Json::number_float_t, const std::string&) { return outro(); }
  bool number_unsigned(Json::number_unsigned_t n) {
    KELVORA_PULAR_ESCALAR
    if (nivel_ == 1 && campo_ == "total") return m_.total = n, visto_ |= 4, true;
    if (nivel_ == 3 && campo_ == "tamanho") return a_.tamanho = n, visto_a_ |= 2, true;
    return outro();
  }
  bool string(std::string& s) {
    KELVORA_PULAR_ESCALAR
    if (nivel_ == 1 && campo_ == "versao") return m_.versao = std::move(s), visto_ |= 1, true;
    if (nivel_ == 1 && campo_ == "exe") return m_.exe = std::move(s), visto_ |= 2, true;
    if (nivel_ == 3 && campo_ == "caminho") return a_.caminho = std::move(s), visto_a_ |= 1, true;
    if (nivel_ == 3 && campo_ == "sha256") return a_.sha256 = std::move(s), visto_a_ |= 4, true;
    if (nivel_ == 3 && campo_ == "indice") return a_.indice = std::move(s), true;
    return outro();
  }
  bool start_object(std::size_t) {
    abrir_objeto();
    if (pulando_ > 0) return ++pulando_, true;
    if (nivel_ == 0) return nivel_ = 1, true;
    if (nivel_ == 2) {
      a_ = Arquivo{};
      visto_a_ = 0;
      return nivel_ = 3, true;
    }
    return desconhecido() ? (pulando_ = 1, true) : false;
  }
  bool end_object() {
    fechar_objeto();
    if (pulando_ > 0) return --pulando_, true;
    if (nivel_ == 3) {
      if (visto_a_ != 0b111) return false;
      m_.arquivos.push_back(std::move(a_));
      return nivel_ = 2, true;
    }
    fim_ = true;
    return true;
  }
  bool start_array(std::size_t n) {
    if (pulando_ > 0) return ++pulando_, true;
    if (nivel_ == 1 && campo_ == "arquivos") {
      if (n != static_cast<std::size_t>(-1)) m_.arquivos.reserve(n);
      visto_ |= 8;
      return nivel_ = 2, true;
    }
    return desconhecido() ? (pulando_ = 1, true) : false;
  }
  bool end_array() {
    if (pulando_ > 0) return --pulando_, true;
    return nivel_ = 1, true;
  }
  bool key(std::string& k) {
    if (!membro_novo(k)) return false;
    if (pulando_ == 0) campo_ = k;
    return true;
  }

 private:
  // A member value of a kind nobody reads: fine for unknown members only.
  bool desconhecido() const {
    if (nivel_ == 1) return campo_ != "versao" && campo_ != "exe" && campo_ != "total" && campo_ != "arquivos";
    if (nivel_ == 3)
      return campo_ != "caminho" && campo_ != "tamanho" && campo_ != "sha256" && campo_ != "preservar" &&
             campo_ != "indice";
    return false;
  }
  bool outro() {
    KELVORA_PULAR_ESCALAR
    return desconhecido();
  }
  Manifesto m_;
  Arquivo a_;
  int nivel_ = 0;  // 1: the manifest object, 2: the file list, 3: one file
  std::string campo_;
  unsigned visto_ = 0, visto_a_ = 0;
  bool fim_ = false;
};

class LeitorEstado : public Base {
 public:
  std::optional<Estado> resultado() {
    if (!fim_ || !tem_arquivos_) return std::nullopt;
    return std::move(e_);
  }
  bool null() {
    KELVORA_PULAR_ESCALAR
    return nivel_ == 1;  // `versao` null, or an unknown member
  }
  bool boolean(bool) { return outro(); }
  bool number_integer(Json::number_integer_t) { return outro(); }
  bool number_float(Json::number_float_t, const std::string&) { return outro(); }
  bool number_unsigned(Json::number_unsigned_t n) {
    KELVORA_PULAR_ESCALAR
    if (nivel_ == 3 && item_ < 2) {
      (item_++ == 0 ? r_.tamanho : r_.mtime) = n;
      return true;
    }
    return outro();
  }
  bool string(std::string& s) {
    KELVORA_PULAR_ESCALAR
    if (nivel_ == 1 && campo_ == "versao") return e_.versao = std::move(s), true;
    if (nivel_ == 3 && item_ == 2) return r_.sha256 = std::move(s), ++item_, true;
    return outro();
  }
  bool start_object(std::size_t) {
    if (pulando_ > 0) return abrir_objeto(), ++pulando_, true;
    if (nivel_ == 0) return abrir_objeto(), nivel_ = 1, true;
    if (nivel_ == 1 && campo_ == "arquivos") {
      // Its members are told apart by the map itself.
      tem_arquivos_ = true;
      return nivel_ = 2, true;
    }
    return desconhecido() ? (abrir_objeto(), pulando_ = 1, true) : false;
  }
  bool end_object() {
    if (pulando_ > 0) return fechar_objeto(), --pulando_, true;
    if (nivel_ == 2) return nivel_ = 1, true;
    fechar_objeto();
    fim_ = true;
    return true;
  }
  bool start_array(std::size_t) {
    if (pulando_ > 0) return ++pulando_, true;
    if (nivel_ == 2) {
      r_ = Registro{};
      item_ = 0;
      return nivel_ = 3, true;
    }
    return desconhecido() ? (pulando_ = 1, true) : false;
  }
  bool end_array() {
    if (pulando_ > 0) return --pulando_, true;
    if (item_ != 3) return false;
    if (!e_.arquivos.emplace(std::move(caminho_), std::move(r_)).second) return false;
    return nivel_ = 2, true;
  }
  bool key(std::string& k) {
    if (nivel_ == 2 && pulando_ == 0) {
      if (e_.arquivos.contains(k)) return false;
      caminho_ = std::move(k);
      return true;
    }
    if (!membro_novo(k)) return false;
    if (pulando_ == 0) campo_ = k;
    return true;
  }

 private:
  bool desconhecido() const { return nivel_ == 1 && campo_ != "versao" && campo_ != "arquivos"; }
  bool outro() {
    KELVORA_PULAR_ESCALAR
    return desconhecido();
  }
  Estado e_;
  Registro r_;
  std::string campo_, caminho_;
  int nivel_ = 0;  // 1: the state object, 2: `arquivos`, 3: one record
  int item_ = 0;
  bool tem_arquivos_ = false, fim_ = false;
};

#undef KELVORA_PULAR_ESCALAR

// A hand-written reader for the plain shapes this system writes itself: known
// members only, strings, non-negative integers, true/false/null. It follows the
// JSON grammar exactly where it reads (escapes, surrogate pairs, well-formed
// UTF-8, no control characters) and gives up on anything else, which the event
// reader below then takes. Several times faster than the general lexer.
class Cursor {
 public:
  explicit Cursor(std::string_view t) : p_(t.data()), fim_(t.data() + t.size()) {}

  bool fim() {
    espacos();
    return p_ == fim_;
  }
  bool simbolo(char c) {
    espacos();
    if (p_ < fim_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view l) {
    espacos();
    if (static_cast<std::size_t>(fim_ - p_) < l.size() || std::string_view(p_, l.size()) != l) return false;
    p_ += l.size();
    return true;
  }
  // 0 or [1-9][0-9]*, within 64 bits; a sign, a fraction or an exponent gives up.
  bool inteiro(std::uint64_t& v) {
    espacos();
    if (p_ == fim_ || *p_ < '0' || *p_ > '9') return false;
    v = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < fim_ && *p_ >= '0' && *p_ <= '9') {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
        ++p_;
      }
    }
    return !(p_ < fim_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E'));
  }
  bool texto(std::string& s) {
    espacos();
    if (p_ == fim_ || *p_ != '"') return false;
    ++p_;
    s.clear();
    for (;;) {
      const char* inicio = p_;
      while (p_ < fim_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++p_;
      }
      s.append(inicio, p_);
      if (p_ == fim_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(s)) return false;
      } else if (!utf8(s)) {
        return false;
      }
    }
  }

 private:
  void espacos() {
    while (p_ < fim_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  int hex4() {
    if (fim_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    return v;
  }
  bool escape(std::string& s) {
    ++p_;  // the backslash
    if (p_ == fim_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': s += '"'; return true;
      case '\\': s += '\\'; return true;
      case '/': s += '/'; return true;
      case 'b': s += '\b'; return true;
      case 'f': s += '\f'; return true;
      case 'n': s += '\n'; return true;
      case 'r': s += '\r'; return true;
      case 't': s += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    int cp = hex4();
    if (cp < 0) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (fim_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int baixo = hex4();
      if (baixo < 0xDC00 || baixo > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (baixo - 0xDC00);
    }
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }
  // One well-formed UTF-8 sequence (no overlong forms, no surrogates, at most U+10FFFF).
  bool utf8(std::string& s) {
    const auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const unsigned char c = b(0);
    std::ptrdiff_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = 3;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else return false;
    if (fim_ - p_ < n) return false;
    if (b(1) < lo || b(1) > hi) return false;
    for (std::ptrdiff_t i = 2; i < n; ++i)
      if (b(i) < 0x80 || b(i) > 0xBF) return false;
    s.append(p_, p_ + n);
    p_ += n;
    return true;
  }

  const char* p_;
  const char* fim_;
};

// Members of one object: calls `membro(nome)` for each, which reads the value.
template <class F>
bool objeto(Cursor& c, F membro) {
  if (!c.simbolo('{')) return false;
  if (c.simbolo('}')) return true;
  std::string nome;
  for (;;) {
    if (!c.texto(nome) || !c.simbolo(':') || !membro(nome)) return false;
    if (c.simbolo(',')) continue;
    return c.simbolo('}');
  }
}

std::optional<Envelope> envelope_canonico(std::string_view t) {
  Cursor c(t);
  Envelope e;
  bool m = false, a = false;
  const bool ok = objeto(c, [&](const std::string& nome) {
    if (nome == "manifesto" && !m) return m = true, c.texto(e.manifesto);
    if (nome == "assinatura" && !a) return a = true, c.texto(e.assinatura);
    return false;
  });
  if (!ok || !m || !a || !c.fim()) return std::nullopt;
  return e;
}

std::optional<Manifesto> manifesto_canonico(std::string_view t) {
  Cursor c(t);
  Manifesto m;
  unsigned visto = 0;
  auto uma_vez = [&visto](unsigned bit) { return (visto & bit) ? false : (visto |= bit, true); };
  const bool ok = objeto(c, [&](const std::string& nome) {
    if (nome == "versao") return uma_vez(1) && c.texto(m.versao);
    if (nome == "exe") return uma_vez(2) && c.texto(m.exe);
    if (nome == "total") return uma_vez(4) && c.inteiro(m.total);
    if (nome != "arquivos" || !uma_vez(8) || !c.simbolo('[')) return false;
    if (c.simbolo(']')) return true;
    for (;;) {
      Arquivo a;
      unsigned va = 0;
      auto uma = [&va](unsigned bit) { return (va & bit) ? false : (va |= bit, true); };
      const bool arq = objeto(c, [&](const std::string& campo) {
        if (campo == "caminho") return uma(1) && c.texto(a.caminho);
        if (campo == "tamanho") return uma(2) && c.inteiro(a.tamanho);
        if (campo == "sha256") return uma(4) && c.texto(a.sha256);
        if (campo == "indice" && uma(16)) return c.texto(a.indice.emplace());
        if (campo == "preservar" && uma(8)) {
          if (c.literal("true")) return a.preservar = true, true;
          return c.literal("false");
        }
        return false;
      });
      if (!arq || (va & 7) != 7) return false;
      m.arquivos.push_back(std::move(a));
      if (c.simbolo(',')) continue;
      return c.simbolo(']');
    }
  });
  if (!ok || visto != 15 || !c.fim()) return std::nullopt;
  return m;
}

std::optional<Estado> estado_canonico(std::string_view t) {
  Cursor c(t);
  Estado e;
  bool v = false, a = false;
  std::string caminho;
  const bool ok = objeto(c, [&](const std::string& nome) {
    if (nome == "versao" && !v) {
      v = true;
      if (c.literal("null")) return true;
      std::string s;
      if (!c.texto(s)) return false;
      e.versao = std::move(s);
      return true;
    }
    if (nome != "arquivos" || a) return false;
    a = true;
    return objeto(c, [&](const std::string& p) {
      Registro r;
      if (!c.simbolo('[') || !c.inteiro(r.tamanho) || !c.simbolo(',') || !c.inteiro(r.mtime) || !c.simbolo(',') ||
          !c.texto(r.sha256) || !c.simbolo(']'))
        return false;
      return e.arquivos.emplace(p, std::move(r)).second;
    });
  });
  if (!ok || !a || !c.fim()) return std::nullopt;
  return e;
}

template <class Leitor>
auto ler(std::string_view texto) {
  Leitor l;
  const bool ok = Json::sax_parse(texto.begin(), texto.end(), &l);
  return ok ? l.resultado() : decltype(l.resultado()){};
}

}  // namespace

std::optional<Envelope> envelope_rapido(std::string_view texto) {
  if (auto e = envelope_canonico(texto)) return e;
  return ler<LeitorEnvelope>(texto);
}
std::optional<Manifesto> manifesto_rapido(std::string_view texto) {
  if (auto m = manifesto_canonico(texto)) return m;
  return ler<LeitorManifesto>(texto);
}
std::optional<Estado> estado_rapido(std::string_view texto) {
  if (auto e = estado_canonico(texto)) return e;
  return ler<LeitorEstado>(texto);
}

}  // namespace kelvora
