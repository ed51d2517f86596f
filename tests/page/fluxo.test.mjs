// The flow controller: start sequence, check, install/update/repair, game
// start, and the screen states they lead to, against a scripted bridge.
import { test } from "node:test";
import assert from "node:assert/strict";
import { paginas, INFO } from "./apoio.mjs";

const pagina = paginas();

const INSTALADO = { ...INFO, versao_local: "1.0.0" };
const NAO_INSTALADO = { instalado: false, versao_local: null, total: 1.5e9, baixar_arquivos: 40 };
const EM_DIA = { instalado: true, versao_local: "1.0.0", total: 1.5e9, baixar_arquivos: 0 };

const BAIXANDO = { modo: "baixando", fase: "Baixando\u2026", detalhe: "", barra: "0.0", acao: null,
  botao: "BAIXANDO", sub: "", desativado: true };

function pronto(versao) {
  return { modo: "pronto", fase: "Pronto para jogar", detalhe: versao ? "versão " + versao : "",
    barra: "600.0", acao: "jogar", botao: "JOGAR", sub: "", desativado: false };
}

test("primeira partida: instala com um clique e fica pronto para jogar", async (ctx) => {
  const t = await pagina(ctx, { info: undefined });
  await t.responder("info", { ok: INFO });
  // Status, news and check start together, after info.
  assert.deepEqual(await t.comandos(), ["info", "status", "noticias", "verificar"]);
  assert.deepEqual(await t.page.evaluate(() =>
    ["op-pasta", "op-versao", "op-launcher"].map((id) => document.getElementById(id).textContent)),
  [INFO.pasta, "não instalado", "0.1.0"]);
  assert.deepEqual(await t.tela(), { modo: "", fase: "Procurando atualizações\u2026", detalhe: "",
    barra: "0.0", acao: null, botao: "AGUARDE", sub: "", desativado: true });

  await t.responder("verificar", { ok: NAO_INSTALADO });
  assert.deepEqual(await t.tela(), { modo: "", fase: "Pronto para instalar", detalhe: "1,50 GB a baixar",
    barra: "0.0", acao: "instalar", botao: "INSTALAR", sub: "1,50 GB", desativado: false });
  assert.equal(await t.pendente("atualizar"), 0, "espera o clique");

  await t.page.click("#jogar");
  assert.deepEqual(await t.tela(), BAIXANDO);
  assert.deepEqual((await t.chamadas()).at(-1), { comando: "atualizar", args: { reparar: false } });

  // The three phases of progress.
  await t.emitir({ fase: "conferindo", feito: 3, total: 10, velocidade: 0, arquivos_feitos: 3, arquivos_total: 10 });
  assert.deepEqual(await t.tela(), { ...BAIXANDO, fase: "Conferindo os arquivos\u2026", detalhe: "3 de 10", barra: "180.0" });
  await t.emitir({ fase: "conferindo", feito: 0, total: 0, velocidade: 0 });
  assert.equal((await t.tela()).barra, "0.0");

  await t.emitir({ fase: "baixando", feito: 4e8, total: 1e9, velocidade: 5e6 });
  assert.deepEqual(await t.tela(), { ...BAIXANDO, fase: "Instalando o Kelvora",
    detalhe: "400,0 MB de 1,00 GB  \u00b7  5,0 MB/s  \u00b7  falta 2 min", barra: "240.0", sub: "40%" });
  await t.emitir({ fase: "baixando", feito: 4.2e8, total: 1e9, velocidade: 0 });
  assert.deepEqual(await t.tela(), { ...BAIXANDO, fase: "Instalando o Kelvora",
    detalhe: "420,0 MB de 1,00 GB", barra: "252.0", sub: "42%" });
  await t.emitir({ fase: "baixando", feito: 0, total: 0, velocidade: 0 });
  assert.deepEqual([(await t.tela()).barra, (await t.tela()).sub], ["0.0", "0%"]);
  await t.emitir({ fase: "pronto", feito: 1e9, total: 1e9, velocidade: 0 });
  assert.deepEqual(await t.tela(), { ...BAIXANDO, fase: "Instalando o Kelvora",
    detalhe: "0,1 MB de 0,1 MB", barra: "600.0", sub: "0%" });

  await t.responder("atualizar", { ok: "1.0.0" });
  assert.deepEqual(await t.tela(), pronto("1.0.0"));
  assert.equal(await t.texto("#op-versao"), "1.0.0");
  assert.equal(await t.page.evaluate(() => window.kelvoraPagina.estado.info.versao_local), "1.0.0");

  // An event that arrives after the answer leaves the final screen alone.
  await t.emitir({ fase: "baixando", feito: 5e8, total: 1e9, velocidade: 1e6 });
  assert.deepEqual(await t.tela(), pronto("1.0.0"));
  assert.deepEqual(t.erros, []);
});

test("teste automático instala sem clique", async (ctx) => {
  const t = await pagina(ctx, { info: { ok: { ...INFO, auto_teste: true } }, verificar: { ok: NAO_INSTALADO } });
  assert.deepEqual(await t.tela(), BAIXANDO);
  assert.deepEqual((await t.chamadas()).filter((c) => c.comando === "atualizar"),
    [{ comando: "atualizar", args: { reparar: false } }]);
});

test("instalado com arquivos a baixar atualiza sozinho; parada e CONTINUAR", async (ctx) => {
  // The run stopped while moving files into place: the state names no version
  // (info read again after the failure), so only CONTINUAR is offered.
  const t = await pagina(ctx, { info: [{ ok: INSTALADO }, { ok: INFO }] });
  const botoes = [];
  await t.page.exposeFunction("anotar", (b) => botoes.push(b));
  await t.page.evaluate(() => new MutationObserver(() =>
    window.anotar(document.getElementById("jogar-texto").textContent))
    .observe(document.getElementById("jogar-texto"), { childList: true, characterData: true, subtree: true }));
  await t.responder("verificar", { ok: { ...EM_DIA, versao_local: "0.9.0", baixar_arquivos: 3 } });
  assert.deepEqual(await t.tela(), BAIXANDO);
  assert.equal(await t.texto("#op-versao"), "0.9.0");
  await t.assentar();
  assert.ok(!botoes.includes("INSTALAR") && !botoes.includes("JOGAR"), botoes.join());

  await t.emitir({ fase: "baixando", feito: 3e6, total: 1e7, velocidade: 1e6 });
  assert.deepEqual(await t.tela(), { ...BAIXANDO, fase: "Atualizando",
    detalhe: "3,0 MB de 10,0 MB  \u00b7  1,0 MB/s  \u00b7  falta 7 s", barra: "180.0", sub: "30%" });

  const erro = "Falha ao gravar o arquivo: No space left on device (os error 28)";
  await t.responder("atualizar", { erro });
  // The phase names the cause; the toast says it, how much room is needed, and the system's words.
  const parado = { modo: "", fase: "Disco cheio", detalhe: "continua de onde parou", barra: "180.0",
    acao: "atualizar", botao: "CONTINUAR", sub: "", desativado: false };
  assert.deepEqual(await t.tela(), parado);
  assert.deepEqual(await t.aviso(), { causa: "O disco está cheio",
    passo: "Libere pelo menos 7,0 MB no disco do jogo e continue.", detalhe: erro });
  assert.equal(await t.visivel("aviso-acao"), false);
  assert.equal(await t.visivel("de-novo"), false);
  assert.equal(await t.texto("#op-versao"), "não instalado");
  const faisca = await t.page.evaluate(() => {
    for (const a of document.getElementById("faisca").getAnimations()) a.finish?.();
    return getComputedStyle(document.getElementById("faisca")).opacity;
  });
  assert.equal(faisca, "0", "faísca apagada fora do download");

  // CONTINUAR runs a plain update again; the toast about the stop goes with it.
  await t.page.click("#jogar");
  assert.equal(await t.aviso(), null);
  assert.deepEqual((await t.chamadas()).filter((c) => c.comando === "atualizar").map((c) => c.args),
    [{ reparar: false }, { reparar: false }]);
  assert.deepEqual(await t.tela(), BAIXANDO);
  await t.responder("atualizar", { ok: "1.0.0" });
  assert.deepEqual(await t.tela(), pronto("1.0.0"));
});

test("atualização que para com a versão instalada inteira: JOGAR, e CONTINUAR pelo rodapé ou pelo aviso", async (ctx) => {
  const erro = "1 arquivo não foi baixado. Tente de novo (continua de onde parou).\ndados/a.bin: HTTP 503 Service Unavailable";
  const t = await pagina(ctx, { info: [{ ok: INSTALADO }, { ok: INSTALADO }, { ok: INSTALADO }, { ok: INFO }] });
  await t.responder("verificar", { ok: { ...EM_DIA, baixar_arquivos: 3 } });
  await t.emitir({ fase: "baixando", feito: 3e6, total: 1e7, velocidade: 1e6 });
  await t.responder("atualizar", { erro });
  // The host's state still names the installed version: it plays, as after a failed check.
  const inteira = { modo: "", fase: "Erro no servidor (503)", detalhe: "", barra: "180.0", acao: "jogar",
    botao: "JOGAR", sub: "versão 1.0.0 instalada", desativado: false };
  assert.deepEqual(await t.tela(), inteira);
  assert.equal((await t.comandos()).filter((c) => c === "info").length, 2);
  assert.equal(await t.texto("#aviso-causa"), "O servidor de atualização respondeu com erro (503)");
  assert.equal(await t.texto("#aviso-acao"), "Continuar");
  assert.ok(await t.visivel("de-novo"));
  assert.equal(await t.texto("#de-novo"), "continuar de onde parou");

  // The footer continues the update (not a repair), and the toast goes with it.
  await t.page.click("#de-novo");
  assert.deepEqual(await t.tela(), BAIXANDO);
  assert.equal(await t.aviso(), null);
  assert.equal(await t.visivel("de-novo"), false);
  await t.responder("atualizar", { erro });
  assert.deepEqual(await t.tela(), { ...inteira, barra: "0.0" });

  // So does the toast's action; a run stopped inside its commit leaves no version: CONTINUAR only.
  await t.page.click("#aviso-acao");
  assert.deepEqual(await t.tela(), BAIXANDO);
  await t.responder("atualizar", { erro: "dados/a.bin: Is a directory (os error 21)" });
  const tela = await t.tela();
  assert.deepEqual([tela.acao, tela.botao, tela.sub, tela.detalhe], ["atualizar", "CONTINUAR", "", "continua de onde parou"]);
  assert.equal(await t.visivel("de-novo"), false);
  assert.equal(await t.texto("#op-versao"), "não instalado");
  assert.deepEqual((await t.chamadas()).filter((c) => c.comando === "atualizar").map((c) => c.args),
    [{ reparar: false }, { reparar: false }, { reparar: false }]);
  assert.deepEqual(t.erros, []);

  // JOGAR starts the installed version.
  const u = await pagina(ctx, { info: { ok: INSTALADO } });
  await u.responder("verificar", { ok: { ...EM_DIA, baixar_arquivos: 1 } });
  await u.responder("atualizar", { erro });
  await u.page.click("#jogar");
  assert.deepEqual((await u.chamadas()).at(-1), { comando: "jogar", args: {} });
  assert.equal((await u.tela()).botao, "ABRINDO");
});

test("download parado numa instalação nova continua como instalar", async (ctx) => {
  const t = await pagina(ctx, { verificar: { ok: NAO_INSTALADO } });
  await t.page.click("#jogar");
  await t.emitir({ fase: "baixando", feito: 1.5e8, total: 1.5e9, velocidade: 2e6 });
  await t.responder("atualizar", { erro: "O servidor não respondeu" });
  const tela = await t.tela();
  assert.deepEqual([tela.acao, tela.botao, tela.barra], ["instalar", "CONTINUAR", "60.0"]);
  await t.page.click("#jogar");
  assert.equal((await t.tela()).fase, "Baixando\u2026");
});

test("falha na verificação: jogar sem verificar, ou tentar de novo", async (ctx) => {
  const erro = "Não foi possível obter o manifesto: tempo esgotado";
  const casos = [
    [INSTALADO, { acao: "jogar", botao: "JOGAR", sub: "sem verificar atualização" }],
    [INFO, { acao: "verificar", botao: "TENTAR", sub: "de novo" }],
    [{ ...INFO, versao_local: "" }, { acao: "verificar", botao: "TENTAR", sub: "de novo" }],
  ];
  for (const [info, esperado] of casos) {
    const t = await pagina(ctx, { info: { ok: info }, verificar: [{ erro }] });
    assert.deepEqual(await t.tela(), { modo: "", fase: "Sem conexão com a atualização", detalhe: "",
      barra: "0.0", desativado: false, ...esperado }, esperado.botao);
    assert.deepEqual(await t.aviso(), { causa: "Não foi possível obter o manifesto: tempo esgotado", passo: "", detalhe: "" });
    assert.equal(await t.page.evaluate(() => window.kelvoraPagina.estado.verif), null);
    if (esperado.acao === "verificar") {
      await t.page.click("#jogar");
      assert.equal((await t.comandos()).filter((c) => c === "verificar").length, 2);
      assert.equal((await t.tela()).fase, "Procurando atualizações\u2026");
      await t.responder("verificar", { ok: NAO_INSTALADO });
      assert.equal((await t.tela()).botao, "INSTALAR");
    }
  }
});

test("reparar pelo diálogo de opções, e recusa enquanto ocupado", async (ctx) => {
  const t = await pagina(ctx, { info: { ok: INSTALADO }, verificar: [{ ok: EM_DIA }] });
  assert.deepEqual(await t.tela(), pronto("1.0.0"));
  assert.equal(await t.texto("#op-versao"), "1.0.0");

  await t.page.click("#abrir-opcoes");
  assert.ok(await t.visivel("opcoes"));
  await t.page.click("#op-reparar");
  assert.equal(await t.visivel("opcoes"), false);
  assert.deepEqual(await t.tela(), { modo: "baixando", fase: "Conferindo os arquivos\u2026", detalhe: "",
    barra: "0.0", acao: null, botao: "REPARANDO", sub: "", desativado: true });
  assert.deepEqual((await t.chamadas()).at(-1), { comando: "atualizar", args: { reparar: true } });

  // While the repair runs, a second request only closes the dialog.
  await t.page.click("#abrir-opcoes");
  await t.page.click("#op-reparar");
  assert.equal(await t.visivel("opcoes"), false);
  assert.equal((await t.comandos()).filter((c) => c === "atualizar").length, 1);

  await t.emitir({ fase: "conferindo", feito: 5, total: 20, velocidade: 0 });
  assert.equal((await t.tela()).detalhe, "5 de 20");
  await t.emitir({ fase: "baixando", feito: 1e6, total: 4e6, velocidade: 0 });
  assert.equal((await t.tela()).fase, "Reparando", "a fase acompanha o botão REPARANDO");
  await t.responder("atualizar", { ok: "1.0.0" });
  assert.deepEqual(await t.tela(), pronto("1.0.0"));
});

test("reparar durante a verificação só fecha o diálogo", async (ctx) => {
  const t = await pagina(ctx, { info: { ok: INSTALADO } });
  await t.page.click("#abrir-opcoes");
  await t.page.click("#op-reparar");
  assert.equal(await t.visivel("opcoes"), false);
  assert.ok(!(await t.comandos()).includes("atualizar"));
});

test("jogar: ABRINDO, BOA SAGA, minimiza após 1,2 s e volta após 6 s", async (ctx) => {
  const t = await pagina(ctx, { info: { ok: INSTALADO }, verificar: { ok: EM_DIA } });
  await t.page.click("#jogar");
  // "preparando o Wine" only once the host says a preparation runs.
  assert.deepEqual(await t.tela(), { ...pronto("1.0.0"), acao: null, botao: "ABRINDO",
    sub: "", desativado: true });
  assert.deepEqual((await t.chamadas()).at(-1), { comando: "jogar", args: {} });

  await t.page.clock.runFor(2000); // the call may take long: timers count from its success
  assert.deepEqual(await t.janela(), []);
  await t.responder("jogar", { ok: null });
  assert.deepEqual(await t.tela(), { ...pronto("1.0.0"), acao: null, botao: "BOA SAGA", desativado: true });

  await t.page.clock.runFor(1199);
  assert.deepEqual(await t.janela(), []);
  await t.page.clock.runFor(1);
  assert.deepEqual(await t.janela(), ["minimizar"]);
  await t.page.clock.runFor(4799);
  assert.equal((await t.tela()).botao, "BOA SAGA");
  await t.page.clock.runFor(1);
  assert.deepEqual(await t.tela(), pronto("1.0.0"));
  assert.deepEqual(await t.janela(), ["minimizar"]);
});

test("jogar fora do Linux não fala do Wine", async (ctx) => {
  const t = await pagina(ctx, { info: { ok: { ...INSTALADO, plataforma: "windows" } }, verificar: { ok: EM_DIA } });
  await t.page.click("#jogar");
  assert.deepEqual([(await t.tela()).botao, (await t.tela()).sub], ["ABRINDO", ""]);
});

test("jogar sem Wine abre o diálogo do Wine; outra falha vai para o aviso", async (ctx) => {
  const t = await pagina(ctx, {
    info: { ok: INSTALADO }, verificar: { ok: EM_DIA },
    jogar: [{ erro: "WINE_FALTANDO" }, { erro: "Não foi possível iniciar o Wine: Permission denied (os error 13)" }],
  });
  await t.page.click("#jogar");
  assert.ok(await t.visivel("wine"));
  assert.equal(await t.visivel("aviso"), false);
  assert.deepEqual(await t.tela(), pronto("1.0.0"));
  await t.page.click("#wine .fechar-modal");
  assert.equal(await t.visivel("wine"), false);

  await t.page.click("#jogar");
  assert.equal(await t.visivel("wine"), false);
  assert.equal((await t.aviso()).detalhe, "Não foi possível iniciar o Wine: Permission denied (os error 13)");
  assert.deepEqual(await t.tela(), pronto("1.0.0"));
  assert.deepEqual(await t.janela(), []);
});

test("falha do info para a partida", async (ctx) => {
  const t = await pagina(ctx, { info: { erro: "quebrou" } });
  await t.page.clock.runFor(61_000);
  assert.deepEqual(await t.comandos(), ["info"]);
  assert.deepEqual(await t.tela(), { modo: "", fase: "Preparando\u2026", detalhe: "", barra: "0.0",
    acao: null, botao: "AGUARDE", sub: "", desativado: true });
});
