// Install and play with the keyboard alone: the main button keeps the focus
// and answers Enter, dialogs hold the focus and give it back, news items are
// reachable, and focus rings show for the keyboard only.
import { test } from "node:test";
import assert from "node:assert/strict";
import { paginas, INFO } from "./apoio.mjs";

const pagina = paginas();

const INSTALADO = { ...INFO, versao_local: "1.0.0" };
const EM_DIA = { instalado: true, versao_local: "1.0.0", total: 1, baixar_arquivos: 0 };
const NAO_INSTALADO = { instalado: false, versao_local: null, total: 1.5e9, baixar_arquivos: 40 };

const focado = (t) => t.page.evaluate(() => {
  const a = document.activeElement;
  return a === document.body ? "body" : a.id || a.className || a.tagName;
});

test("Enter instala e joga: o botão principal guarda o foco entre os estados", async (ctx) => {
  const t = await pagina(ctx, { verificar: { ok: NAO_INSTALADO }, jogar: [{ erro: "WINE_FALTANDO" }] });
  assert.equal(await focado(t), "jogar");
  await t.page.keyboard.press("Enter");
  assert.equal((await t.tela()).botao, "BAIXANDO");
  await t.responder("atualizar", { ok: "1.0.0" });
  assert.deepEqual([(await t.tela()).botao, await focado(t)], ["JOGAR", "jogar"]);

  // Enter with nothing focused is the main button's too.
  await t.page.evaluate(() => document.activeElement.blur());
  await t.page.keyboard.press("Enter");
  assert.deepEqual(await t.comandos().then((c) => c.filter((x) => x === "jogar")), ["jogar"]);
  // The Wine dialog takes the focus, and gives it back to the button.
  assert.ok(await t.visivel("wine"));
  assert.equal(await t.page.evaluate(() => document.activeElement.textContent), "Entendi");
  await t.page.keyboard.press("Enter");
  assert.equal(await t.visivel("wine"), false);
  assert.equal(await focado(t), "jogar");
});

test("diálogo prende o Tab, deixa o fundo inerte e devolve o foco", async (ctx) => {
  const t = await pagina(ctx, { info: { ok: INSTALADO }, verificar: { ok: EM_DIA } });
  // From the main button, Shift+Tab reaches the gear; Enter opens the options.
  await t.page.keyboard.press("Shift+Tab");
  assert.equal(await focado(t), "abrir-opcoes");
  await t.page.keyboard.press("Enter");
  assert.ok(await t.visivel("opcoes"));
  const ordem = [await t.page.evaluate(() => document.activeElement.textContent)];
  for (let i = 0; i < 5; i++) {
    await t.page.keyboard.press("Tab");
    ordem.push(await t.page.evaluate(() => document.activeElement.textContent));
  }
  assert.deepEqual(ordem, ["Fechar", "Reparar instalação", "Abrir a pasta", "Site do Kelvora", "Fechar", "Reparar instalação"]);
  await t.page.keyboard.press("Shift+Tab");
  await t.page.keyboard.press("Shift+Tab");
  assert.equal(await t.page.evaluate(() => document.activeElement.textContent), "Site do Kelvora");
  assert.deepEqual(await t.page.evaluate(() => [".barra-titulo", ".conteudo", ".rodape"].map((s) => document.querySelector(s).inert)),
    [true, true, true]);
  assert.ok(!(await t.comandos()).includes("jogar"), "nada começa atrás do diálogo");

  await t.page.keyboard.press("Escape");
  assert.equal(await t.visivel("opcoes"), false);
  assert.equal(await focado(t), "abrir-opcoes", "o foco volta para onde estava");
  assert.deepEqual(await t.page.evaluate(() => [".barra-titulo", ".conteudo", ".rodape"].map((s) => document.querySelector(s).inert)),
    [false, false, false]);
});

test("notícias ao alcance do Tab; Enter abre o link; anéis de foco só para o teclado", async (ctx) => {
  const t = await pagina(ctx, { info: { ok: INSTALADO }, verificar: { ok: EM_DIA },
    noticias: { ok: [{ titulo: "A", link: "https://kelvora.example/a" }, { titulo: "B" }] } });
  const anel = () => t.page.evaluate(() => ({
    teclado: document.documentElement.classList.contains("teclado"),
    contorno: getComputedStyle(document.activeElement).outlineStyle,
  }));
  await t.page.click("#abrir-opcoes");
  await t.page.click("#opcoes .fechar-modal");
  assert.deepEqual(await anel(), { teclado: false, contorno: "none" }, "clique não deixa anel");

  const vistos = [];
  for (let i = 0; i < 6 && !vistos.includes("B"); i++) {
    await t.page.keyboard.press("Tab");
    vistos.push(await t.page.evaluate(() => document.activeElement.querySelector("strong")?.textContent ?? document.activeElement.id));
  }
  assert.ok(vistos.includes("A") && vistos.includes("B"), vistos.join());
  await t.page.keyboard.press("Shift+Tab");
  assert.deepEqual(await anel(), { teclado: true, contorno: "solid" });
  await t.page.keyboard.press("Enter");
  assert.deepEqual((await t.chamadas()).at(-1), { comando: "abrir_link", args: { url: "https://kelvora.example/a" } });

  // The main button's ring follows its six-cornered shape (a clipped band, not the box's outline).
  await t.page.focus("#jogar");
  const botao = await t.page.evaluate(() => {
    const anel = getComputedStyle(document.querySelector(".jogar .anel"));
    return { anel: anel.display, corte: anel.clipPath.startsWith("polygon"), contorno: getComputedStyle(document.getElementById("jogar")).outlineStyle };
  });
  assert.deepEqual(botao, { anel: "block", corte: true, contorno: "none" });
});
