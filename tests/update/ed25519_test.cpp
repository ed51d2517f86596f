// Ed25519 verification and key checks: RFC 8032 vectors with tampering, the
// Wycheproof vectors, small-order and invalid points, and the build step that
// refuses a bad built-in key.
#include <fstream>

#include "apoio_atualizacao.hpp"
#include "update/ed25519.hpp"

using namespace kelvora;
using teste::ParChaves;

namespace {

std::string de_hex(std::string_view h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return s;
}

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
const std::string ORDEM = de_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// a + b for 32-byte little-endian numbers (no carry out: both are below 2^253 here).
std::string somar_le(std::string_view a, std::string_view b) {
  std::string r(32, '\0');
  unsigned vai = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned s = static_cast<unsigned char>(a[i]) + static_cast<unsigned char>(b[i]) + vai;
    r[i] = static_cast<char>(s & 0xff);
    vai = s >> 8;
  }
  return r;
}

}  // namespace

TEST(Ed25519, VetoresDaRfc8032) {
  struct Vetor {
    const char* semente;
    const char* publica;
    const char* mensagem;
    const char* assinatura;
  };
  const Vetor vetores[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Vetor& v : vetores) {
    const std::string pub = de_hex(v.publica), msg = de_hex(v.mensagem), sig = de_hex(v.assinatura);
    EXPECT_TRUE(verificar_ed25519(pub, msg, sig)) << v.publica;
    EXPECT_TRUE(ponto_ed25519(pub)) << v.publica;
    EXPECT_FALSE(ordem_pequena_ed25519(pub));
    // Tampering: a bit of R, a bit of S, the message, the key, S + L (the same
    // scalar modulo the group order, refused as non-canonical), wrong lengths.
    for (std::size_t byte : {10u, 40u}) {
      std::string outra = sig;
      outra[byte] ^= 1;
      EXPECT_FALSE(verificar_ed25519(pub, msg, outra)) << byte;
    }
    EXPECT_FALSE(verificar_ed25519(pub, msg + "x", sig));
    std::string outra_chave = pub;
    outra_chave[0] ^= 1;
    EXPECT_FALSE(verificar_ed25519(outra_chave, msg, sig));
    EXPECT_FALSE(verificar_ed25519(pub, msg, sig.substr(0, 32) + somar_le(sig.substr(32), ORDEM)));
    EXPECT_FALSE(verificar_ed25519(pub, msg, sig.substr(0, 63)));
    EXPECT_FALSE(verificar_ed25519(pub.substr(0, 31), msg, sig));
    // The same vector through the envelope path when the message is text.
    if (utf8_valido(msg)) {
      Envelope e{msg, codificar_base64(sig)};
      auto r = aceitar_manifesto(e, codificar_base64(pub));
      // Verified: what fails now is the parsing of a message that is no manifest.
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("Manifesto inválido: ")) << r.error();
    }
  }
}

TEST(Ed25519, VetoresWycheproof) {
  const auto arquivo = teste::pasta_fonte() / "tests/dados/ed25519_test.json";
  std::ifstream f(arquivo);
  ASSERT_TRUE(f) << arquivo;
  const Json j = Json::parse(f);
  int casos = 0;
  for (const Json& g : j["testGroups"]) {
    const std::string pub = de_hex(g["publicKey"]["pk"].get<std::string>());
    for (const Json& t : g["tests"]) {
      const bool valido = t["result"] == "valid";
      ASSERT_NE(t["result"], "acceptable") << t["tcId"];
      const bool r = verificar_ed25519(pub, de_hex(t["msg"].get<std::string>()), de_hex(t["sig"].get<std::string>()));
      EXPECT_EQ(r, valido) << "tcId " << t["tcId"] << " " << t["comment"];
      ++casos;
    }
  }
  EXPECT_EQ(casos, j["numberOfTests"].get<int>());
}

TEST(Ed25519, PontosInvalidosEDeOrdemPequena) {
  // Identity (y = 1), (0, -1) of order 2, and (x, 0) of order 4.
  std::string identidade(32, '\0');
  identidade[0] = 1;
  std::string ordem2 = de_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  std::string ordem4(32, '\0');
  for (const auto& p : {identidade, ordem2, ordem4}) {
    EXPECT_TRUE(ponto_ed25519(p));
    EXPECT_TRUE(ordem_pequena_ed25519(p));
  }
  // The identity key verifies a "signature" R = identity, S = 0 on any message.
  EXPECT_TRUE(verificar_ed25519(identidade, "qualquer coisa", identidade + std::string(32, '\0')));

  // y not below the field prime; x = 0 with its sign bit set.
  auto r = ponto_ed25519(std::string(31, '\xff') + "\x7f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid Ed25519 public key: the y coordinate is not below the field prime");
  std::string zero_negativo = identidade;
  zero_negativo[31] = '\x80';
  r = ponto_ed25519(zero_negativo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid Ed25519 public key: x is zero but its sign bit is set");
  // Some small y is no point at all.
  std::string fora(32, '\0');
  for (fora[0] = 2; ponto_ed25519(fora); ++fora[0]) {
  }
  EXPECT_EQ(ponto_ed25519(fora).error(), "invalid Ed25519 public key: it is not a point on the curve");
}

TEST(Ed25519, ChaveEmbutidaEValida) {
  auto chave = decodificar_chave(CHAVE_PUBLICA);
  ASSERT_TRUE(chave) << chave.error();
  EXPECT_FALSE(ordem_pequena_ed25519(*chave));
  const std::string texto = CHAVE_PUBLICA;
  EXPECT_EQ(texto.size(), 45u);
  EXPECT_EQ(texto.back(), '\n');
}

// The build step refuses a key file that would let forged manifests through.
TEST(Ed25519, ConstrucaoRecusaChaveRuim) {
  teste::PastaTemp tmp;
  std::string identidade(32, '\0');
  identidade[0] = 1;
  std::string fora(32, '\0');
  for (fora[0] = 2; ponto_ed25519(fora); ++fora[0]) {
  }
  struct Caso {
    std::string texto;
    std::string motivo;
  };
  const Caso casos[] = {
      {codificar_base64(identidade) + "\n", "small order"},
      {codificar_base64(std::string(32, '\0')) + "\n", "small order"},
      {codificar_base64(fora) + "\n", "not a point"},
      {codificar_base64(std::string(31, '\xff') + "\x7f") + "\n", "field prime"},
      {codificar_base64(std::string(30, 'a')) + "\n", "44 Base64"},
      {"5FgZ0QuAiKYUALYzquhxU3vODF3YOCdZsE2Kb6//ce-=\n", "invalid Base64"},
  };
  const auto gerar = teste::pasta_build() / "kelvora-chave-gerar";
  for (const Caso& c : casos) {
    teste::escrever(tmp / "chave.txt", c.texto);
    auto s = teste::rodar(gerar.string(), {(tmp / "chave.txt").string(), (tmp / "saida.cpp").string()});
    EXPECT_EQ(s.status, 1) << c.texto;
    EXPECT_NE(s.err.find(c.motivo), std::string::npos) << c.texto << " -> " << s.err;
    EXPECT_FALSE(std::filesystem::exists(tmp / "saida.cpp"));
  }
  ParChaves k;
  teste::escrever(tmp / "chave.txt", k.publica());
  auto s = teste::rodar(gerar.string(), {(tmp / "chave.txt").string(), (tmp / "saida.cpp").string()});
  EXPECT_EQ(s.status, 0) << s.err;
  std::string publica = k.publica();
  publica.pop_back();
  EXPECT_NE(teste::ler(tmp / "saida.cpp").find("\"" + publica + "\\n\""), std::string::npos);
}
