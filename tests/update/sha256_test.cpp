// SHA-256: the FIPS 180-2 examples and the empty message, fed whole and in
// pieces, and the file readers around the 1 MiB piece they read at a time.
#include <fcntl.h>
#include <unistd.h>

#include "apoio.hpp"
#include "resultado.hpp"
#include "update/sha256.hpp"

using namespace kelvora;

namespace {

struct Vetor {
  const char* nome;
  std::string mensagem;
  const char* digest;
};

const std::vector<Vetor>& vetores() {
  static const std::vector<Vetor> v = {
      {"vazia", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"um milhão de 'a'", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return v;
}

}  // namespace

TEST(Sha256, VetoresDoNist) {
  for (const Vetor& v : vetores()) {
    Sha256 h;
    h.atualizar(v.mensagem);
    EXPECT_EQ(h.hex(), v.digest) << v.nome;
    // hex() leaves the object reset: the same bytes give the same digest again.
    h.atualizar(v.mensagem);
    EXPECT_EQ(h.hex(), v.digest) << v.nome << ", de novo";
  }
}

TEST(Sha256, EmPedacos) {
  for (const Vetor& v : vetores()) {
    const std::string_view m = v.mensagem;
    // Two pieces split at every point of the short messages; pieces of odd sizes
    // (across the 64-byte block) for the long one.
    if (m.size() < 100) {
      for (std::size_t corte = 0; corte <= m.size(); ++corte) {
        Sha256 h;
        h.atualizar(m.substr(0, corte));
        h.atualizar(m.substr(corte));
        EXPECT_EQ(h.hex(), v.digest) << v.nome << " cortada em " << corte;
      }
      continue;
    }
    for (std::size_t passo : {1u, 63u, 64u, 65u, 4096u, 333'333u}) {
      Sha256 h;
      for (std::size_t i = 0; i < m.size(); i += passo) h.atualizar(m.substr(i, passo));
      EXPECT_EQ(h.hex(), v.digest) << v.nome << " em pedaços de " << passo;
    }
  }
  // reiniciar() forgets what was fed.
  Sha256 h;
  h.atualizar("lixo");
  h.reiniciar();
  h.atualizar("abc");
  EXPECT_EQ(h.hex(), vetores()[1].digest);
}

TEST(Sha256, Arquivos) {
  teste::PastaTemp tmp;
  // Around the 1 MiB piece: one byte short, exactly one, one past, and two and a half.
  for (std::size_t n : {std::size_t{0}, PEDACO_LEITURA - 1, PEDACO_LEITURA, PEDACO_LEITURA + 1,
                        PEDACO_LEITURA * 5 / 2}) {
    std::string conteudo(n, '\0');
    for (std::size_t i = 0; i < n; ++i) conteudo[i] = static_cast<char>(i * 131 + (i >> 9));
    const auto arquivo = tmp / ("f" + std::to_string(n));
    teste::escrever(arquivo, conteudo);
    Sha256 inteiro;
    inteiro.atualizar(conteudo);
    const std::string esperado = inteiro.hex();
    EXPECT_EQ(sha256_arquivo(arquivo).value(), esperado) << n;

    // From an open file, from its current offset on.
    if (n < 10) continue;
    const int fd = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
    Sha256 h;
    ASSERT_TRUE(sha256_de_descritor(fd, h));
    ::close(fd);
    Sha256 resto;
    resto.atualizar(std::string_view(conteudo).substr(10));
    EXPECT_EQ(h.hex(), resto.hex()) << n;
  }
  const auto r = sha256_arquivo(tmp / "nao-existe");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), erro_so(ENOENT));
}
