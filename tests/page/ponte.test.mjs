// The bridge's page side (ui/ponte.js), as the shell injects it: over a fake
// script message handler that records what it is sent and answers as told.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { UI, navegador } from "./apoio.mjs";

let nav, contexto, page;

// The handler's side of WebKit: postMessage gives a promise that resolves with
// the host's JSON text or rejects with its error.
function canalFalso() {
  const enviados = [];
  const pendentes = [];
  window.__canal = { enviados, pendentes };
  window.webkit = { messageHandlers: { kelvora: {
    postMessage(m) {
      enviados.push(JSON.parse(JSON.stringify(m)));
      return new Promise((ok, falha) => pendentes.push({ ok, falha }));
    },
  } } };
}

before(async () => {
  nav = await navegador();
  contexto = await nav.newContext();
  page = await contexto.newPage();
  await page.addInitScript(canalFalso);
  await page.addInitScript({ content: await fs.readFile(path.join(UI, "ponte.js"), "utf8") });
  await page.goto("data:text/html,<header data-arrastar id=barra><b id=filho>K</b><button id=botao data-arrastar>x</button></header>");
});
after(async () => { await contexto?.close(); await nav?.close(); });

test("invoke: resposta JSON, erro com o texto exato, e fora de ordem", async () => {
  const r = await page.evaluate(async () => {
    const a = window.kelvora.invoke("status");
    const b = window.kelvora.invoke("jogar", { x: 1 });
    const [pa, pb] = window.__canal.pendentes;
    pb.falha({ message: "O jogo já está aberto." });
    pa.ok('{"online":true,"jogadores":3}');
    const erro = await b.catch((e) => [e instanceof Error, e.message]);
    return { a: await a, erro, enviados: window.__canal.enviados };
  });
  assert.deepEqual(r, {
    a: { online: true, jogadores: 3 },
    erro: [true, "O jogo já está aberto."],
    enviados: [{ tipo: "invocar", comando: "status", args: {} }, { tipo: "invocar", comando: "jogar", args: { x: 1 } }],
  });
});

test("eventos: em ordem, a cada ouvinte ativo; unlisten e o retorno de listen removem", async () => {
  const r = await page.evaluate(async () => {
    const vistos = [];
    const h1 = (e) => vistos.push("1:" + e.event + ":" + e.payload.n);
    const parar = window.kelvora.listen("jogo", (e) => vistos.push("2:" + e.payload.n));
    window.kelvora.listen("jogo", () => { throw new Error("um ouvinte quebrado"); });
    window.kelvora.listen("jogo", h1);
    const entregar = window.__kelvoraEntregar;
    entregar("jogo", { n: 1 });
    entregar("outro", { n: 9 });
    parar();
    entregar("jogo", { n: 2 });
    window.kelvora.unlisten("jogo", h1);
    entregar("jogo", { n: 3 });
    await new Promise((ok) => setTimeout(ok, 10));
    return vistos;
  });
  assert.deepEqual(r, ["2:1", "1:jogo:1", "1:jogo:2"]);
  await assert.rejects(page.evaluate(() => window.kelvora.listen("x", 3)), /not a function/);
});

test("janela e arrasto: só o elemento marcado, nunca um botão", async () => {
  await page.evaluate(() => { window.__canal.enviados.length = 0; });
  await page.evaluate(() => { window.kelvora.janela.minimizar(); window.kelvora.janela.restaurar(); window.kelvora.janela.fechar(); });
  await page.click("#barra", { position: { x: 400, y: 5 } });  // the marked header itself
  await page.click("#filho");             // an unmarked child
  await page.click("#botao");             // a marked button
  const enviados = await page.evaluate(() => window.__canal.enviados);
  assert.deepEqual(enviados, [
    { tipo: "janela", acao: "minimizar" }, { tipo: "janela", acao: "restaurar" }, { tipo: "janela", acao: "fechar" },
    { tipo: "arrastar" },
  ]);
  // Frozen, and installed once.
  assert.deepEqual(await page.evaluate(() => [Object.isFrozen(window.kelvora), Object.isFrozen(window.kelvora.janela),
    delete window.kelvora, typeof window.kelvora]), [true, true, false, "object"]);
});
