#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "apoio.hpp"
#include "settings.hpp"
#include "update/indices_guardados.hpp"
#include "update/state.hpp"

using namespace kelvora;
namespace fs = std::filesystem;

class EstadoArquivo : public teste::Isolado {
 protected:
  fs::path arquivo() const { return dados() / "estado.json"; }
};

const std::string HASH(64, 'a');

TEST_F(EstadoArquivo, SalvarCriaAPastaEGravaCompactoEmOrdem) {
  ASSERT_FALSE(fs::exists(dados()));
  Estado e;
  e.versao = "1.2";
  e.arquivos["data/x.grf"] = {10, 1700000000, HASH};
  ASSERT_TRUE(salvar_estado(e));
  EXPECT_EQ(teste::ler(arquivo()),
            R"({"versao":"1.2","arquivos":{"data/x.grf":[10,1700000000,")" + HASH + R"("]}})");
  EXPECT_FALSE(fs::exists(dados() / "estado.json.tmp"));
  EXPECT_EQ(carregar_estado(), e);

  // The highest accepted sequence, when there is one, after the version.
  e.sequencia = 7;
  ASSERT_TRUE(salvar_estado(e));
  EXPECT_EQ(teste::ler(arquivo()),
            R"({"versao":"1.2","sequencia":7,"arquivos":{"data/x.grf":[10,1700000000,")" + HASH + R"("]}})");
  EXPECT_EQ(carregar_estado(), e);

  e.versao.reset();
  e.sequencia.reset();
  ASSERT_TRUE(salvar_estado(e));
  EXPECT_EQ(teste::ler(arquivo()).substr(0, 25), R"({"versao":null,"arquivos")");
  EXPECT_EQ(carregar_estado(), e);
}

TEST_F(EstadoArquivo, LeituraTolerante) {
  const std::string rec = R"([1,2,")" + HASH + R"("])";
  struct Caso {
    const char* nome;
    std::string texto;
    bool vazio;
  } casos[] = {
      {"so arquivos", R"({"arquivos":{"a":)" + rec + "}}", false},
      {"membro desconhecido", R"({"versao":"v","x":[1],"arquivos":{}})", false},
      {"membros desconhecidos de launchers novos", R"({"versao":"v","novo":{"a":[{"b":null}]},"sequencia":3,"arquivos":{}})", false},
      {"sequencia texto", R"({"versao":"v","sequencia":"3","arquivos":{}})", true},
      {"versao numero", R"({"versao":1,"arquivos":{}})", true},
      {"sem arquivos", R"({"versao":"v"})", true},
      {"registro de dois itens", R"({"arquivos":{"a":[1,2]}})", true},
      {"tamanho negativo", R"({"arquivos":{"a":[-1,2,")" + HASH + R"("]}})", true},
      {"tamanho fracionario", R"({"arquivos":{"a":[1.5,2,")" + HASH + R"("]}})", true},
      {"maior que 64 bits", R"({"arquivos":{"a":[18446744073709551616,2,")" + HASH + R"("]}})", true},
      {"hash numero", R"({"arquivos":{"a":[1,2,3]}})", true},
      {"valor extra depois", R"({"arquivos":{}} {})", true},
      {"truncado", R"({"versao":"v","arquivos":{"a":[1,)", true},
      {"membro repetido", R"({"versao":"a","versao":"b","arquivos":{}})", true},
      {"registro repetido", R"({"arquivos":{"a":)" + rec + R"(,"a":)" + rec + "}}", true},
      {"nao objeto", "[]", true},
      {"vazio", "", true},
      {"lixo binario", std::string("\x00\xff{", 3), true},
  };
  for (const auto& c : casos) {
    teste::escrever(arquivo(), c.texto);
    const Estado e = carregar_estado();
    EXPECT_EQ(e.arquivos.empty() && !e.versao, c.vazio) << c.nome;
  }
  fs::remove(arquivo());
  EXPECT_EQ(carregar_estado(), Estado{});
}

TEST_F(EstadoArquivo, IndicesDosArquivosIdaEVoltaEPoda) {
  const std::string I1(64, '1'), I2(64, '2');
  Estado e;
  e.versao = "3";
  e.arquivos["a.pak"] = {10, 20, HASH, I1};
  e.arquivos["b.txt"] = {1, 2, HASH};
  e.arquivos["c.pak"] = {3, 4, HASH, I2};
  ASSERT_TRUE(salvar_estado(e));
  // The records stay three-item arrays, as older launchers read them; the
  // indices go in a member of their own, which those launchers skip.
  EXPECT_EQ(teste::ler(arquivo()), R"({"versao":"3","arquivos":{"a.pak":[10,20,")" + HASH + R"("],"b.txt":[1,2,")" +
                                       HASH + R"("],"c.pak":[3,4,")" + HASH + R"("]},"indices":{"a.pak":")" + I1 +
                                       R"(","c.pak":")" + I2 + R"("}})");
  EXPECT_EQ(carregar_estado(), e);

  // An older state file has none; an index for a path without a record, or that
  // is not a hash, is dropped; the member may come before the records.
  const std::string rec = R"([1,2,")" + HASH + R"("])";
  teste::escrever(arquivo(), R"({"versao":"v","arquivos":{"a":)" + rec + "}}");
  EXPECT_FALSE(carregar_estado().arquivos.at("a").indice);
  teste::escrever(arquivo(), R"({"indices":{"a":")" + I1 + R"(","b":")" + I2 + R"(","c":"AB"},"arquivos":{"a":)" +
                                 rec + R"(,"c":)" + rec + "}}");
  const Estado lido = carregar_estado();
  EXPECT_EQ(lido.arquivos.size(), 2u);
  EXPECT_EQ(lido.arquivos.at("a").indice, I1);
  EXPECT_FALSE(lido.arquivos.at("c").indice);
  // Another shape is skipped with the records kept; a repeated member is refused as any other.
  for (const std::string& outro : {R"({"indices":[1],"arquivos":{"a":)" + rec + "}}",
                                  R"({"indices":{"a":{"v":2}},"arquivos":{"a":)" + rec + "}}"}) {
    teste::escrever(arquivo(), outro);
    ASSERT_TRUE(carregar_estado().arquivos.contains("a")) << outro;
    EXPECT_FALSE(carregar_estado().arquivos.at("a").indice);
  }
  teste::escrever(arquivo(), R"({"indices":{},"indices":{},"arquivos":{"a":)" + rec + "}}");
  EXPECT_EQ(carregar_estado(), Estado{});

  // Pruning after a save keeps only the kept indices the state names (saving
  // alone touches none: a run's first save does not name its release's yet).
  for (const auto& nome : {I1, I2, std::string(64, '3')}) teste::escrever(dados() / "indices" / nome.substr(0, 2) / nome, "x");
  e.arquivos.erase("c.pak");
  ASSERT_TRUE(salvar_estado(e));
  EXPECT_TRUE(fs::exists(dados() / "indices" / "22" / I2));
  podar_indices(e);
  EXPECT_TRUE(fs::exists(dados() / "indices" / "11" / I1));
  EXPECT_FALSE(fs::exists(dados() / "indices" / "22" / I2));
  EXPECT_FALSE(fs::exists(dados() / "indices" / "33" / std::string(64, '3')));
}

// The records a run adds as it saves are written as if they were in the map:
// the same bytes, in path order among the others; pruning counts their indices.
TEST_F(EstadoArquivo, AcrescimosSaemComoSeEstivessemNoMapa) {
  const std::string I1(64, '1'), I2(64, '2');
  Estado base;
  base.versao = "4";
  base.arquivos["b"] = {2, 20, HASH};
  base.arquivos["d"] = {4, 40, "x", I1};
  // Digests that are not 64 lower-case digits go out as they came in.
  const std::vector<std::pair<std::string, Registro>> novos = {
      {"a", {1, 10, std::string(64, 'A')}}, {"c", {3, 30, HASH, I2}}, {"e", {5, 50, std::string(70, 'f')}}};
  const Acrescimos acrescimos{novos.size(), [&](std::size_t k) {
                                return std::pair<std::string_view, Registro>(novos[k].first, novos[k].second);
                              }};
  Estado inteiro = base;
  for (const auto& [c, r] : novos) inteiro.arquivos[c] = r;
  EXPECT_EQ(codificar_estado(base, acrescimos), codificar_estado(inteiro));
  ASSERT_TRUE(salvar_estado(base, acrescimos));
  EXPECT_EQ(teste::ler(arquivo()), codificar_estado(inteiro));
  EXPECT_EQ(carregar_estado(), inteiro);
  // Only the map, or only the additions.
  EXPECT_EQ(codificar_estado(Estado{.arquivos = {}}, acrescimos),
            codificar_estado(Estado{.arquivos = {novos.begin(), novos.end()}}));

  for (const auto& nome : {I1, I2, std::string(64, '3')}) teste::escrever(dados() / "indices" / nome.substr(0, 2) / nome, "x");
  podar_indices(base, acrescimos);
  EXPECT_TRUE(fs::exists(dados() / "indices" / "11" / I1));
  EXPECT_TRUE(fs::exists(dados() / "indices" / "22" / I2));
  EXPECT_FALSE(fs::exists(dados() / "indices" / "33" / std::string(64, '3')));
}

TEST_F(EstadoArquivo, SobraDeTmpEIgnoradaESobrescrita) {
  teste::escrever(dados() / "estado.json.tmp", "lixo");
  EXPECT_EQ(carregar_estado(), Estado{});
  Estado e;
  e.versao = "2";
  ASSERT_TRUE(salvar_estado(e));
  EXPECT_EQ(carregar_estado(), e);
  EXPECT_FALSE(fs::exists(dados() / "estado.json.tmp"));
}

TEST_F(EstadoArquivo, LeitorDuranteGravacoesVeAntigoOuNovo) {
  Estado a, b;
  a.versao = "a";
  b.versao = "b";
  for (int i = 0; i < 2000; ++i) b.arquivos["pasta/arquivo" + std::to_string(i)] = {1, 2, HASH};
  ASSERT_TRUE(salvar_estado(a));
  std::atomic<bool> parar{false};
  std::atomic<int> ruins{0}, lidos{0};
  std::thread leitor([&] {
    while (!parar) {
      const Estado e = carregar_estado();
      if (!(e == a || e == b)) ++ruins;
      ++lidos;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(salvar_estado(i % 2 ? a : b));
  parar = true;
  leitor.join();
  EXPECT_EQ(ruins, 0);
  EXPECT_GT(lidos, 0);
}

TEST_F(EstadoArquivo, FalhaAoSalvarDevolveOTextoDoSistemaEMantemOAntigo) {
  Estado e;
  e.versao = "velho";
  ASSERT_TRUE(salvar_estado(e));
  // A folder where the temporary file should go makes the write fail.
  fs::create_directories(dados() / "estado.json.tmp");
  Estado novo;
  novo.versao = "novo";
  auto r = salvar_estado(novo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(carregar_estado(), e);
}

TEST_F(EstadoArquivo, TempoDeModificacao) {
  const fs::path f = tmp / "f";
  teste::escrever(f, "x");
  fs::last_write_time(f, fs::file_time_type::clock::from_sys(
                             std::chrono::sys_seconds(std::chrono::seconds(1700000000)) +
                             std::chrono::milliseconds(900)));
  EXPECT_EQ(tempo_modificacao(f), 1700000000u);
  fs::last_write_time(f, fs::file_time_type::clock::from_sys(
                             std::chrono::sys_seconds(std::chrono::seconds(-5))));
  EXPECT_EQ(tempo_modificacao(f), 0u);
  EXPECT_EQ(tempo_modificacao(tmp / "nao-existe"), 0u);
}

// A link planted at the temporary file's name is replaced, never written through.
TEST_F(EstadoArquivo, LinkNoTemporarioNaoEseguido) {
  const fs::path fora = tmp / "fora.txt";
  teste::escrever(fora, "de outra pessoa");
  fs::create_directories(dados());
  fs::create_symlink(fora, dados() / "estado.json.tmp");
  Estado e;
  e.versao = "3";
  ASSERT_TRUE(salvar_estado(e));
  EXPECT_EQ(teste::ler(fora), "de outra pessoa");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dados() / "estado.json")));
  EXPECT_EQ(carregar_estado(), e);
  // A dangling one makes no file where it points.
  fs::create_symlink(tmp / "nada.txt", dados() / "estado.json.tmp");
  ASSERT_TRUE(salvar_estado(e));
  EXPECT_FALSE(fs::exists(tmp / "nada.txt"));
}

// A named pipe as the state file is no state, at once: nothing waits for a
// writer. A watcher opens the pipe's writing end whenever a reader waits on it
// (which is only possible then), noting it and releasing the reader.
TEST_F(EstadoArquivo, EstadoQueEUmCanoNuncaBloqueia) {
  fs::create_directories(dados());
  const fs::path cano = dados() / "estado.json";
  ASSERT_EQ(::mkfifo(cano.c_str(), 0600), 0);
  std::atomic<bool> fim{false}, bloqueou{false};
  std::thread vigia([&] {
    while (!fim) {
      const int fd = ::open(cano.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        bloqueou = true;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_EQ(carregar_estado(), Estado{});
  auto s = teste::rodar("kelvora-comando", {"info"});
  fim = true;
  vigia.join();
  EXPECT_FALSE(bloqueou);
  EXPECT_EQ(s.status, 0);
  EXPECT_NE(s.out.find(R"("versao_local":null)"), std::string::npos) << s.out;
  // Saving replaces it with a regular file.
  Estado e;
  e.versao = "1";
  ASSERT_TRUE(salvar_estado(e));
  EXPECT_EQ(carregar_estado(), e);
}
