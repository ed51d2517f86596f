// Server status card, news list, toast, dialogs and window buttons.
import { test } from "node:test";
import assert from "node:assert/strict";
import { paginas } from "./apoio.mjs";

const pagina = paginas();

const cartao = (t) => t.page.evaluate(() => ({
  classe: document.getElementById("status").className,
  texto: document.getElementById("status-texto").textContent,
  jogadores: document.getElementById("jogadores").textContent,
  negrito: document.querySelector("#jogadores b")?.textContent ?? null,
  ponto: getComputedStyle(document.querySelector("#status .ponto")).backgroundColor,
}));

test("status a cada 30 s: online, zero jogadores, offline, nulo; falha mantém", async (ctx) => {
  const t = await pagina(ctx, {
    status: [
      { erro: "sem rede" },
      { ok: { online: true, jogadores: 42 } },
      { ok: { online: true, jogadores: 0 } },
      { ok: { online: false, jogadores: null } },
      { erro: "sem rede" },
      { ok: { online: true } },
    ],
  });
  // A failure before the first answer keeps "Verificando…" and the grey dot.
  assert.deepEqual(await cartao(t), { classe: "cartao status", texto: "Verificando\u2026", jogadores: "",
    negrito: null, ponto: "rgb(111, 127, 146)" });

  const esperados = [
    { classe: "cartao status online", texto: "Online", jogadores: "42 jogando", negrito: "42", ponto: "rgb(93, 242, 180)" },
    { classe: "cartao status online", texto: "Online", jogadores: "0 jogando", negrito: "0", ponto: "rgb(93, 242, 180)" },
    { classe: "cartao status offline", texto: "Offline", jogadores: "", negrito: null, ponto: "rgb(255, 138, 122)" },
    { classe: "cartao status offline", texto: "Offline", jogadores: "", negrito: null, ponto: "rgb(255, 138, 122)" },
    { classe: "cartao status online", texto: "Online", jogadores: "", negrito: null, ponto: "rgb(93, 242, 180)" },
  ];
  for (const [i, esperado] of esperados.entries()) {
    await t.page.clock.runFor(29_999);
    assert.equal((await t.comandos()).filter((c) => c === "status").length, i + 1);
    await t.page.clock.runFor(1);
    assert.equal((await t.comandos()).filter((c) => c === "status").length, i + 2);
    await t.assentar();
    assert.deepEqual(await cartao(t), esperado, `resposta ${i + 2}`);
  }
  const pulsa = await t.page.evaluate(() => getComputedStyle(document.querySelector("#status .ponto")).animationName);
  assert.equal(pulsa, "pulsar");
});

test("notícias: as oito primeiras, só texto, datas e links", async (ctx) => {
  const lista = Array.from({ length: 12 }, (_, i) => ({
    titulo: `Notícia ${i + 1}`, data: "2025-03-05", texto: `Texto ${i + 1}`, link: `https://kelvora.example/${i + 1}`,
  }));
  lista[0] = { titulo: "<img src=x onerror=\"window.invadido=1\"><b>Evento</b>", data: "2025-03-05T23:30:00-03:00",
    texto: "<script>window.invadido=2</script> & <i>mais</i>", link: "https://kelvora.example/evento" };
  lista[1] = { titulo: "Sem link", data: "em breve", texto: "" };
  lista[2] = { data: "", texto: "Só o texto" };
  lista[3] = "não é um objeto";
  const t = await pagina(ctx, { noticias: { ok: lista } });

  const itens = await t.page.evaluate(() => [...document.querySelectorAll("#noticias li")].map((li) => ({
    classe: li.className,
    partes: [...li.children].map((c) => `${c.tagName.toLowerCase()}:${c.textContent}`),
  })));
  assert.equal(itens.length, 8);
  assert.deepEqual(itens[0], { classe: "link", partes: [
    "strong:<img src=x onerror=\"window.invadido=1\"><b>Evento</b>",
    "time:05 de mar. de 2025",
    "p:<script>window.invadido=2</script> & <i>mais</i>",
  ] });
  assert.deepEqual(itens[1], { classe: "", partes: ["strong:Sem link", "time:em breve"] });
  assert.deepEqual(itens[2], { classe: "", partes: ["strong:", "p:Só o texto"] });
  assert.deepEqual(itens[3], { classe: "", partes: ["strong:"] });
  // A date without a time is the day it names, in any time zone.
  assert.deepEqual(itens[7], { classe: "link", partes: ["strong:Notícia 8", "time:05 de mar. de 2025", "p:Texto 8"] });
  assert.equal(await t.page.evaluate(() => [window.invadido, document.querySelectorAll("#noticias img, #noticias script, #noticias i").length].join()), ",0");

  // A click on a linked item opens its address; an item without link does nothing.
  await t.page.click("#noticias li:nth-child(2)");
  await t.page.click("#noticias li:nth-child(8) p");
  await t.page.click("#noticias li:nth-child(1) time");
  const abertos = (await t.chamadas()).filter((c) => c.comando === "abrir_link").map((c) => c.args);
  assert.deepEqual(abertos, [{ url: "https://kelvora.example/8" }, { url: "https://kelvora.example/evento" }]);
  const cursor = await t.page.evaluate(() => [...document.querySelectorAll("#noticias li")].slice(0, 2)
    .map((li) => getComputedStyle(li).cursor));
  assert.deepEqual(cursor, ["pointer", "auto"]);
  assert.deepEqual(t.erros, []);
});

test("notícias vazias ou com falha mantêm as boas-vindas", async (ctx) => {
  for (const resposta of [{ ok: [] }, { erro: "tempo esgotado" }, { ok: null }]) {
    const t = await pagina(ctx, { noticias: resposta });
    const r = await t.page.evaluate(() => [...document.querySelectorAll("#noticias li")].map((li) => li.className));
    assert.deepEqual(r, ["vazio"], JSON.stringify(resposta));
    assert.equal(await t.visivel("aviso"), false);
  }
});

test("abrir_link que falha é ignorado", async (ctx) => {
  const t = await pagina(ctx, {
    noticias: { ok: [{ titulo: "A", link: "ftp://x" }] },
    abrir_link: { erro: "Endereço recusado" },
  });
  await t.page.click("#noticias li");
  assert.deepEqual((await t.chamadas()).at(-1), { comando: "abrir_link", args: { url: "ftp://x" } });
  assert.equal(await t.visivel("aviso"), false);
  assert.deepEqual(t.erros, []);
});

test("aviso de erro fica até ser fechado ou até a mesma ação de novo; rola quando é longo", async (ctx) => {
  const longo = "Segundo erro\n" + "linha do sistema (os error 2)\n".repeat(30);
  const t = await pagina(ctx, { abrir_pasta: [{ erro: "No such file or directory (os error 2)" }, { erro: longo }] });
  await t.page.click("#abrir-opcoes");
  await t.page.click("#op-pasta-abrir");
  // Opening the folder without the desktop's opener: the cause, the way out, the system's text.
  assert.deepEqual(await t.aviso(), { causa: "Não há um programa para abrir pastas",
    passo: "Instale o xdg-utils, ou abra a pasta /home/ana/.local/share/kelvora/jogo pelo gerenciador de arquivos.",
    detalhe: "No such file or directory (os error 2)" });
  await t.page.clock.runFor(60_000);
  assert.ok(await t.visivel("aviso"), "não some sozinho");

  await t.page.click("#op-pasta-abrir");
  assert.equal((await t.aviso()).detalhe, longo);
  const caixa = await t.page.evaluate(() => {
    const el = document.getElementById("aviso");
    return { altura: el.getBoundingClientRect().height, rola: el.scrollHeight > el.clientHeight,
      overflow: getComputedStyle(el).overflowY };
  });
  assert.ok(caixa.altura <= 260 && caixa.rola && caixa.overflow === "auto", JSON.stringify(caixa));
  await t.page.keyboard.press("Escape");
  await t.page.click("#aviso-fechar");
  assert.equal(await t.visivel("aviso"), false);
});

test("diálogos: abrir, fechar, Escape e clique fora", async (ctx) => {
  const t = await pagina(ctx, { abrir_site: { erro: "sem navegador" }, abrir_pasta: { ok: null } });
  await t.page.click("#abrir-opcoes");
  assert.ok(await t.visivel("opcoes"));
  await t.page.mouse.click(20, 300); // outside the panel
  assert.ok(await t.visivel("opcoes"));
  await t.page.click("#op-site");
  await t.page.click("#op-pasta-abrir");
  assert.deepEqual((await t.comandos()).slice(-2), ["abrir_site", "abrir_pasta"]);
  assert.equal(await t.visivel("aviso"), false, "falha do site é ignorada");
  await t.page.keyboard.press("Escape");
  assert.equal(await t.visivel("opcoes"), false);

  await t.page.evaluate(() => { document.getElementById("wine").hidden = false; });
  await t.page.keyboard.press("Escape");
  assert.equal(await t.visivel("wine"), false);

  await t.page.click("#abrir-opcoes");
  // The screen behind an open dialog is blurred by 6 px, and sharp again once it closes.
  await t.page.waitForFunction(() => [".cena", ".conteudo", ".rodape", ".barra-titulo"]
    .every((s) => getComputedStyle(document.querySelector(s)).filter === "blur(6px)"));
  await t.page.click("#opcoes .fechar-modal");
  assert.equal(await t.visivel("opcoes"), false);
  await t.page.waitForFunction(() => getComputedStyle(document.querySelector(".conteudo")).filter === "none");

  // Only the command lines can be selected.
  const selecao = await t.page.evaluate(() => [".comandos code", ".comandos span", "#fase", "#noticias"]
    .map((s) => getComputedStyle(document.querySelector(s)).userSelect));
  assert.deepEqual(selecao, ["text", "none", "none", "none"]);
});

test("janela: minimizar, fechar e menu de contexto suprimido", async (ctx) => {
  const t = await pagina(ctx, {});
  await t.page.click("#minimizar");
  await t.page.click("#fechar");
  assert.deepEqual(await t.janela(), ["minimizar", "fechar"]);
  const cancelado = await t.page.evaluate(() => ["#status", "#jogar", ".comandos code"].map((s) => {
    const ev = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.querySelector(s).dispatchEvent(ev);
    return ev.defaultPrevented;
  }));
  // The Wine commands and the toast's system text keep their menu, to copy them.
  assert.deepEqual(cancelado, [true, true, false]);
});

test("animações no passo comum; param com a janela escondida, coberta, sem foco e atrás dos diálogos", async (ctx) => {
  const t = await pagina(ctx, { status: { ok: { online: true, jogadores: 3 } } });
  const estado = () => t.page.evaluate(async () => {
    await Promise.all(document.getAnimations().map((a) => a.ready));
    const todas = document.getAnimations().filter((a) => a instanceof CSSAnimation && a.effect.getTiming().iterations === Infinity);
    const de = (sel) => todas.filter((a) => a.effect.target.matches(sel)).map((a) => a.playState);
    return {
      nomes: [...new Set(todas.map((a) => a.animationName))].sort(),
      foraDaGrade: todas.filter((a) => a.startTime !== null && Math.abs(a.startTime / 50 - Math.round(a.startTime / 50)) > 1e-6).length,
      neve: [...new Set(de("#neve i"))],
      ponto: de(".ponto"),
    };
  });
  assert.deepEqual(await estado(), { nomes: ["cair", "ondular", "pulsar", "respirar"], foraDaGrade: 0,
    neve: ["running"], ponto: ["running"] });

  const ocultar = (sim) => t.page.evaluate((h) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
    document.dispatchEvent(new Event("visibilitychange"));
  }, sim);
  const janela = (p) => t.emitir(p, "janela");
  const correndo = { nomes: ["cair", "ondular", "pulsar", "respirar"], foraDaGrade: 0, neve: ["running"], ponto: ["running"] };
  await ocultar(true);
  assert.deepEqual((await estado()).neve, ["paused"]);
  await ocultar(false);
  assert.deepEqual(await estado(), correndo);

  // The shell's word: covered or minimised rests at once; without focus after a few seconds.
  await janela({ visivel: false, focada: false });
  assert.deepEqual([(await estado()).neve, (await estado()).ponto], [["paused"], ["paused"]]);
  await janela({ visivel: true, focada: false });
  assert.deepEqual((await estado()).neve, ["running"], "visível de novo: volta na hora");
  await t.page.clock.runFor(3999);
  assert.deepEqual((await estado()).neve, ["running"]);
  await t.page.clock.runFor(1);
  assert.deepEqual((await estado()).neve, ["paused"], "sem foco há 4 s");
  // A dialog shown meanwhile still fades in: only the endless animations rest.
  await t.page.click("#abrir-opcoes");
  assert.ok(await t.page.evaluate(() => document.getElementById("opcoes").getAnimations()
    .every((a) => a.playState !== "paused")));
  await t.page.keyboard.press("Escape");
  await janela({ visivel: true, focada: true });
  assert.deepEqual(await estado(), correndo, "focada: volta na hora, na grade");
  // A short look elsewhere changes nothing.
  await janela({ visivel: true, focada: false });
  await t.page.clock.runFor(2000);
  await janela({ visivel: true, focada: true });
  await t.page.clock.runFor(5000);
  assert.deepEqual((await estado()).neve, ["running"]);

  await t.page.click("#abrir-opcoes");
  const aberto = await estado();
  assert.deepEqual([aberto.neve, aberto.ponto], [["paused"], ["paused"]]);
  await t.page.keyboard.press("Escape");
  assert.deepEqual((await estado()).neve, ["running"]);
});

test("as camadas só são pintadas depois que os pedidos da partida saem", async (ctx) => {
  const t = await pagina(ctx, { info: undefined });  // info stays unanswered
  await t.page.clock.runFor(100);
  assert.equal(await t.page.evaluate(() => document.documentElement.classList.contains("camadas")), false);
});

test("camadas da cena pintadas uma vez: aurora, véu e o vidro desfocado dos cartões", async (ctx) => {
  const t = await pagina(ctx, {});
  const camadas = () => t.page.evaluate(() => ["camadas", "vidro-pintado"].map((c) => document.documentElement.classList.contains(c)));
  // Until the pictures exist the style sheet draws the layers itself.
  assert.deepEqual(await camadas(), [false, false]);
  await t.page.clock.runFor(10);
  await t.page.waitForFunction(() => document.documentElement.classList.contains("vidro-pintado"));
  const r = await t.page.evaluate(async () => {
    const de = (sel, pseudo) => getComputedStyle(document.querySelector(sel), pseudo);
    const img = new Image();
    img.src = de(".cartao", "::before").backgroundImage.slice(5, -2);
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width;
    c.height = img.height;
    const x = c.getContext("2d");
    x.drawImage(img, 0, 0);
    const d = x.getImageData(0, 0, c.width, c.height).data;
    // The largest step between neighbours along a row: the mountains' sharp
    // edges would give tens of levels unblurred.
    let salto = 0;
    for (let i = 4; i < d.length; i += 4) {
      if ((i / 4) % c.width === 0) continue;
      for (let k = 0; k < 3; k++) salto = Math.max(salto, Math.abs(d[i + k] - d[i + k - 4]));
    }
    return {
      tamanho: [img.width, img.height],
      salto,
      filtro: de(".cartao", "::before").filter,
      aurora: de(".aurora").backgroundImage.slice(0, 15),
      veu: de(".veu").backgroundImage.slice(0, 15),
      mistura: de(".aurora").mixBlendMode,
    };
  });
  assert.ok(r.salto <= 12, `vidro pouco desfocado: salto de ${r.salto}`);
  delete r.salto;
  assert.deepEqual(r, { tamanho: [490, 300], filtro: "none", aurora: 'url("data:image', veu: 'url("data:image', mistura: "screen" });
  assert.deepEqual(t.erros, []);
});
