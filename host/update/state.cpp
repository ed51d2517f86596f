#include "update/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "arquivos.hpp"
#include "json_estrito.hpp"
#include "settings.hpp"
#include "update/blocos.hpp"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

// The text is made piece by piece, without a document tree, and handed to
// `saida` in pieces of about 1 MiB: a state of 100,000 files would otherwise
// cost tens of MB at the end of a run, when memory is fullest. The records of
// `acrescimos` are merged in by path, as if they were in the map.
template <class Saida>
void escrever_estado(const Estado& e, const Acrescimos& acrescimos, Saida&& saida) {
  std::string t;
  t.reserve(1u << 20);
  auto texto = [&t](std::string_view s) {
    // Paths come from a signed manifest but may still hold bytes that are not UTF-8.
    t += JsonOrdenado(s).dump(-1, ' ', false, JsonOrdenado::error_handler_t::replace);
  };
  auto resumo = [&t, &texto](const Resumo& r) {
    if (const Hash* h = r.bytes()) {
      t += '"';
      t += hex(*h);
      t += '"';
    } else {
      texto(r.texto());
    }
  };
  auto passar = [&] {
    if (t.size() >= (1u << 20)) {
      saida(std::string_view(t));
      t.clear();
    }
  };
  // Every record in order of path, from the map and from `acrescimos`.
  auto cada_registro = [&](auto&& fazer) {
    auto it = e.arquivos.begin();
    for (std::size_t k = 0; k < acrescimos.quantos; ++k) {
      const auto [caminho, r] = acrescimos.registro(k);
      for (; it != e.arquivos.end() && std::string_view(it->first) < caminho; ++it) fazer(it->first, it->second);
      fazer(caminho, r);
    }
    for (; it != e.arquivos.end(); ++it) fazer(it->first, it->second);
  };
  t += "{\"versao\":";
  if (e.versao) texto(*e.versao);
  else t += "null";
  if (e.sequencia) t += ",\"sequencia\":" + std::to_string(*e.sequencia);
  t += ",\"arquivos\":{";
  bool primeiro = true, com_indices = false;
  cada_registro([&](std::string_view caminho, const Registro& r) {
    if (!primeiro) t += ',';
    primeiro = false;
    texto(caminho);
    t += ":[" + std::to_string(r.tamanho) + ',' + std::to_string(r.mtime) + ',';
    resumo(r.sha256);
    t += ']';
    com_indices = com_indices || r.indice;
    passar();
  });
  t += '}';
  if (com_indices) {
    t += ",\"indices\":{";
    primeiro = true;
    cada_registro([&](std::string_view caminho, const Registro& r) {
      if (!r.indice) return;
      if (!primeiro) t += ',';
      primeiro = false;
      texto(caminho);
      t += ':';
      resumo(*r.indice);
      passar();
    });
    t += '}';
  }
  t += '}';
  saida(std::string_view(t));
}

}  // namespace

std::string codificar_estado(const Estado& e, const Acrescimos& acrescimos) {
  std::string s;
  escrever_estado(e, acrescimos, [&s](std::string_view pedaco) { s += pedaco; });
  return s;
}

namespace {

using Tipo = LeitorJson::Tipo;

bool ler_natural(LeitorJson& l, std::uint64_t& destino) {
  auto t = l.espiar();
  if (!t || *t != Tipo::numero) return false;
  auto n = l.ler_numero();
  if (!n) return false;
  auto v = LeitorJson::natural(*n);
  if (!v) return false;
  destino = *v;
  return true;
}

// One record: [size, modification time, SHA-256]; `texto` is a buffer for the digest.
bool ler_registro(LeitorJson& l, Registro& r, std::string& texto) {
  auto t = l.espiar();
  if (!t || *t != Tipo::lista || !l.abrir_lista()) return false;
  auto item = [&l] {
    auto mais = l.item();
    return mais && *mais;
  };
  if (!item() || !ler_natural(l, r.tamanho) || !item() || !ler_natural(l, r.mtime) || !item()) return false;
  t = l.espiar();
  if (!t || *t != Tipo::texto || !l.ler_texto(texto)) return false;
  r.sha256 = Resumo(texto);
  auto mais = l.item();
  return mais && !*mais;
}

// The records; their names are told apart by the map itself.
bool ler_registros(LeitorJson& l, std::map<std::string, Registro>& arquivos) {
  auto t = l.espiar();
  if (!t || *t != Tipo::objeto || !l.abrir_objeto(false)) return false;
  std::string caminho, texto;
  for (;;) {
    auto mais = l.membro(caminho);
    if (!mais) return false;
    if (!*mais) return true;
    Registro r;
    if (!ler_registro(l, r, texto) || !arquivos.emplace(std::move(caminho), std::move(r)).second) return false;
  }
}

// The chunk indices by path: {"path": "hex", ...}. Another shape (from a newer
// launcher) is skipped, not a reason to drop the whole state.
// Only a hash is kept: anything else says nothing.
bool ler_indices(LeitorJson& l, std::vector<std::pair<std::string, Hash>>& indices) {
  auto t = l.espiar();
  if (!t) return false;
  if (*t != Tipo::objeto) return static_cast<bool>(l.pular());
  if (!l.abrir_objeto()) return false;
  std::string caminho;
  for (;;) {
    auto mais = l.membro(caminho);
    if (!mais) return false;
    if (!*mais) return true;
    std::string valor;
    t = l.espiar();
    if (!t) return false;
    if (*t != Tipo::texto) {
      if (!l.pular()) return false;
      continue;
    }
    if (!l.ler_texto(valor)) return false;
    if (auto h = de_hex(valor)) indices.emplace_back(std::move(caminho), *h);
  }
}

}  // namespace

std::optional<Estado> decodificar_estado(std::string_view texto) {
  LeitorJson l(texto);
  auto t = l.espiar();
  if (!t || *t != Tipo::objeto || !l.abrir_objeto()) return std::nullopt;
  Estado e;
  bool versao = false, sequencia = false, arquivos = false, com_indices = false;
  std::vector<std::pair<std::string, Hash>> indices;
  std::string nome;
  for (;;) {
    auto mais = l.membro(nome);
    if (!mais) return std::nullopt;
    if (!*mais) break;
    if (nome == "versao" || nome == "sequencia" || nome == "arquivos" || nome == "indices") {
      bool& visto = nome == "versao"      ? versao
                    : nome == "sequencia" ? sequencia
                    : nome == "arquivos"  ? arquivos
                                          : com_indices;
      if (visto) return std::nullopt;
      visto = true;
    }
    if (nome == "versao") {
      t = l.espiar();
      if (!t) return std::nullopt;
      if (*t == Tipo::nulo) {
        if (!l.ler_nulo()) return std::nullopt;
      } else if (*t != Tipo::texto || !l.ler_texto(e.versao.emplace())) {
        return std::nullopt;
      }
    } else if (nome == "sequencia") {
      if (!ler_natural(l, e.sequencia.emplace())) return std::nullopt;
    } else if (nome == "arquivos") {
      if (!ler_registros(l, e.arquivos)) return std::nullopt;
    } else if (nome == "indices") {
      if (!ler_indices(l, indices)) return std::nullopt;
    } else if (!l.pular()) {
      return std::nullopt;
    }
  }
  if (!arquivos || !l.terminar()) return std::nullopt;
  // An index for a path without a record says nothing: dropped.
  for (const auto& [caminho, h] : indices)
    if (auto r = e.arquivos.find(caminho); r != e.arquivos.end()) r->second.indice = Resumo(h);
  return e;
}

Estado carregar_estado() {
  // A regular file only: a named pipe there must not hold up `info` or a run.
  auto texto = ler_arquivo_regular(pasta_dados() / "estado.json");
  if (!texto) return {};
  return decodificar_estado(*texto).value_or(Estado{});
}

Resultado<void> salvar_estado(const Estado& estado, const Acrescimos& acrescimos) {
  const fs::path pasta = pasta_dados();
  if (auto r = criar_pastas(pasta); !r) return r;
  const fs::path tmp = pasta / "estado.json.tmp";
  // Made afresh, never through a link planted at its name.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return falha(erro_so(errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return falha(erro_so(errno));
  int erro = 0;
  escrever_estado(estado, acrescimos, [fd, &erro](std::string_view pedaco) {
    while (!erro && !pedaco.empty()) {
      const ssize_t n = ::write(fd, pedaco.data(), pedaco.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) erro = errno;
      else pedaco.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  if (::close(fd) != 0 && !erro) erro = errno;
  if (erro) {
    ::unlink(tmp.c_str());
    return falha(erro_so(erro));
  }
  if (::rename(tmp.c_str(), (pasta / "estado.json").c_str()) != 0) return falha(erro_so(errno));
  return {};
}

const Registro* registro_de(const Estado& estado, const std::string& caminho) {
  auto r = estado.arquivos.find(caminho);
  return r == estado.arquivos.end() ? nullptr : &r->second;
}

std::uint64_t tempo_modificacao(const fs::path& caminho) {
  struct stat st;
  if (::stat(caminho.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

}  // namespace kelvora
