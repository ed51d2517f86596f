// The game's start and run as the host tells them: the Wine preparation step
// by step, the game open (no second start), its end (early or not), and the
// Wine dialog's two cases.
import { test } from "node:test";
import assert from "node:assert/strict";
import { paginas, INFO } from "./apoio.mjs";

const pagina = paginas();

const INSTALADO = { ...INFO, versao_local: "1.0.0" };
const EM_DIA = { instalado: true, versao_local: "1.0.0", total: 1, baixar_arquivos: 0 };
const EM_JOGO = { modo: "", fase: "Jogo aberto", detalhe: "boa saga!", barra: "600.0", acao: null,
  botao: "EM JOGO", sub: "o jogo está aberto", desativado: true };
const PRONTO = { modo: "pronto", fase: "Pronto para jogar", detalhe: "versão 1.0.0", barra: "600.0",
  acao: "jogar", botao: "JOGAR", sub: "", desativado: false };

test("preparação do Wine passo a passo no rodapé, e o jogo aberto até fechar", async (ctx) => {
  const t = await pagina(ctx, { info: { ok: INSTALADO }, verificar: { ok: EM_DIA }, noticias: [{ ok: [] }] });
  await t.page.click("#jogar");
  assert.equal((await t.tela()).sub, "");
  await t.emitir({ passo: 1, total: 35, texto: "Criando o prefixo do Wine" }, "preparando");
  assert.deepEqual(await t.tela(), { ...PRONTO, acao: null, botao: "ABRINDO", sub: "preparando o Wine", desativado: true,
    fase: "Criando o prefixo do Wine", detalhe: "passo 1 de 35", barra: "17.1" });
  await t.emitir({ passo: 20, total: 35, texto: "Gravando as opções do jogo" }, "preparando");
  assert.deepEqual([(await t.tela()).fase, (await t.tela()).detalhe, (await t.tela()).barra],
    ["Gravando as opções do jogo", "passo 20 de 35", "342.9"]);

  // The host reports the game open before its answer; BOA SAGA, then the game's own state.
  await t.emitir({ estado: "aberto" }, "jogo");
  await t.responder("jogar", { ok: null });
  assert.deepEqual(await t.tela(), { ...PRONTO, acao: null, botao: "BOA SAGA", desativado: true });
  await t.page.clock.runFor(6000);
  assert.deepEqual(await t.tela(), EM_JOGO, "nada de JOGAR enquanto o jogo roda");
  assert.deepEqual(await t.janela(), ["minimizar"]);
  await t.page.click("#jogar", { force: true });
  assert.equal((await t.comandos()).filter((c) => c === "jogar").length, 1, "sem segunda partida");

  // It ends normally after an hour: JOGAR again, and fresh news.
  await t.page.clock.runFor(3_600_000);
  assert.deepEqual(await t.tela(), EM_JOGO);
  await t.emitir({ estado: "fechado", codigo: 0, sinal: null, segundos: 3600, cedo: false, mensagem: null,
    registro: "/x/logs/jogo.log" }, "jogo");
  assert.deepEqual(await t.tela(), PRONTO);
  assert.equal((await t.comandos()).filter((c) => c === "noticias").length, 2);
  assert.equal(await t.aviso(), null);
  assert.deepEqual(await t.janela(), ["minimizar"]);
});

test("jogo que fecha logo depois de abrir: a janela volta e diz por quê", async (ctx) => {
  const t = await pagina(ctx, { info: { ok: INSTALADO }, verificar: { ok: EM_DIA }, jogar: { ok: null } });
  await t.page.click("#jogar");
  await t.emitir({ estado: "aberto" }, "jogo");
  await t.page.clock.runFor(800);
  const mensagem = "O jogo fechou logo depois de abrir. O registro está em /x/logs/jogo-1.log.";
  await t.emitir({ estado: "fechado", codigo: 53, sinal: null, segundos: 0.8, cedo: true, mensagem,
    registro: "/x/logs/jogo-1.log" }, "jogo");
  assert.deepEqual(await t.tela(), PRONTO);
  assert.deepEqual(await t.aviso(), { causa: mensagem, passo: "", detalhe: "Registro: /x/logs/jogo-1.log" });
  await t.page.clock.runFor(10_000);
  assert.deepEqual(await t.janela(), ["restaurar"], "não minimiza depois de restaurar");
  assert.deepEqual(await t.tela(), PRONTO);
  // The next start clears the report.
  await t.page.click("#jogar");
  assert.equal(await t.aviso(), null);
});

test("jogo já aberto: pela resposta do host ou pelo info", async (ctx) => {
  const t = await pagina(ctx, { info: { ok: INSTALADO }, verificar: { ok: EM_DIA }, jogar: { erro: "O jogo já está aberto." } });
  await t.page.click("#jogar");
  assert.deepEqual(await t.tela(), EM_JOGO);
  assert.equal((await t.aviso()).causa, "O jogo já está aberto");
  await t.emitir({ estado: "fechado", codigo: 0, sinal: null, segundos: 50, cedo: false, mensagem: null, registro: "" }, "jogo");
  assert.deepEqual(await t.tela(), PRONTO);

  const u = await pagina(ctx, { info: { ok: { ...INSTALADO, jogo_aberto: true } }, verificar: { ok: EM_DIA } });
  assert.deepEqual(await u.tela(), EM_JOGO);
});

test("sem preparação, sem 'preparando o Wine'; jogar que falha volta ao pronto", async (ctx) => {
  const t = await pagina(ctx, { info: { ok: INSTALADO }, verificar: { ok: EM_DIA } });
  await t.page.click("#jogar");
  await t.emitir({ passo: 1, total: 35, texto: "Criando o prefixo do Wine" }, "preparando");
  await t.responder("jogar", { erro: "O Wine não respondeu em 120 s ao criar o prefixo. Tente de novo." });
  assert.deepEqual(await t.tela(), PRONTO);
  assert.equal((await t.aviso()).causa, "O Wine não respondeu em 120 s ao criar o prefixo. Tente de novo.");
  // A late event of a finished start changes nothing.
  await t.emitir({ passo: 2, total: 35, texto: "Gravando" }, "preparando");
  assert.deepEqual(await t.tela(), PRONTO);
});

test("diálogo do Wine: sem Wine ou sem 32 bits, com comandos copiáveis", async (ctx) => {
  const t = await pagina(ctx, { info: { ok: INSTALADO }, verificar: { ok: EM_DIA },
    jogar: [{ erro: "WINE_SEM_32BITS" }, { erro: "WINE_FALTANDO" }] });
  const dialogo = () => t.page.evaluate(() => ({
    titulo: document.getElementById("wine-titulo").textContent,
    texto: [...document.querySelectorAll("#wine p")].filter((p) => !p.hidden).map((p) => p.textContent).join(),
    comandos: [...document.querySelectorAll("#wine .comandos")].filter((c) => !c.hidden)
      .flatMap((c) => [...c.querySelectorAll("code")].map((x) => x.textContent)),
    copiar: [...document.querySelectorAll("#wine .comandos")].filter((c) => !c.hidden)
      .flatMap((c) => [...c.querySelectorAll("button.copiar")]).length,
  }));
  await t.page.click("#jogar");
  assert.ok(await t.visivel("wine"));
  const semBits = await dialogo();
  assert.equal(semBits.titulo, "Falta o suporte a 32 bits");
  assert.ok(semBits.texto.includes("falta o suporte a 32 bits do Wine"), semBits.texto);
  assert.deepEqual(semBits.comandos, ["sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine32:i386",
    "sudo dnf install wine-core.i686", "sudo pacman -Syu wine"]);
  assert.equal(semBits.copiar, 3);
  assert.equal(await t.aviso(), null);

  // Copy: the command goes to the clipboard (or, without it, is selected for Ctrl+C).
  await t.page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await t.page.click("#wine .comandos:not([hidden]) div:nth-child(2) .copiar");
  const copiado = await t.page.evaluate(async () => [await navigator.clipboard.readText().catch(() => window.getSelection().toString()),
    document.querySelector("#wine .comandos:not([hidden]) div:nth-child(2) .copiar").textContent]);
  assert.equal(copiado[0], "sudo dnf install wine-core.i686");
  assert.ok(["Copiado", "Selecionado"].includes(copiado[1]), copiado[1]);
  await t.page.keyboard.press("Escape");

  await t.page.click("#jogar");
  const semWine = await dialogo();
  assert.equal(semWine.titulo, "Falta o Wine");
  assert.deepEqual(semWine.comandos.length, 3);
  assert.ok(semWine.texto.startsWith("No Linux o Kelvora roda pelo Wine."));
});
