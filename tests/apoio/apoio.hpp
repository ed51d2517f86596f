#pragma once
// Test support: temporary folders, an isolated environment, running the tools.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace teste {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything inside at the end.
class PastaTemp {
 public:
  PastaTemp();
  ~PastaTemp();
  PastaTemp(const PastaTemp&) = delete;
  PastaTemp& operator=(const PastaTemp&) = delete;
  const fs::path& caminho() const { return caminho_; }
  fs::path operator/(const fs::path& p) const { return caminho_ / p; }

 private:
  fs::path caminho_;
};

// Sets (or, with nullopt, removes) an environment variable.
void definir_ambiente(const std::string& nome, std::optional<std::string> valor);

// Base fixture: HOME, XDG_DATA_HOME and KELVORA_PASTA inside a temporary folder,
// KELVORA_BASE at a closed loopback port, KELVORA_TESTE_AUTO removed.
class Isolado : public ::testing::Test {
 protected:
  Isolado();
  ~Isolado() override;
  PastaTemp tmp;
  fs::path home() const { return tmp / "home"; }
  fs::path dados() const { return tmp / "dados" / "kelvora"; }
  fs::path jogo() const { return tmp / "jogo"; }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> salvo_;
};

void escrever(const fs::path& arquivo, std::string_view bytes);
std::string ler(const fs::path& arquivo);

struct Saida {
  int status = -1;  // exit status, or -1 when killed
  std::string out;
  std::string err;
};

// Runs a program of the build folder (e.g. "kelvora-comando") with arguments and
// extra environment variables, and collects its output.
Saida rodar(const std::string& programa, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& ambiente = {});

// What starting a program needs: a program of the build folder (a bare name) or
// a path, its argument vector, and the current environment with `ambiente` put
// over it. Not copyable: argv and envp point into the strings.
struct Linha {
  Linha(const std::string& programa, const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, std::string>>& ambiente);
  Linha(const Linha&) = delete;
  Linha& operator=(const Linha&) = delete;
  std::string caminho;
  std::vector<std::string> argv_s, env_s;
  std::vector<char*> argv, envp;
};

// Starts a program as rodar() does, without waiting, its output thrown away: for
// tests that kill it at moments they choose.
pid_t iniciar(const std::string& programa, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& ambiente = {});
// SIGKILL, then reaps it; the wait status.
int matar(pid_t pid);

// n bytes that do not compress, the same for the same seed.
std::string aleatorio(std::size_t n, unsigned semente);

// The build folder and the source folder.
fs::path pasta_build();
fs::path pasta_fonte();

}  // namespace teste
