// The signed manifest: every failure message of its signature check, strict
// parsing, freshness and the path rule.
#include "apoio_atualizacao.hpp"
#include "update/ed25519.hpp"

using namespace kelvora;
using teste::ParChaves;

namespace {

const std::string MANIFESTO =
    R"({"versao":"1.2","exe":"Kelvora.exe","total":3,"arquivos":[{"caminho":"Kelvora.exe","tamanho":3,"sha256":"aa"}]})";

}  // namespace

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

// A large manifest read from a body handed over (decoded in place, its pages
// given back while the list is built) reads exactly as from a view: escapes and
// multi-byte characters across the slices, and an error's line and column.
TEST(Manifesto, LidoNoLugarIgualAoLidoDeUmaVista) {
  std::string texto = R"({"versao":"v\u00e9","exe":"K.exe","total":1,"arquivos":[)";
  for (int i = 0; i < 30000; ++i) {
    if (i) texto += ",\n";
    texto += R"({"caminho":"d/\"\\ é 😀 \u00e9 \ud83d\ude00 )" + std::to_string(i) + R"(","tamanho":)" +
             std::to_string(i) + R"(,"sha256":")" + std::string(64, "0123456789abcdef"[i % 16]) + "\"}";
  }
  const std::string bom = texto + "]}";
  const std::string ruim = texto + ",\n {\"caminho\":1}]}";
  const auto esperado = ler_manifesto(bom);
  ASSERT_TRUE(esperado) << esperado.error();
  ASSERT_EQ(esperado->arquivos.size(), 30000u);
  EXPECT_EQ(ler_manifesto_devolvendo(std::string(bom)), esperado);
  const auto erro = ler_manifesto(ruim);
  ASSERT_FALSE(erro);
  EXPECT_EQ(ler_manifesto_devolvendo(std::string(ruim)), erro);
  for (bool ascii : {false, true}) {
    const std::string corpo = kelvora::Json{{"assinatura", "x"}, {"manifesto", bom}}.dump(-1, ' ', ascii);
    const auto vista = ler_envelope(corpo);
    ASSERT_TRUE(vista) << vista.error();
    EXPECT_EQ(vista->manifesto, bom);
    EXPECT_EQ(ler_envelope_no_lugar(std::string(corpo)), vista) << ascii;
  }
  // A broken body is described as from a view.
  const std::string quebrado = R"({"manifesto":"a\ud83d","assinatura":"x"})";
  EXPECT_EQ(ler_envelope_no_lugar(std::string(quebrado)).error(), ler_envelope(quebrado).error());
}
