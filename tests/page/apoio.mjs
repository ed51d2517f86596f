// Page-test support: serves the real ui/ files from a loopback server with the
// launcher's content security policy, starts Debian's chromium headless and
// injects a fake bridge that records every call and answers as each test says.
import http from "node:http";
import fs from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { before, after } from "node:test";
import { chromium } from "playwright-core";

export const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../ui");

export const CSP =
  "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; " +
  "font-src 'self'; script-src 'self'; connect-src ipc: http://ipc.localhost";

const TIPOS = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".webp": "image/webp",
  ".woff2": "font/woff2",
};

// Answers like the launcher's own scheme: "/" is the page, unknown paths answer
// the page too, and the page carries the policy.
export async function servidor() {
  const srv = http.createServer(async (req, res) => {
    let caminho = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (caminho === "/") caminho = "/index.html";
    let arquivo = path.join(UI, path.normalize(caminho));
    if (!arquivo.startsWith(UI + path.sep)) arquivo = path.join(UI, "index.html");
    let corpo;
    try {
      corpo = await fs.readFile(arquivo);
    } catch {
      arquivo = path.join(UI, "index.html");
      corpo = await fs.readFile(arquivo);
    }
    const tipo = TIPOS[path.extname(arquivo)] || "application/octet-stream";
    const cabecalhos = { "Content-Type": tipo, "Cache-Control": "no-store" };
    if (tipo === "text/html") cabecalhos["Content-Security-Policy"] = CSP;
    res.writeHead(200, cabecalhos);
    res.end(corpo);
  });
  await new Promise((ok) => srv.listen(0, "127.0.0.1", ok));
  return { url: `http://127.0.0.1:${srv.address().port}/`, fechar: () => new Promise((ok) => srv.close(ok)) };
}

export function navegador() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage"],
  });
}

// The fake bridge, run in the page before app.js. `roteiro` maps a command to
// its answer ({ok: value} or {erro: text}) or to a list of answers used in turn;
// a command without an answer stays pending until the test answers it.
function ponteFalsa(roteiro) {
  const fila = {};
  for (const [cmd, r] of Object.entries(roteiro)) fila[cmd] = Array.isArray(r) ? r.slice() : r;
  const estado = { chamadas: [], janela: [], pendentes: {}, ouvintes: {} };
  const responder = (cmd, resposta, ok, falha) => {
    if ("erro" in resposta) falha(new Error(resposta.erro));
    else ok(resposta.ok === undefined ? null : resposta.ok);
  };
  estado.responder = (cmd, resposta) => {
    const p = (estado.pendentes[cmd] || []).shift();
    if (!p) throw new Error("nenhuma chamada pendente de " + cmd);
    responder(cmd, resposta, p.ok, p.falha);
  };
  estado.pendente = (cmd) => (estado.pendentes[cmd] || []).length;
  estado.emitir = (evento, payload) => {
    for (const h of (estado.ouvintes[evento] || []).slice()) h({ event: evento, payload });
  };
  window.__ponte = estado;
  window.kelvora = {
    invoke(comando, args) {
      estado.chamadas.push({ comando, args: args === undefined ? {} : JSON.parse(JSON.stringify(args)) });
      return new Promise((ok, falha) => {
        let r = fila[comando];
        if (Array.isArray(r)) r = r.length ? r.shift() : undefined;
        if (r) responder(comando, r, ok, falha);
        else (estado.pendentes[comando] ||= []).push({ ok, falha });
      });
    },
    listen(evento, h) {
      (estado.ouvintes[evento] ||= []).push(h);
      return () => this.unlisten(evento, h);
    },
    unlisten(evento, h) {
      estado.ouvintes[evento] = (estado.ouvintes[evento] || []).filter((x) => x !== h);
    },
    janela: {
      minimizar() { estado.janela.push("minimizar"); },
      fechar() { estado.janela.push("fechar"); },
      restaurar() { estado.janela.push("restaurar"); },
    },
  };
}

export const INFO = {
  pasta: "/home/ana/.local/share/kelvora/jogo",
  versao_local: null,
  plataforma: "linux",
  wine: "/usr/bin/wine",
  versao_launcher: "0.1.0",
  auto_teste: false,
};

// The set-up most test files share: one loopback server and one browser for the
// whole file, and a `pagina(ctx, roteiro, opcoes)` that opens the launcher page
// (as `abrir`) and closes it when the test `ctx` ends.
export function paginas() {
  let srv, nav;
  before(async () => { srv = await servidor(); nav = await navegador(); });
  after(async () => { await nav?.close(); await srv?.fechar(); });
  return async function pagina(ctx, roteiro, opcoes) {
    const t = await abrir(nav, srv, roteiro, opcoes);
    ctx.after(() => t.fechar());
    return t;
  };
}

// Opens the launcher page with a scripted bridge and a fake clock.
// Defaults: info answers INFO, status and news stay pending.
export async function abrir(nav, srv, roteiro = {}, opcoes = {}) {
  const contexto = await nav.newContext({
    viewport: { width: 980, height: 600 },
    locale: "pt-BR",
    timezoneId: opcoes.fuso || "America/Sao_Paulo",
  });
  const page = await contexto.newPage();
  const erros = [];
  page.on("pageerror", (e) => erros.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") erros.push(m.text()); });
  if (opcoes.relogio !== false) {
    // Paused: page timers fire only when a test moves the clock on.
    const inicio = new Date("2025-06-01T12:00:00-03:00").getTime();
    await page.clock.install({ time: inicio });
    await page.clock.pauseAt(inicio + 1000);
  }
  await page.addInitScript(ponteFalsa, { info: { ok: INFO }, ...roteiro });
  await page.goto(srv.url, { waitUntil: "load" });
  const t = {
    page,
    erros,
    fechar: () => contexto.close(),
    chamadas: () => page.evaluate(() => window.__ponte.chamadas),
    comandos: async () => (await t.chamadas()).map((c) => c.comando),
    janela: () => page.evaluate(() => window.__ponte.janela),
    pendente: (cmd) => page.evaluate((c) => window.__ponte.pendente(c), cmd),
    responder: (cmd, resposta) => page.evaluate(([c, r]) => window.__ponte.responder(c, r), [cmd, resposta]),
    emitir: (payload, evento = "progresso") =>
      page.evaluate(([e, p]) => window.__ponte.emitir(e, p), [evento, payload]),
    texto: (sel) => page.locator(sel).evaluate((el) => el.textContent),
    // The toast as the player reads it: the cause, the next step, the system's text.
    aviso: () => page.evaluate(() => {
      const el = (id) => document.getElementById(id);
      if (el("aviso").hidden) return null;
      const parte = (id) => (el(id).hidden ? "" : el(id).textContent);
      return { causa: parte("aviso-causa"), passo: parte("aviso-passo"), detalhe: parte("aviso-detalhe") };
    }),
    // The main screen as one record, for compact assertions.
    tela: () => page.evaluate(() => ({
      modo: document.body.className,
      fase: document.getElementById("fase").textContent,
      detalhe: document.getElementById("detalhe").textContent,
      barra: document.getElementById("corte-ret").getAttribute("width"),
      acao: window.kelvoraPagina.estado.acao,
      botao: document.getElementById("jogar-texto").textContent,
      sub: document.getElementById("jogar-sub").textContent,
      desativado: document.getElementById("jogar").disabled,
    })),
    visivel: (id) => page.evaluate((i) => !document.getElementById(i).hidden &&
      getComputedStyle(document.getElementById(i)).display !== "none", id),
    // Lets queued promise callbacks in the page run.
    assentar: () => page.evaluate(() => new Promise((ok) => queueMicrotask(ok))),
  };
  return t;
}
