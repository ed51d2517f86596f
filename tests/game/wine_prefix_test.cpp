// The Wine prefix preparation, observed through a logging fake `wine`.
#include <cerrno>
#include <functional>

#include "game/wine_prefix.hpp"
#include "resultado.hpp"
#include "wine_falso.hpp"

using namespace teste;
using kelvora::erro_so;

namespace {

using Args = std::vector<std::string>;

// Written out by hand: the game client reads exactly these keys, names, types and data.
std::vector<Args> preparacao_esperada() {
  const std::vector<Args> cliente = {
      {"ISFULLSCREENMODE", "REG_DWORD", "0"},
      {"WIDTH", "REG_DWORD", "1024"},
      {"HEIGHT", "REG_DWORD", "768"},
      {"BITPERPIXEL", "REG_DWORD", "32"},
      {"DEVICECNT", "REG_DWORD", "0"},
      {"MODECNT", "REG_DWORD", "0"},
      {"GUIDDRIVER", "REG_BINARY", "00000000000000000000000000000000"},
      {"GUIDDEVICE", "REG_BINARY", "e03de684aa46cf11816f0000c020156e"},
      {"SPRITEMODE", "REG_DWORD", "2"},
      {"TEXTUREMODE", "REG_DWORD", "2"},
      {"SOUNDMODE", "REG_DWORD", "1"},
      {"SPEAKERTYPE", "REG_DWORD", "0"},
      {"DIGITALRATETYPE", "REG_DWORD", "2"},
      {"DIGITALBITSTYPE", "REG_DWORD", "1"},
      {"MouseExclusive", "REG_DWORD", "0"},
  };
  auto reg = [](std::string chave, std::string nome, std::string tipo, std::string dado) {
    return Args{"reg", "add", chave, "/v", nome, "/t", tipo, "/d", dado, "/f"};
  };
  std::vector<Args> v{{"wineboot", "-i"}};
  for (const char* raiz : {"HKCU", "HKLM"})
    for (const auto& c : cliente)
      v.push_back(reg(std::string(raiz) + "\\Software\\Gravity Soft\\RenewSetup", c[0], c[1], c[2]));
  v.push_back(reg("HKLM\\Software\\Gravity Soft\\Ragnarok", "BITWISE", "REG_DWORD", "1"));
  v.push_back(reg("HKLM\\Software\\Gravity Soft\\Ragnarok", "CHECKSAVE", "REG_DWORD", "1"));
  v.push_back(reg("HKCU\\Software\\Wine\\Direct3D", "renderer", "REG_SZ", "gl"));
  v.push_back(reg("HKCU\\Software\\Wine\\X11 Driver", "Decorated", "REG_SZ", "N"));
  return v;
}

std::vector<Args> so_args(const std::vector<Execucao>& e) {
  std::vector<Args> v;
  for (const auto& x : e) v.push_back(x.args);
  return v;
}

}  // namespace

class Prefixo : public WineFalso {};

TEST_F(Prefixo, PrimeiraPartidaPreparaNaOrdemEDepoisAbreOJogo) {
  const auto wine = instalar_wine(bin());
  instalar_jogo();
  // Inherited values of the first two are replaced; WINEARCH passes through for a plain "wine".
  definir_ambiente("WINEPREFIX", (tmp / "outro-prefixo").string());
  definir_ambiente("WINEDEBUG", "+relay");
  definir_ambiente("WINEARCH", "win64");
  // The game folder lives apart from the launcher data folder.
  ASSERT_NE(jogo().parent_path(), dados());

  ASSERT_TRUE(jogar().has_value());
  pid_jogo();

  const auto runs = execucoes();
  ASSERT_EQ(runs.size(), 36u);
  auto esperado = preparacao_esperada();
  ASSERT_EQ(esperado.size(), 35u);
  esperado.push_back({"Kelvora.exe"});
  EXPECT_EQ(so_args(runs), esperado);

  const std::string aqui = fs::canonical(fs::current_path()).string();
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].programa, wine.string());
    EXPECT_EQ(runs[i].prefixo, prefixo().string());
    // Wine's error messages stay on for the preparation (they go to the log); off for the game.
    EXPECT_EQ(runs[i].debug, i < 35 ? "fixme-all" : "-all");
    EXPECT_EQ(runs[i].arch, "win64");
    // The launcher's locale is C here: Wine gets a UTF-8 one.
    EXPECT_EQ(runs[i].lc_all, "C.UTF-8");
    // Preparation runs in the launcher's working folder; the game in its own folder.
    EXPECT_EQ(runs[i].pasta, i < 35 ? aqui : fs::canonical(jogo()).string());
  }
  // The marker says what the prefix was made with.
  EXPECT_EQ(ler(marcador()), "kelvora-prefixo 2\nwine: wine-falso 1.0\n32 bits: desconhecido\n");
  EXPECT_FALSE(fs::exists(jogo() / "wine"));
  // One progress event before each of the 35 steps, then the game's start.
  ASSERT_TRUE(aguardar([&] { return eventos().size() >= 37; }, std::chrono::seconds(10)));
  const auto ev = eventos();
  ASSERT_EQ(ev.size(), 37u);
  EXPECT_TRUE(ev[36].starts_with(R"(jogo {"estado":"fechado")")) << ev[36];
  for (int i = 0; i < 35; ++i) {
    auto j = kelvora::Json::parse(ev[i].substr(ev[i].find(' ') + 1));
    EXPECT_TRUE(ev[i].starts_with("preparando ")) << ev[i];
    EXPECT_EQ(j["passo"], i + 1);
    EXPECT_EQ(j["total"], 35);
    EXPECT_FALSE(j["texto"].get<std::string>().empty());
  }
  EXPECT_EQ(ev[35], R"(jogo {"estado":"aberto"})");

  // Prepared now: a second start goes straight to the game, with no progress events.
  fs::remove(log());
  fs::remove(tmp / "jogo.pid");
  ASSERT_TRUE(jogar().has_value());
  pid_jogo();
  const auto segunda = execucoes();
  ASSERT_EQ(segunda.size(), 1u);
  EXPECT_EQ(segunda[0].args, Args{"Kelvora.exe"});
  for (size_t i = 36; i < eventos().size(); ++i) EXPECT_TRUE(eventos()[i].starts_with("jogo ")) << eventos()[i];
}

TEST_F(Prefixo, LocaleUtf8DoLauncherPassaComoEsta) {
  marcar_preparado();
  instalar_wine(bin());
  instalar_jogo();
  definir_ambiente("LANG", "pt_BR.UTF-8");
  ASSERT_TRUE(jogar().has_value());
  pid_jogo();
  EXPECT_EQ(execucoes().at(0).lc_all, "<ausente>");
}

TEST_F(Prefixo, Wine32GanhaEmQualquerOrdemEDaWinearchAtodos) {
  // "wine" in an earlier folder, "wine32" in a later one: wine32 still wins.
  instalar_wine(bin(), "wine");
  const auto wine32 = instalar_wine(tmp / "bin2", "wine32");
  definir_ambiente("PATH", bin().string() + ":" + (tmp / "bin2").string() + ":/usr/bin:/bin");
  definir_ambiente("WINEARCH", "win64");
  instalar_jogo();

  ASSERT_TRUE(jogar().has_value());
  pid_jogo();
  const auto runs = execucoes();
  ASSERT_EQ(runs.size(), 36u);
  for (const auto& r : runs) {
    EXPECT_EQ(r.programa, wine32.string());
    EXPECT_EQ(r.arch, "win32");
  }
}

TEST_F(Prefixo, SemWinearchNoAmbienteOWineComumNaoRecebeNenhum) {
  instalar_wine(bin());
  instalar_jogo();
  ASSERT_TRUE(jogar().has_value());
  pid_jogo();
  for (const auto& r : execucoes()) EXPECT_EQ(r.arch, "<ausente>");
}

TEST_F(Prefixo, FalhaDeUmPassoNaoInterrompeMasNaoMarca) {
  // Every write still runs, but the prefix is not marked and the game does not start;
  // the next start prepares a fresh prefix, keeping the failed one aside.
  struct Caso {
    const char* variavel;
    const char* valor;
    const char* trecho;
  } casos[] = {
      {"FALSO_REG_SAIDA", "1", "passo 2 de 35: Gravando as opções de vídeo e som (1 de 30), código de saída 1"},
      {"FALSO_REG_SAIDA", "sinal", "encerrado pelo sinal 9"},
      {"FALSO_WINEBOOT_SAIDA", "53", "passo 1 de 35: Criando o ambiente do Wine, código de saída 53"},
  };
  instalar_wine(bin());
  instalar_jogo();
  for (const auto& c : casos) {
    SCOPED_TRACE(c.valor);
    fs::remove_all(prefixo());
    fs::remove(log());
    definir_ambiente(c.variavel, c.valor);
    auto r = jogar();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("O Wine falhou ao preparar o jogo (passo ")) << r.error();
    EXPECT_NE(r.error().find(c.trecho), std::string::npos) << r.error();
    EXPECT_NE(r.error().find((dados() / "logs").string()), std::string::npos) << r.error();
    EXPECT_EQ(execucoes().size(), 35u);
    EXPECT_FALSE(fs::exists(marcador()));
    EXPECT_FALSE(fs::exists(tmp / "jogo.pid"));
    definir_ambiente(c.variavel, std::nullopt);
  }
  escrever(prefixo() / "deixado", "x");
  fs::remove(log());
  ASSERT_TRUE(jogar().has_value());
  pid_jogo();
  EXPECT_EQ(execucoes().size(), 36u);
  EXPECT_TRUE(fs::exists(marcador()));
  EXPECT_FALSE(fs::exists(prefixo() / "deixado"));
  EXPECT_EQ(ler(dados() / "wine.anterior" / "deixado"), "x");
}

TEST_F(Prefixo, MarcadorAntigoOuDeOutroWinePreparaDeNovo) {
  instalar_wine(bin());
  instalar_jogo();
  const std::string atual = "kelvora-prefixo 2\nwine: wine-falso 1.0\n32 bits: desconhecido\n";
  struct Caso {
    const char* nome;
    std::function<void()> marcar;
    bool prepara;
  } casos[] = {
      {"atual", [&] { escrever(marcador(), atual); }, false},
      {"antigo ok", [&] { escrever(marcador(), "ok"); }, true},
      {"antigo vazio", [&] { escrever(marcador(), ""); }, true},
      {"antigo pasta", [&] { fs::create_directories(marcador()); }, true},
      {"outra versão", [&] { escrever(marcador(), "kelvora-prefixo 2\nwine: wine-7.0\n32 bits: desconhecido\n"); }, true},
      {"sem 32 bits", [&] { escrever(marcador(), "kelvora-prefixo 2\nwine: wine-falso 1.0\n32 bits: nao\n"); }, true},
      {"sem marcador", [] {}, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(prefixo());
    fs::remove_all(dados() / "wine.anterior");
    fs::remove(log());
    fs::remove(tmp / "jogo.pid");
    escrever(prefixo() / "drive_c" / "deixado", "x");
    c.marcar();
    ASSERT_TRUE(jogar().has_value());
    pid_jogo();
    EXPECT_EQ(execucoes().size(), c.prepara ? 36u : 1u);
    EXPECT_EQ(ler(marcador()), atual);
    // A prefix that is prepared again is a fresh one; the old one is kept aside.
    EXPECT_EQ(fs::exists(prefixo() / "drive_c" / "deixado"), !c.prepara);
    EXPECT_EQ(fs::exists(dados() / "wine.anterior" / "drive_c" / "deixado"), c.prepara);
  }
}

TEST_F(Prefixo, PassoQueNaoTerminaEInterrompidoComOWineserver) {
  instalar_wine(bin());
  instalar_wine(bin(), "wineserver", SCRIPT_WINESERVER);
  instalar_jogo();
  definir_ambiente("FALSO_WINEBOOT_DORME", "600");
  kelvora::LimitesWine limites;
  limites.wineboot = std::chrono::milliseconds(1500);
  auto r = kelvora::iniciar_jogo(jogo(), "Kelvora.exe", emissor(), limites);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("O Wine não terminou a tempo a preparação do jogo (passo 1 de 35: "
                                    "Criando o ambiente do Wine) e foi interrompido. Tente jogar de novo"))
      << r.error();
  // The step's whole process group was ended (wineboot's own child too), then the prefix's wineserver.
  const pid_t filho = std::stoi(ler(tmp / "wine.log.filho"));
  EXPECT_TRUE(aguardar([&] { return estado_processo(filho) == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(ler(tmp / "wine.log.wineserver"), prefixo().string() + " -k\n");
  EXPECT_EQ(execucoes().size(), 1u);
  EXPECT_FALSE(fs::exists(marcador()));

  // The whole preparation has a limit too: slow writes that each fit their own still stop.
  fs::remove(log());
  definir_ambiente("FALSO_WINEBOOT_DORME", "1");
  limites = {};
  limites.total = std::chrono::milliseconds(500);
  r = kelvora::iniciar_jogo(jogo(), "Kelvora.exe", emissor(), limites);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("não terminou a tempo"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(marcador()));
}

TEST_F(Prefixo, ProgramaQueNaoIniciaParaAPreparacaoComOTextoDoSistema) {
  // The file is found on PATH (an executable regular file) but cannot be run at all:
  // nothing runs, no marker.
  instalar_wine(bin(), "wine", "#!/nao-existe/sh\n");
  instalar_jogo();
  auto r = jogar();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), erro_so(ENOENT));
  EXPECT_TRUE(execucoes().empty());
  EXPECT_FALSE(fs::exists(marcador()));
}

TEST_F(Prefixo, PrimeiroRegQueNaoIniciaParaTudoSemMarcador) {
  // wineboot runs, then takes away the program's execute bits: the first reg cannot start.
  instalar_wine(bin());
  instalar_jogo();
  definir_ambiente("FALSO_WINEBOOT_QUEBRA", "1");
  auto r = jogar();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), erro_so(EACCES));  // bare, with nothing around it
  const auto runs = execucoes();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (Args{"wineboot", "-i"}));
  EXPECT_FALSE(fs::exists(marcador()));
  EXPECT_FALSE(fs::exists(tmp / "jogo.pid"));
}

TEST_F(Prefixo, PrefixoMeioPreparadoRefazTudo) {
  // wineboot ran before and left a prefix, but the marker was never written.
  fs::create_directories(prefixo() / "drive_c");
  instalar_wine(bin());
  instalar_jogo();
  ASSERT_TRUE(jogar().has_value());
  pid_jogo();
  auto esperado = preparacao_esperada();
  esperado.push_back({"Kelvora.exe"});
  EXPECT_EQ(so_args(execucoes()), esperado);
}

TEST_F(Prefixo, MarcadorQueNaoPodeSerEscritoFalhaComOTextoDoSistema) {
  // wineboot leaves a folder where the marker goes: writing it fails after all 35 runs.
  instalar_wine(bin());
  instalar_jogo();
  definir_ambiente("FALSO_WINEBOOT_PASTA", "1");
  auto r = jogar();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), erro_so(EISDIR));
  EXPECT_EQ(execucoes().size(), 35u);  // everything but the game
}

TEST_F(Prefixo, PrefixoFicaNaPastaDeDadosQualquerQueSejaAPastaDoJogo) {
  instalar_wine(bin());
  for (const fs::path& pasta : {tmp / "outro" / "lugar", dados() / "jogo"}) {
    SCOPED_TRACE(pasta.string());
    fs::remove_all(prefixo());
    fs::remove(log());
    fs::remove(tmp / "jogo.pid");
    definir_ambiente("KELVORA_PASTA", pasta.string());
    escrever(pasta / "Kelvora.exe", "MZ");
    ASSERT_TRUE(jogar().has_value());
    pid_jogo();
    const auto runs = execucoes();
    ASSERT_EQ(runs.size(), 36u);
    for (const auto& r : runs) EXPECT_EQ(r.prefixo, prefixo().string());
    EXPECT_EQ(runs.back().pasta, fs::canonical(pasta).string());
    EXPECT_TRUE(fs::exists(marcador()));
    EXPECT_FALSE(fs::exists(pasta / "wine"));
  }
}

TEST_F(Prefixo, Sem32BitsNaoPreparaNemAbreUmJogoDe32Bits) {
  // A distribution's wrapper whose 32-bit loader is missing, as when wine32 is not installed.
  instalar_wine(bin(), "wine",
                "#!/bin/sh\nwine32=/nao-existe/lib/wine/wine\nwine64=/nao-existe/lib/wine/wine64\n"
                "exec $wine32 \"$@\"\n");
  // Only the PE header is read: machine 0x14c is a 32-bit program, 0x8664 a 64-bit one.
  auto pe = [](std::uint16_t maquina) {
    std::string s(0x80, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    s[0x3c] = 0x40;
    s.replace(0x40, 4, std::string("PE\0\0", 4));
    s[0x44] = static_cast<char>(maquina & 0xff);
    s[0x45] = static_cast<char>(maquina >> 8);
    return s;
  };
  escrever(jogo() / "Kelvora.exe", pe(0x14c));
  EXPECT_EQ(kelvora::maquina_pe(jogo() / "Kelvora.exe"), 0x14c);
  auto r = jogar();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "WINE_SEM_32BITS");
  EXPECT_FALSE(fs::exists(prefixo()));
  EXPECT_FALSE(fs::exists(dados() / "logs"));
  EXPECT_TRUE(eventos().empty());
  // A 64-bit game is not held back by it.
  escrever(jogo() / "Kelvora.exe", pe(0x8664));
  r = jogar();
  // This wrapper cannot run anything at all, and says so.
  EXPECT_TRUE(r.error().starts_with("O Wine encontrado em " + (bin() / "wine").string() + " não funciona")) << r.error();
}

TEST(Suporte32, PeloNomePeloLoaderOuPeloScript) {
  using kelvora::Suporte32;
  teste::PastaTemp tmp;
  auto arquivo = [&](const fs::path& p, std::string_view conteudo) {
    escrever(p, conteudo);
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  const std::string elf32("\x7f" "ELF\x01", 5), elf64("\x7f" "ELF\x02", 5);
  // Debian's packaging: a script naming the 32- and 64-bit loaders.
  const auto l32 = arquivo(tmp / "deb/lib/wine/wine", elf32);
  const auto l64 = arquivo(tmp / "deb/lib/wine/wine64", elf64);
  const auto deb = arquivo(tmp / "deb/bin/wine", "#!/bin/sh\nwine32=" + l32 + "\nwine64=" + l64 + "\n");
  const auto l64_so = arquivo(tmp / "deb-sem/lib/wine/wine64", elf64);
  const auto deb_sem = arquivo(tmp / "deb-sem/bin/wine", "#!/bin/sh\nwine32=" + (tmp / "deb-sem/lib/wine/wine").string() +
                                                             "\nwine64=" + l64_so + "\n");
  // New WoW64: one 64-bit loader, 32-bit Windows libraries and no 32-bit Unix part.
  const auto novo = arquivo(tmp / "novo/bin/wine", elf64);
  arquivo(tmp / "novo/lib/wine/i386-windows/ntdll.dll", "MZ");
  fs::create_directories(tmp / "novo/lib/wine/x86_64-unix");
  // Older 64-bit packaging without its 32-bit loader.
  const auto velho = arquivo(tmp / "velho/bin/wine64", elf64);
  fs::create_directories(tmp / "velho/lib/wine/i386-unix");
  fs::create_directories(tmp / "velho/lib/wine/x86_64-unix");
  arquivo(tmp / "velho/lib/wine/i386-windows/ntdll.dll", "MZ");
  const auto estranho = arquivo(tmp / "outro/wine", "#!/bin/sh\nexec foo \"$@\"\n");
  struct Caso {
    std::string wine;
    Suporte32 esperado;
  } casos[] = {
      {(tmp / "qualquer/wine32").string(), Suporte32::sim},
      {l32, Suporte32::sim},
      {deb, Suporte32::sim},
      {deb_sem, Suporte32::nao},
      {novo, Suporte32::sim},
      {velho, Suporte32::nao},
      {estranho, Suporte32::desconhecido},
  };
  for (const auto& c : casos) EXPECT_EQ(kelvora::suporte_32bits(c.wine), c.esperado) << c.wine;
}

TEST(AmbienteWine, Wine32SoQuandoONomeTerminaEmWine32) {
  EXPECT_TRUE(kelvora::montar_ambiente_wine("/opt/w/wine32").wine32);
  EXPECT_FALSE(kelvora::montar_ambiente_wine("/opt/wine32/wine").wine32);
  EXPECT_FALSE(kelvora::montar_ambiente_wine("wine").wine32);
}
