// The JSON reader of the update engine, status and news: it accepts exactly what
// the JSON library accepts with members given once (checked on hand-made
// documents and thousands of mutations, the records' values compared with ones
// built from the library's tree), and hostile bodies cost memory bounded by
// their size and time linear in it.
#include <algorithm>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <functional>
#include <random>
#include <set>

#include "apoio_atualizacao.hpp"
#include "server/news.hpp"
#include "update/state.hpp"

using namespace kelvora;

namespace {

const std::vector<std::string> MANIFESTOS = {
    R"({"versao":"1.0","exe":"Kelvora.exe","total":10,"arquivos":[{"caminho":"Kelvora.exe","tamanho":10,"sha256":"ab"}]})",
    R"({"versao":"","exe":"","total":0,"arquivos":[]})",
    " \n\t{ \"arquivos\" : [ { \"sha256\" : \"x\" , \"tamanho\" : 0 , \"caminho\" : \"a/b\" , \"preservar\" : true } ,"
    "{\"caminho\":\"c\",\"tamanho\":18446744073709551615,\"sha256\":\"y\",\"preservar\":false}],"
    "\"total\":18446744073709551615,\"exe\":\"e\",\"versao\":\"v\"}\r\n",
    R"({"versao":"\u00e7\ud83d\ude00\"\\\/\b\f\n\r\t\u0000","exe":"ação/ç.exe 😀","total":1,"arquivos":[{"caminho":"\u0041","tamanho":1,"sha256":"z"}]})",
    R"({"extra":{"a":[1,{"b":null}],"c":-1.5e3},"versao":"1","exe":"e","total":1,"arquivos":[{"caminho":"a","tamanho":1,"sha256":"x","novo":[true]}],"fim":"x"})",
    R"({"versao":"2","sequencia":7,"expira":"2031-02-28T23:59:59Z","exe":"e","total":1,"arquivos":[{"caminho":"a","tamanho":1,"sha256":"x","indice":"ff"}]})",
};

const std::vector<std::string> ENVELOPES = {
    R"({"manifesto":"{\"versao\":\"1\"}","assinatura":"AAAA"})",
    R"( {"assinatura":"","manifesto":""} )",
    R"({"manifesto":"\u00e7\ud83d\ude00 \\ \" \n","assinatura":"x","extra":{"y":[1,2,{"z":null,"\u0079":0}]}})",
};

const std::vector<std::string> ESTADOS = {
    R"({"versao":"1.0","arquivos":{"a":[1,2,"x"],"b/c":[0,0,""]}})",
    R"({"versao":null,"arquivos":{}})",
    R"({"arquivos":{"\u00e7\"x":[18446744073709551615,3,"y"]}})",
    R"( { "arquivos" : { "a" : [ 1 , 2 , "x" ] } , "versao" : "v" , "outro" : [ { "q" : 1 } ] } )",
    R"({"versao":"v","sequencia":12,"arquivos":{"a":[1,2,"x"]},"novo":{"a":1}})",
};

// The library's reading, with a member given twice refused: the reference.
std::optional<Json> biblioteca(const std::string& t) {
  struct Repetido {};
  std::vector<std::set<std::string>> objetos;
  auto observar = [&](int, Json::parse_event_t ev, Json& v) {
    if (ev == Json::parse_event_t::object_start) objetos.emplace_back();
    if (ev == Json::parse_event_t::object_end && !objetos.empty()) objetos.pop_back();
    if (ev == Json::parse_event_t::key && !objetos.back().insert(v.get<std::string>()).second) throw Repetido{};
    return true;
  };
  try {
    return Json::parse(t, observar);
  } catch (...) {
    return std::nullopt;
  }
}

bool natural(const Json& v) { return v.is_number_unsigned(); }

// The records as the library's tree gives them (what the launcher read before).
std::optional<Manifesto> manifesto_ref(const std::string& t) {
  auto j = biblioteca(t);
  if (!j || !j->is_object()) return std::nullopt;
  Manifesto m;
  auto texto = [](const Json& o, const char* n, std::string& d) {
    if (!o.contains(n) || !o[n].is_string()) return false;
    d = o[n].get<std::string>();
    return true;
  };
  if (!texto(*j, "versao", m.versao) || !texto(*j, "exe", m.exe)) return std::nullopt;
  if (!j->contains("total") || !natural((*j)["total"])) return std::nullopt;
  m.total = (*j)["total"];
  if (j->contains("sequencia")) {
    if (!natural((*j)["sequencia"]) || (*j)["sequencia"] == 0) return std::nullopt;
    m.sequencia = (*j)["sequencia"].get<std::uint64_t>();
  }
  if (j->contains("expira")) {
    if (!(*j)["expira"].is_string()) return std::nullopt;
    m.expira = ler_hora_utc((*j)["expira"].get<std::string>());
    if (!m.expira) return std::nullopt;
  }
  if (!j->contains("arquivos") || !(*j)["arquivos"].is_array()) return std::nullopt;
  for (const Json& o : (*j)["arquivos"]) {
    Arquivo a;
    std::string sha, indice;
    if (!o.is_object() || !texto(o, "caminho", a.caminho) || !texto(o, "sha256", sha)) return std::nullopt;
    a.sha256 = sha;
    if (!o.contains("tamanho") || !natural(o["tamanho"])) return std::nullopt;
    a.tamanho = o["tamanho"];
    if (o.contains("preservar")) {
      if (!o["preservar"].is_boolean()) return std::nullopt;
      a.preservar = o["preservar"];
    }
    if (o.contains("indice")) {
      if (!texto(o, "indice", indice)) return std::nullopt;
      a.indice = indice;
    }
    m.arquivos.push_back(a);
  }
  return m;
}

std::optional<Envelope> envelope_ref(const std::string& t) {
  auto j = biblioteca(t);
  if (!j || !j->is_object()) return std::nullopt;
  for (const char* n : {"manifesto", "assinatura"})
    if (!j->contains(n) || !(*j)[n].is_string()) return std::nullopt;
  return Envelope{(*j)["manifesto"], (*j)["assinatura"]};
}

std::optional<Estado> estado_ref(const std::string& t) {
  auto j = biblioteca(t);
  if (!j || !j->is_object() || !j->contains("arquivos") || !(*j)["arquivos"].is_object()) return std::nullopt;
  Estado e;
  if (j->contains("versao") && !(*j)["versao"].is_null()) {
    if (!(*j)["versao"].is_string()) return std::nullopt;
    e.versao = (*j)["versao"].get<std::string>();
  }
  if (j->contains("sequencia")) {
    if (!natural((*j)["sequencia"])) return std::nullopt;
    e.sequencia = (*j)["sequencia"].get<std::uint64_t>();
  }
  for (const auto& [c, r] : (*j)["arquivos"].items()) {
    if (!r.is_array() || r.size() != 3 || !natural(r[0]) || !natural(r[1]) || !r[2].is_string()) return std::nullopt;
    e.arquivos[c] = Registro{r[0], r[1], r[2].get<std::string>()};
  }
  return e;
}

bool leitor_aceita(const std::string& t) {
  LeitorJson l(t);
  return l.pular() && l.terminar();
}

template <class Nosso, class Ref>
void comparar(const std::string& doc, Nosso nosso, Ref ref, int& aceitos) {
  // The document as a whole: accepted by the reader exactly when the library accepts it.
  ASSERT_EQ(leitor_aceita(doc), biblioteca(doc).has_value()) << testing::PrintToString(doc);
  auto r = nosso(doc);
  auto g = ref(doc);
  if (g) ++aceitos;
  ASSERT_EQ(r.has_value(), g.has_value()) << testing::PrintToString(doc);
  if (r) {
    ASSERT_TRUE(*r == *g) << testing::PrintToString(doc);
  }
}

auto manifesto_nosso = [](const std::string& t) { return ler_manifesto(t); };
auto envelope_nosso = [](const std::string& t) { return ler_envelope(t); };

// Random edits with the characters that matter to JSON.
std::vector<std::string> mutacoes(const std::string& base, int quantas, unsigned semente) {
  static const std::string ALFABETO = "{}[]\",:\\/0123456789-.eEtrufalsn \t\n\x01\x7f\xc3\xa7\xed\xa0\x80\xff\xf0\x9f";
  std::mt19937 g(semente);
  std::vector<std::string> v;
  for (int i = 0; i < quantas; ++i) {
    std::string s = base;
    const int edicoes = 1 + static_cast<int>(g() % 3);
    for (int e = 0; e < edicoes && !s.empty(); ++e) {
      const std::size_t pos = g() % s.size();
      const char c = ALFABETO[g() % ALFABETO.size()];
      switch (g() % 4) {
        case 0: s.erase(pos, 1); break;
        case 1: s.insert(pos, 1, c); break;
        case 2: s[pos] = c; break;
        case 3: s.insert(pos, s.substr(g() % s.size(), 1 + g() % 12)); break;
      }
    }
    v.push_back(std::move(s));
  }
  return v;
}

// An envelope whose ignored member `x` holds `valor`, built in one allocation.
std::string envelope_com(std::size_t tamanho, const std::function<void(std::string&)>& valor) {
  std::string t;
  t.reserve(tamanho + 64);
  t += R"({"manifesto":"m","assinatura":"a","x":)";
  valor(t);
  t += "}";
  return t;
}

// `n` copies of `item` separated by commas, in brackets.
void lista_de(std::string& t, const std::string& item, std::size_t n) {
  t += '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) t += ',';
    t += item;
  }
  t += ']';
}

// How much the peak resident memory grew while `ler` ran, in a child process
// that first builds the text (so the text itself is not counted).
long crescimento_de_pico(const std::function<std::string()>& fazer, const std::function<void(const std::string&)>& ler) {
  int canal[2];
  if (::pipe(canal) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string t = fazer();
    rusage antes{}, depois{};
    ::getrusage(RUSAGE_SELF, &antes);
    ler(t);
    ::getrusage(RUSAGE_SELF, &depois);
    const long kib = depois.ru_maxrss - antes.ru_maxrss;
    (void)!::write(canal[1], &kib, sizeof kib);
    ::_exit(0);
  }
  ::close(canal[1]);
  long kib = -1;
  if (::read(canal[0], &kib, sizeof kib) != sizeof kib) kib = -1;
  ::close(canal[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return kib < 0 ? -1 : kib * 1024;
}

// Processor time of `f`, the least of a few runs (the least is the least disturbed).
double tempo_cpu(const std::function<void()>& f) {
  double menor = 1e9;
  for (int i = 0; i < 5; ++i) {
    timespec a{}, b{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    f();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    menor = std::min(menor, static_cast<double>(b.tv_sec - a.tv_sec) + 1e-9 * static_cast<double>(b.tv_nsec - a.tv_nsec));
  }
  return menor;
}

}  // namespace

TEST(LeitorJson, DocumentosFeitosAMao) {
  int aceitos = 0;
  for (const auto& d : MANIFESTOS) comparar(d, manifesto_nosso, manifesto_ref, aceitos);
  EXPECT_EQ(aceitos, static_cast<int>(MANIFESTOS.size()));
  aceitos = 0;
  for (const auto& d : ENVELOPES) comparar(d, envelope_nosso, envelope_ref, aceitos);
  EXPECT_EQ(aceitos, static_cast<int>(ENVELOPES.size()));
  aceitos = 0;
  for (const auto& d : ESTADOS) comparar(d, decodificar_estado, estado_ref, aceitos);
  EXPECT_EQ(aceitos, static_cast<int>(ESTADOS.size()));
  // What the launcher writes, it reads back.
  Estado e;
  e.versao = "2.0";
  e.sequencia = 9;
  e.arquivos["x/y"] = {1, 2, "z"};
  e.arquivos["\"q\\"] = {3, 4, "w"};
  EXPECT_EQ(decodificar_estado(codificar_estado(e)), e);
  // A member given twice, however far apart and however written, anywhere.
  for (const std::string repetido : {R"({"a":1,"b":{"c":[{"d":1,"e":2,"\u0064":3}]}})", R"([{"x":1,"y":2,"x":1}])",
                                     R"({"é":1,"\u00e9":2})"})
    EXPECT_FALSE(leitor_aceita(repetido)) << repetido;
  EXPECT_TRUE(leitor_aceita(R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})"));
  // Numbers a double cannot hold are refused, as the library refuses them.
  for (const std::string& numero : std::vector<std::string>{"1e308", "1.7976931348623157e308", "-1.7976931348623158e308", "1.8e308",
                                   "1e309", "-1e400", "1e-400", "0.0000e999999999999", std::string(400, '9'),
                                   "0." + std::string(1000, '0') + "1e1300", "1" + std::string(300, '0') + "e8"}) {
    const std::string doc = "[" + numero + "]";
    EXPECT_EQ(leitor_aceita(doc), biblioteca(doc).has_value()) << numero.substr(0, 40);
  }
}

TEST(LeitorJson, MutacoesAceitasIgualmente) {
  unsigned semente = 1;
  int aceitos = 0;
  for (const auto& d : MANIFESTOS)
    for (const auto& m : mutacoes(d, 3000, semente++)) comparar(m, manifesto_nosso, manifesto_ref, aceitos);
  for (const auto& d : ENVELOPES)
    for (const auto& m : mutacoes(d, 3000, semente++)) comparar(m, envelope_nosso, envelope_ref, aceitos);
  for (const auto& d : ESTADOS)
    for (const auto& m : mutacoes(d, 3000, semente++)) comparar(m, decodificar_estado, estado_ref, aceitos);
  // Enough mutations stay valid (white space, digits, letters in strings) to mean something.
  EXPECT_GT(aceitos, 1000);
}

TEST(LeitorJson, AninhamentoAlemDoLimiteRecusadoComDescricao) {
  auto fundo = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto env = envelope_com(0, [&](std::string& t) { t += fundo(PROFUNDIDADE_MAXIMA_JSON - 1); });
  EXPECT_TRUE(ler_envelope(env)) << ler_envelope(env).error();
  for (int n : {PROFUNDIDADE_MAXIMA_JSON, 200000}) {
    env = envelope_com(0, [&](std::string& t) { t += fundo(n); });
    auto e = ler_envelope(env);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "parse error at line 1, column " + std::to_string(38 + PROFUNDIDADE_MAXIMA_JSON) +
                             ": nesting deeper than 256 levels");
  }
  // A corrupt state file of nested arrays is no state.
  EXPECT_FALSE(decodificar_estado(R"({"arquivos":{},"x":)" + fundo(1 << 20) + "}"));
}

TEST(LeitorJson, CorposHostisDe64MiBCustamPoucaMemoria) {
  const std::size_t N = 64u << 20;
  struct Caso {
    const char* nome;
    std::function<std::string()> fazer;
  };
  const Caso casos[] = {
      {"listas aninhadas", [&] { return envelope_com(N, [&](std::string& t) { t.append(N / 2, '['); t.append(N / 2, ']'); }); }},
      {"objetos vazios", [&] { return envelope_com(N, [&](std::string& t) { lista_de(t, "{}", N / 3); }); }},
      {"listas vazias em objetos", [&] { return envelope_com(N, [&](std::string& t) { lista_de(t, R"({"a":[],"b":{}})", N / 16); }); }},
      {"membros distintos num objeto", [&] {
         return envelope_com(N, [&](std::string& t) {
           t += '{';
           for (std::size_t i = 0; t.size() < N; ++i) {
             if (i) t += ',';
             t += '"' + std::to_string(i) + "\":0";
           }
           t += '}';
         });
       }},
      {"manifesto com escapes", [&] {
         std::string t;
         t.reserve(N + 64);
         t += R"({"assinatura":"a","manifesto":")";
         while (t.size() < N) t += "\\u00e7\\n";
         t += "\"}";
         return t;
       }},
  };
  for (const Caso& c : casos) {
    const long cresceu = crescimento_de_pico(c.fazer, [](const std::string& t) { (void)ler_envelope(t); });
    ASSERT_GE(cresceu, 0) << c.nome;
    // Within twice the body: with the body itself, far below 256 MB.
    EXPECT_LT(cresceu, static_cast<long>(2 * N)) << c.nome << ": " << (cresceu >> 20) << " MiB";
  }
}

TEST(LeitorJson, TempoLinearNoTamanho) {
  // Time for 4n items at most 8 times the time for n, as a ratio measured here:
  // linear reading gives about 4, quadratic 16; the margin absorbs a loaded machine.
  struct Caso {
    const char* nome;
    std::function<std::string(std::size_t)> fazer;
    std::function<void(const std::string&)> ler;
    // Large enough that both sizes are well past the processor's caches.
    std::size_t n = 100000;
  };
  auto envelope_de = [](const std::string& item) {
    return [item](std::size_t k) { return envelope_com(k * (item.size() + 1), [&](std::string& t) { lista_de(t, item, k); }); };
  };
  auto noticias_de = [](std::size_t k) {
    std::string t;
    lista_de(t, "{}", k);
    return t;
  };
  auto estado_de = [](std::size_t k) {
    std::string t = R"({"versao":"1","arquivos":{)";
    for (std::size_t i = 0; i < k; ++i) t += (i ? ",\"" : "\"") + std::to_string(i) + "\":[1,2,\"x\"]";
    return t + "}}";
  };
  const Caso casos[] = {
      {"envelope: objetos vazios", envelope_de("{}"), [](const std::string& t) { ASSERT_TRUE(ler_envelope(t)); }},
      {"envelope: objetos com membros", envelope_de(R"({"a":{"b":[1,"c"]},"d":null})"),
       [](const std::string& t) { ASSERT_TRUE(ler_envelope(t)); }},
      {"noticias: objetos vazios", noticias_de, [](const std::string& t) { ASSERT_FALSE(ler_noticias(t).empty()); },
       400000},
      {"estado: registros", estado_de, [](const std::string& t) { ASSERT_TRUE(decodificar_estado(t)); }},
  };
  for (const Caso& c : casos) {
    const std::string um = c.fazer(c.n), quatro = c.fazer(4 * c.n);
    // The least of three runs each: a loaded machine only ever adds time.
    double t1 = 1e9, t4 = 1e9;
    for (int i = 0; i < 3; ++i) {
      t1 = std::min(t1, tempo_cpu([&] { c.ler(um); }));
      t4 = std::min(t4, tempo_cpu([&] { c.ler(quatro); }));
    }
    EXPECT_LE(t4 / t1, 8.0) << c.nome << ": " << t1 << " s for n, " << t4 << " s for 4n";
  }
}
