#include "update/resumo.hpp"

#include <cstring>
#include <ostream>

#include "update/blocos.hpp"

namespace kelvora {

Resumo::Resumo(std::string_view texto) {
  if (auto h = de_hex(texto)) {
    b_ = *h;
    tipo_ = BINARIO;
  } else if (texto.size() <= b_.size()) {
    if (!texto.empty()) std::memcpy(b_.data(), texto.data(), texto.size());
    tipo_ = static_cast<unsigned char>(texto.size());
  } else {
    auto* s = new std::string(texto);
    std::memcpy(b_.data(), &s, sizeof s);
    tipo_ = LONGO;
  }
}

Resumo::Resumo(const Hash& bytes) : b_(bytes), tipo_(BINARIO) {}

std::string* Resumo::longo() const {
  std::string* s = nullptr;
  std::memcpy(&s, b_.data(), sizeof s);
  return s;
}

void Resumo::liberar() {
  if (tipo_ == LONGO) delete longo();
  tipo_ = 0;
}

Resumo::Resumo(const Resumo& outro) : b_(outro.b_), tipo_(outro.tipo_) {
  if (tipo_ == LONGO) {
    auto* s = new std::string(*outro.longo());
    std::memcpy(b_.data(), &s, sizeof s);
  }
}

Resumo::Resumo(Resumo&& outro) noexcept : b_(outro.b_), tipo_(outro.tipo_) { outro.tipo_ = 0; }

Resumo& Resumo::operator=(const Resumo& outro) {
  if (this != &outro) *this = Resumo(outro);
  return *this;
}

Resumo& Resumo::operator=(Resumo&& outro) noexcept {
  if (this != &outro) {
    liberar();
    b_ = outro.b_;
    tipo_ = outro.tipo_;
    outro.tipo_ = 0;
  }
  return *this;
}

Resumo::~Resumo() { liberar(); }

std::string Resumo::texto() const {
  if (tipo_ == BINARIO) return hex(b_);
  if (tipo_ == LONGO) return *longo();
  return std::string(reinterpret_cast<const char*>(b_.data()), tipo_);
}

bool operator==(const Resumo& a, const Resumo& b) {
  // A text is kept in one form only (the digits as bytes, short, long): two
  // forms never hold the same text.
  if (a.tipo_ != b.tipo_) return false;
  if (a.tipo_ == Resumo::BINARIO) return a.b_ == b.b_;
  // Compared as views: a text would otherwise convert to a digest and come back here.
  if (a.tipo_ == Resumo::LONGO) return std::string_view(*a.longo()) == std::string_view(*b.longo());
  return std::memcmp(a.b_.data(), b.b_.data(), a.tipo_) == 0;
}

bool operator==(const Resumo& a, std::string_view texto) {
  if (a.tipo_ == Resumo::BINARIO) {
    // Only the lower-case form equals it, as de_hex reads no other.
    const auto h = de_hex(texto);
    return h && *h == a.b_;
  }
  if (a.tipo_ == Resumo::LONGO) return std::string_view(*a.longo()) == texto;
  return texto == std::string_view(reinterpret_cast<const char*>(a.b_.data()), a.tipo_);
}

std::ostream& operator<<(std::ostream& o, const Resumo& r) { return o << '"' << r.texto() << '"'; }

}  // namespace kelvora
