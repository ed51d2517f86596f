// The signed manifest: Base64, Ed25519 (RFC 8032 and Wycheproof vectors, the
// openssl command line), every failure message, strict parsing and the path rule.
#include <fstream>

#include "apoio_atualizacao.hpp"
#include "update/client.hpp"
#include "update/ed25519.hpp"

using namespace kelvora;
using teste::ParChaves;

namespace {

std::string de_hex(std::string_view h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return s;
}

const std::string MANIFESTO =
    R"({"versao":"1.2","exe":"Kelvora.exe","total":3,"arquivos":[{"caminho":"Kelvora.exe","tamanho":3,"sha256":"aa"}]})";

}  // namespace

TEST(Base64, DecodificacaoEstrita) {
  EXPECT_EQ(decodificar_base64("").value(), "");
  EXPECT_EQ(decodificar_base64("Zg==").value(), "f");
  EXPECT_EQ(decodificar_base64("Zm8=").value(), "fo");
  EXPECT_EQ(decodificar_base64("Zm9v").value(), "foo");
  EXPECT_EQ(decodificar_base64("+/+/").value(), "\xfb\xff\xbf");
  struct Caso {
    const char* entrada;
    const char* erro;
  };
  for (const Caso& c : {Caso{"Zg", "invalid Base64: length 2 is not a multiple of 4"},
                        Caso{"Zg=", "invalid Base64: length 3 is not a multiple of 4"},
                        Caso{"Z-8=", "invalid Base64: '-' at offset 1"},
                        Caso{"Zm9v\n", "invalid Base64: length 5 is not a multiple of 4"},
                        Caso{"Zm 9", "invalid Base64: byte 0x20 at offset 2"},
                        Caso{"Z=8=", "invalid Base64: padding '=' at offset 1 before the end"},
                        Caso{"====", "invalid Base64: padding '=' at offset 0 before the end"},
                        Caso{"Zh==", "invalid Base64: unused bits of the last symbol at offset 1 are not zero"},
                        Caso{"Zm9=", "invalid Base64: unused bits of the last symbol at offset 2 are not zero"}}) {
    auto r = decodificar_base64(c.entrada);
    ASSERT_FALSE(r) << c.entrada;
    EXPECT_EQ(r.error(), c.erro) << c.entrada;
  }
  std::string todos;
  for (int i = 0; i < 256; ++i) todos.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n < 8; ++n)
    EXPECT_EQ(decodificar_base64(codificar_base64(todos.substr(0, 250 + n))).value(), todos.substr(0, 250 + n));
}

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
    std::string outra = sig;
    outra[10] ^= 1;
    EXPECT_FALSE(verificar_ed25519(pub, msg, outra));
    EXPECT_FALSE(verificar_ed25519(pub, msg + "x", sig));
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

TEST(Assinatura, TabelaDeFalhas) {
  ParChaves k;
  const std::string chave = k.publica();
  const std::string sig = k.assinar(MANIFESTO);
  auto aceitar = [&](std::string manifesto, std::string assinatura, std::string chave_texto) {
    return aceitar_manifesto(Envelope{std::move(manifesto), std::move(assinatura)}, chave_texto);
  };
  const std::string b64 = codificar_base64(sig);
  ASSERT_TRUE(aceitar(MANIFESTO, b64, chave));
  // White space around the signature and the key is trimmed.
  EXPECT_TRUE(aceitar(MANIFESTO, "\n  " + b64 + " \r\n", "  " + chave));

  struct Caso {
    std::string nome, manifesto, assinatura, chave, erro;
  };
  std::string nao_ponto(32, '\0');
  for (nao_ponto[0] = 2; ponto_ed25519(nao_ponto); ++nao_ponto[0]) {
  }
  const Caso casos[] = {
      {"chave não Base64", MANIFESTO, b64, "chave*", "invalid Base64: length 6 is not a multiple of 4"},
      {"chave com símbolo fora do alfabeto", MANIFESTO, b64, "ch*ve===", "invalid Base64: '*' at offset 2"},
      {"chave curta", MANIFESTO, b64, codificar_base64(std::string(31, 'k')), "chave pública inválida"},
      {"chave longa", MANIFESTO, b64, codificar_base64(std::string(33, 'k')), "chave pública inválida"},
      {"chave fora da curva", MANIFESTO, b64, codificar_base64(nao_ponto),
       "invalid Ed25519 public key: it is not a point on the curve"},
      {"assinatura não Base64", MANIFESTO, std::string(b64).replace(10, 1, "!"), chave,
       "invalid Base64: '!' at offset 10"},
      {"assinatura de 63 bytes", MANIFESTO, codificar_base64(sig.substr(0, 63)), chave, "signature error"},
      {"assinatura de 65 bytes", MANIFESTO, codificar_base64(sig + "x"), chave, "signature error"},
      {"outra chave", MANIFESTO, b64, ParChaves().publica(), MSG_ASSINATURA},
      {"espaço a mais no fim", MANIFESTO + " ", b64, chave, MSG_ASSINATURA},
      {"espaço a mais no início", " " + MANIFESTO, b64, chave, MSG_ASSINATURA},
      {"um dígito trocado", std::string(MANIFESTO).replace(MANIFESTO.find("1.2"), 3, "1.3"), b64, chave,
       MSG_ASSINATURA},
      {"mesmo texto com escape diferente", std::string(MANIFESTO).replace(MANIFESTO.find("1.2"), 3, "\\u0031.2"),
       b64, chave, MSG_ASSINATURA},
  };
  for (const Caso& c : casos) {
    auto r = aceitar(c.manifesto, c.assinatura, c.chave);
    ASSERT_FALSE(r) << c.nome;
    EXPECT_EQ(r.error(), c.erro) << c.nome;
  }
}

// The signed message is the string after JSON unescaping: other escapes of the
// same text in the envelope verify, escapes that change it do not.
TEST(Assinatura, EscapesDoEnvelope) {
  ParChaves k;
  const std::string b64 = codificar_base64(k.assinar(MANIFESTO));
  std::string escapado = JsonOrdenado(MANIFESTO).dump();  // "{\"versao\"...}"
  auto corpo = [&](const std::string& texto_json) {
    return R"({"manifesto":)" + texto_json + R"(,"assinatura":")" + b64 + R"("})";
  };
  // "\u0041"-style escapes for every quote and the letter "K": the same text.
  std::string outro = escapado;
  for (std::size_t i = 0; (i = outro.find("\\\"", i)) != std::string::npos;) outro.replace(i, 2, "\\u0022"), i += 6;
  for (std::size_t i = 0; (i = outro.find('K', i)) != std::string::npos;) outro.replace(i, 1, "\\u004b"), i += 6;
  ASSERT_NE(outro, escapado);
  for (const auto& texto_json : {escapado, outro}) {
    auto e = ler_envelope(corpo(texto_json));
    ASSERT_TRUE(e) << e.error();
    auto m = aceitar_manifesto(*e, k.publica());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->exe, "Kelvora.exe");
  }
  // "\n" written as an escape inside the manifest text changes the decoded text.
  std::string mudado = escapado;
  mudado.insert(mudado.size() - 1, "\\n");
  auto e = ler_envelope(corpo(mudado));
  ASSERT_TRUE(e);
  EXPECT_EQ(aceitar_manifesto(*e, k.publica()).error(), MSG_ASSINATURA);
}

TEST(Assinatura, OpensslAssinaOLauncherVerifica) {
  teste::PastaTemp tmp;
  ParChaves k;
  k.salvar_pem(tmp / "privada.pem", tmp / "publica.pem");
  teste::escrever(tmp / "manifesto.json", MANIFESTO);
  auto s = teste::rodar("/usr/bin/openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", (tmp / "privada.pem").string(),
                                             "-in", (tmp / "manifesto.json").string(), "-out",
                                             (tmp / "sig.bin").string()});
  ASSERT_EQ(s.status, 0) << s.err;
  const std::string sig = teste::ler(tmp / "sig.bin");
  ASSERT_EQ(sig.size(), 64u);
  auto m = aceitar_manifesto(Envelope{MANIFESTO, codificar_base64(sig)}, k.publica());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->versao, "1.2");
}

TEST(Manifesto, LeituraEstrita) {
  auto m = ler_manifesto(
      R"( {"extra":{"x":[1]},"versao":"2.0","exe":"bin/K.exe","total":18446744073709551615,
         "arquivos":[{"caminho":"a","tamanho":0,"sha256":"x","novo":1},
                     {"caminho":"b","tamanho":18446744073709551615,"sha256":"y","preservar":true},
                     {"caminho":"c","tamanho":1,"sha256":"z","preservar":false}]} )"
      "\n\t");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->versao, "2.0");
  EXPECT_EQ(m->exe, "bin/K.exe");
  EXPECT_EQ(m->total, 18446744073709551615ull);
  ASSERT_EQ(m->arquivos.size(), 3u);
  EXPECT_EQ(m->arquivos[0], (Arquivo{"a", 0, "x", false, {}}));
  EXPECT_EQ(m->arquivos[1], (Arquivo{"b", 18446744073709551615ull, "y", true, {}}));
  EXPECT_FALSE(m->arquivos[2].preservar);

  const std::string ok_arq = R"({"caminho":"a","tamanho":1,"sha256":"x"})";
  auto com = [&](const std::string& arquivos, const std::string& resto = R"("versao":"1","exe":"e","total":1)") {
    return "{" + resto + R"(,"arquivos":[)" + ok_arq + "," + arquivos + "]}";
  };
  struct Caso {
    std::string texto;
    std::string erro;
  };
  const Caso casos[] = {
      {R"({"versao":"1","total":1,"arquivos":[]})", "missing field `exe`"},
      {R"({"exe":"e","total":1,"arquivos":[]})", "missing field `versao`"},
      {R"({"versao":"1","exe":"e","arquivos":[]})", "missing field `total`"},
      {R"({"versao":"1","exe":"e","total":1})", "missing field `arquivos`"},
      {R"({"versao":1,"exe":"e","total":1,"arquivos":[]})", "invalid type at `versao`: 1, expected a string"},
      {R"({"versao":"1","exe":"e","total":-1,"arquivos":[]})",
       "invalid value at `total`: -1, expected a non-negative integer that fits in 64 bits"},
      {R"({"versao":"1","exe":"e","total":1,"arquivos":{}})", "invalid type at `arquivos`: {}, expected an array"},
      {com(R"({"caminho":"b","sha256":"x"})"), "missing field `tamanho` in `arquivos[1]`"},
      {com(R"({"caminho":"b","tamanho":1})"), "missing field `sha256` in `arquivos[1]`"},
      {com(R"({"tamanho":1,"sha256":"x"})"), "missing field `caminho` in `arquivos[1]`"},
      {com(R"({"caminho":"b","tamanho":-5,"sha256":"x"})"),
       "invalid value at `arquivos[1].tamanho`: -5, expected a non-negative integer that fits in 64 bits"},
      {com(R"({"caminho":"b","tamanho":1.5,"sha256":"x"})"),
       "invalid value at `arquivos[1].tamanho`: 1.5, expected a non-negative integer that fits in 64 bits"},
      {com(R"({"caminho":"b","tamanho":1.0,"sha256":"x"})"),
       "invalid value at `arquivos[1].tamanho`: 1.0, expected a non-negative integer that fits in 64 bits"},
      {com(R"({"caminho":"b","tamanho":18446744073709551616,"sha256":"x"})"),
       "invalid value at `arquivos[1].tamanho`: 1.8446744073709552e+19, expected a non-negative integer that "
       "fits in 64 bits"},
      {com(R"({"caminho":"b","tamanho":"1","sha256":"x"})"),
       "invalid value at `arquivos[1].tamanho`: \"1\", expected a non-negative integer that fits in 64 bits"},
      {com(R"({"caminho":7,"tamanho":1,"sha256":"x"})"), "invalid type at `arquivos[1].caminho`: 7, expected a string"},
      {com(R"({"caminho":"b","tamanho":1,"sha256":"x","preservar":"sim"})"),
       "invalid type at `arquivos[1].preservar`: \"sim\", expected a boolean"},
      {com(R"("texto")"), "invalid type at `arquivos[1]`: \"texto\", expected an object"},
      {com(R"({"caminho":"b","tamanho":1,"sha256":"x","caminho":"c"})"), "duplicate field `caminho`"},
      {R"({"versao":"1","versao":"2","exe":"e","total":1,"arquivos":[]})", "duplicate field `versao`"},
      {R"([1,2])", "invalid type: [1,2], expected the manifest object"},
      {com(R"({"caminho":"b","tamanho":1,"sha256":"x","indice":5})"),
       "invalid type at `arquivos[1].indice`: 5, expected a string"},
      {com("[]", R"("versao":"1","exe":"e","total":1,"sequencia":0)"),
       "invalid value at `sequencia`: 0, expected an integer from 1 to 18446744073709551615"},
      {com("[]", R"("versao":"1","exe":"e","total":1,"expira":"2025-02-29T00:00:00Z")"),
       "invalid value at `expira`: \"2025-02-29T00:00:00Z\", expected a UTC time written as YYYY-MM-DDTHH:MM:SSZ"},
      {com("[]", R"("versao":"1","exe":"e","total":1,"expira":"2025-01-01 00:00:00")"),
       "invalid value at `expira`: \"2025-01-01 00:00:00\", expected a UTC time written as YYYY-MM-DDTHH:MM:SSZ"},
  };
  for (const Caso& c : casos) {
    auto r = ler_manifesto(c.texto);
    ASSERT_FALSE(r) << c.texto;
    EXPECT_EQ(r.error(), c.erro) << c.texto;
  }
  // The members of newer publishers.
  auto novo = ler_manifesto(
      R"({"versao":"1","exe":"e","total":1,"sequencia":18446744073709551615,"expira":"2030-12-31T23:59:58Z",)"
      R"("arquivos":[{"caminho":"a","tamanho":1,"sha256":"x","indice":")" + std::string(64, 'f') + R"("}]})");
  ASSERT_TRUE(novo) << novo.error();
  EXPECT_EQ(novo->sequencia, 18446744073709551615ull);
  EXPECT_EQ(escrever_hora_utc(novo->expira.value()), "2030-12-31T23:59:58Z");
  EXPECT_EQ(novo->arquivos[0].indice, std::string(64, 'f'));
  EXPECT_EQ(m->sequencia, std::nullopt);
  EXPECT_EQ(m->arquivos[0].indice, std::nullopt);

  // Anything but white space after the object, and broken JSON, give the reader's description.
  for (const std::string ruim : {R"({"versao":"1","exe":"e","total":1,"arquivos":[]} {})", R"({"versao":)", ""}) {
    auto r = ler_manifesto(ruim);
    ASSERT_FALSE(r) << ruim;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
}

TEST(Manifesto, AssinadoSemExeNomeiaOMembro) {
  ParChaves k;
  const std::string sem_exe = R"({"versao":"1","total":0,"arquivos":[]})";
  auto r = aceitar_manifesto(Envelope{sem_exe, codificar_base64(k.assinar(sem_exe))}, k.publica());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Manifesto inválido: missing field `exe`");
}

TEST(Manifesto, AninhamentoProfundoAssinadoDaUmTextoCurto) {
  // Nesting at a member read, at a member skipped, and in the file list.
  ParChaves k;
  const std::string fundo = std::string(60000, '[') + std::string(60000, ']');
  const std::string resto = R"("exe":"e","total":0,"arquivos":[])";
  for (const std::string& m : {R"({"versao":)" + fundo + "," + resto + "}", R"({"x":)" + fundo + R"(,"versao":"1",)" + resto + "}",
                               R"({"versao":"1","exe":"e","total":0,"arquivos":[)" + fundo + "]}"}) {
    auto r = aceitar_manifesto(Envelope{m, codificar_base64(k.assinar(m))}, k.publica());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Manifesto inválido: ")) << r.error().substr(0, 300);
    EXPECT_LT(r.error().size(), 300u) << r.error().substr(0, 300);
  }
}

TEST(Manifesto, FrescorContraASequenciaAceitaEAValidade) {
  using namespace std::chrono;
  const sys_seconds agora = floor<seconds>(system_clock::now());
  auto com = [](std::optional<std::uint64_t> seq, std::optional<sys_seconds> expira) {
    Manifesto m;
    m.sequencia = seq;
    m.expira = expira;
    return m;
  };
  const std::optional<std::uint64_t> nada;
  struct Caso {
    Manifesto m;
    std::optional<std::uint64_t> aceita;
    bool aceito;
  } casos[] = {
      {com(nada, std::nullopt), nada, true},        {com(1, std::nullopt), nada, true},
      {com(5, std::nullopt), 5, true},              {com(6, agora + 1s), 5, true},
      {com(4, std::nullopt), 5, false},             {com(nada, std::nullopt), 5, false},
      {com(5, agora), 5, false},                    {com(nada, agora - days(1)), nada, false},
      {com(nada, ler_hora_utc("9999-12-31T23:59:59Z")), nada, true},
  };
  for (const Caso& c : casos) {
    auto r = conferir_frescor(c.m, c.aceita, agora);
    EXPECT_EQ(r.has_value(), c.aceito) << c.m.sequencia.value_or(0) << " " << c.aceita.value_or(0);
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("Manifesto recusado: ")) << r.error();
    }
  }
  EXPECT_EQ(conferir_frescor(com(4, std::nullopt), 5, agora).error(),
            "Manifesto recusado: o servidor ofereceu a publicação 4, mais antiga que a publicação 5 já aceita "
            "neste computador. Por segurança, nada foi baixado.");
  EXPECT_EQ(conferir_frescor(com(9, ler_hora_utc("2024-03-05T14:07:00Z")), 5, agora).error(),
            "Manifesto recusado: a lista de arquivos do servidor venceu em 05/03/2024 às 14:07 (UTC). Por "
            "segurança, nada foi baixado. Se a data deste computador estiver errada, corrija-a e tente de novo.");
}

class CaminhoLocal : public teste::Isolado {};

TEST_F(CaminhoLocal, RegraDosCaminhos) {
  const std::string pasta = jogo().string();
  struct Caso {
    std::string caminho;
    bool aceito;
  };
  const Caso casos[] = {
      {"pasta/arquivo.bin", true},  {"Kelvora.exe", true},   {"a/./b", true},        {"a//b", true},
      {"a/", true},                 {"a/.", true},           {".oculto/x", true},    {"...", true},
      {"a/..b/c", true},            {" ../x", true},         {"", false},             {"pasta\\arquivo.bin", false},
      {"\\etc\\passwd", false},     {"/etc/passwd", false},  {"//x", false},         {"..", false},
      {"../fora", false},           {"a/../b", false},       {"a/..", false},        {"a/../../fora", false},
      {".", false},                 {"./a", false},          {".//a", false},        {"a/b/../../..", false},
      {std::string("..\0/x", 5), false},                     {std::string("a\0b", 3), false},
  };
  for (const Caso& c : casos) {
    auto r = caminho_local(c.caminho);
    if (c.aceito) {
      ASSERT_TRUE(r) << c.caminho;
      EXPECT_EQ(r->string(), pasta + "/" + c.caminho) << c.caminho;
    } else {
      ASSERT_FALSE(r) << c.caminho;
      EXPECT_EQ(r.error(), "caminho inválido no manifesto: " + c.caminho);
    }
  }
  // A long path is quoted in part.
  auto longo = caminho_local("../" + std::string(100000, 'x'));
  ASSERT_FALSE(longo);
  EXPECT_EQ(longo.error(), "caminho inválido no manifesto: ../" + std::string(197, 'x') + "…");
  // The game folder is read afresh on every call.
  teste::definir_ambiente("KELVORA_PASTA", "/outra/pasta");
  EXPECT_EQ(caminho_local("x/y").value().string(), "/outra/pasta/x/y");
}
