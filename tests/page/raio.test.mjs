// The lightning bar, the snowfall, the size and time formats, and the page's
// static structure under the launcher's content security policy.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { servidor, navegador, abrir } from "./apoio.mjs";

let srv, nav, t;

before(async () => {
  srv = await servidor();
  nav = await navegador();
  t = await abrir(nav, srv); // info answers; the check stays pending
});

after(async () => {
  await t?.fechar();
  await nav?.close();
  await srv?.fechar();
});

const um = (v) => (Math.round(v * 10) / 10).toFixed(1);

test("o raio tem 25 pontos, sempre os mesmos", async () => {
  const pontos = await t.page.evaluate(() => window.kelvoraPagina.pontos);
  assert.equal(pontos.length, 25);
  const texto = pontos.map(([x, y]) => `(${um(x)}, ${um(y)})`);
  assert.deepEqual(texto.slice(0, 3), ["(0.0, 22.0)", "(18.0, 11.0)", "(52.3, 17.4)"]);
  assert.deepEqual(texto.slice(-2), ["(579.7, 23.3)", "(600.0, 22.0)"]);
  for (let i = 1; i < pontos.length; i++) {
    assert.ok(pontos[i][0] > pontos[i - 1][0], "x cresce");
    if (i < pontos.length - 1) {
      assert.ok(Math.abs(pontos[i][1] - 22) <= 11, "perto da linha central");
      if (i > 1) assert.ok(pontos[i][0] - pontos[i - 1][0] >= 14 && pontos[i][0] - pontos[i - 1][0] <= 36);
    }
  }

  // The same path text on the track, the charge and the core, and at every start.
  const d = await t.page.evaluate(() =>
    ["trilha", "carga", "carga-fina"].map((id) => document.getElementById(id).getAttribute("d")));
  assert.equal(new Set(d).size, 1);
  assert.ok(d[0].startsWith("M0.0 22.0 L18.0 11.0 L52.3 17.4 L"), d[0]);
  assert.ok(d[0].endsWith(" L579.7 23.3 L600.0 22.0"), d[0]);
  assert.match(d[0], /^M\d+\.\d \d+\.\d( L\d+\.\d \d+\.\d){24}$/);

  const outra = await abrir(nav, srv);
  try {
    assert.equal(await outra.page.evaluate(() => document.getElementById("trilha").getAttribute("d")), d[0]);
  } finally {
    await outra.fechar();
  }
});

test("barra nos extremos e ao longo do raio", async () => {
  const casos = [
    [-1, "0.0", "0.0", "22.0"],
    [0, "0.0", "0.0", "22.0"],
    [0.25, "150.0", "150.0", "26.2"],
    [0.5, "300.0", "300.0", "14.4"],
    [0.75, "450.0", "450.0", "20.7"],
    [1, "600.0", "600.0", "22.0"],
    [2, "600.0", "600.0", "22.0"],
  ];
  for (const [frac, largura, cx, cy] of casos) {
    const r = await t.page.evaluate((f) => {
      window.kelvoraPagina.barra(f);
      const faisca = document.getElementById("faisca");
      return [document.getElementById("corte-ret").getAttribute("width"),
        faisca.getAttribute("cx"), faisca.getAttribute("cy")];
    }, frac);
    assert.deepEqual(r, [largura, cx, cy], `barra(${frac})`);
  }

});

test("barra muda apenas largura do corte e centro da faísca", async () => {
  const mudou = await t.page.evaluate(() => {
    const svg = document.querySelector("svg.raio");
    const obs = new MutationObserver(() => {});
    obs.observe(svg, { subtree: true, attributes: true, childList: true, characterData: true });
    window.kelvoraPagina.barra(0.37);
    const registro = obs.takeRecords().map((m) => (m.target.id || m.target.nodeName) + "." + (m.attributeName || m.type));
    obs.disconnect();
    return registro.sort();
  });
  assert.deepEqual(mudou, ["corte-ret.width", "faisca.cx", "faisca.cy"]);
});

test("a faísca só aparece e crepita no modo baixando", async () => {
  const estilo = () => t.page.evaluate(() => {
    for (const el of document.querySelectorAll(".raio *")) for (const a of el.getAnimations()) a.finish?.();
    const f = getComputedStyle(document.getElementById("faisca"));
    const c = getComputedStyle(document.getElementById("carga"));
    return { opacidade: f.opacity, faisca: f.animationName, carga: c.animationName };
  });
  await t.page.evaluate(() => { window.kelvoraPagina.barra(0.4); document.body.className = ""; });
  assert.deepEqual(await estilo(), { opacidade: "0", faisca: "none", carga: "none" });
  await t.page.evaluate(() => { document.body.className = "baixando"; });
  const baixando = await t.page.evaluate(() => {
    const f = getComputedStyle(document.getElementById("faisca"));
    return { faisca: f.animationName, duracao: f.animationDuration, carga: getComputedStyle(document.getElementById("carga")).animationName };
  });
  assert.deepEqual(baixando, { faisca: "crepitar", duracao: "0.12s", carga: "tremer" });
  await t.page.evaluate(() => { document.body.className = "pronto"; });
  assert.deepEqual(await estilo(), { opacidade: "0", faisca: "none", carga: "none" });
  // The bar keeps its place across modes.
  assert.equal(await t.page.evaluate(() => document.getElementById("corte-ret").getAttribute("width")), "240.0");
});

test("46 flocos de neve dentro das faixas, diferentes a cada partida", async () => {
  const ler = (pg) => pg.evaluate(() => [...document.querySelectorAll("#neve i")].map((i) => {
    const cs = getComputedStyle(i);
    return {
      largura: parseFloat(i.style.width), altura: parseFloat(i.style.height),
      esquerda: i.style.left, opacidade: parseFloat(i.style.opacity),
      duracao: parseFloat(i.style.animationDuration), atraso: parseFloat(i.style.animationDelay),
      vento: parseFloat(i.style.getPropertyValue("--vento")),
      animacao: cs.animationName, ritmo: cs.animationTimingFunction, repete: cs.animationIterationCount,
      topo: cs.top, posicao: cs.position,
    };
  }));
  const flocos = await ler(t.page);
  assert.equal(flocos.length, 46);
  for (const f of flocos) {
    assert.equal(f.largura, f.altura);
    assert.ok(f.largura >= 0.6 && f.largura < 2.8, `tamanho ${f.largura}`);
    assert.match(f.esquerda, /^\d+(\.\d+)?%$/);
    assert.ok(parseFloat(f.esquerda) >= 0 && parseFloat(f.esquerda) < 100);
    assert.ok(f.opacidade >= 0.25 && f.opacidade < 0.8, `opacidade ${f.opacidade}`);
    assert.ok(f.duracao >= 9 && f.duracao < 23, `duração ${f.duracao}`);
    assert.ok(f.atraso > -20 && f.atraso <= 0, `atraso ${f.atraso}`);
    assert.ok(f.vento >= -24 && f.vento < 56, `vento ${f.vento}`);
    // Stepped once per 50 ms tick, with duration and delay on that grid.
    const passos = Math.round(f.duracao * 20);
    assert.ok(Math.abs(f.duracao * 20 - passos) < 1e-6 && Math.abs(f.atraso * 20 - Math.round(f.atraso * 20)) < 1e-6);
    assert.deepEqual([f.animacao, f.ritmo, f.repete, f.topo, f.posicao],
      ["cair", `steps(${passos})`, "infinite", "-10px", "absolute"]);
  }
  const outra = await abrir(nav, srv);
  try {
    assert.notDeepEqual((await ler(outra.page)).map((f) => f.esquerda), flocos.map((f) => f.esquerda));
  } finally {
    await outra.fechar();
  }
});

test("tamanho em MB e GB com vírgula", async () => {
  const casos = [
    [0, "0,1 MB"],
    [40_000, "0,1 MB"],
    [150_000, "0,2 MB"],
    [1_150_000, "1,2 MB"],
    [1_250_000, "1,3 MB"],
    [12_340_000, "12,3 MB"],
    [999_999_999, "1.000,0 MB"],
    [1e9, "1,00 GB"],
    [1.5e9, "1,50 GB"],
    [1_005_000_000, "1,01 GB"],
    [12_345_678_901, "12,35 GB"],
  ];
  const r = await t.page.evaluate((cs) => cs.map(([b]) => window.kelvoraPagina.tamanho(b)), casos);
  assert.deepEqual(r, casos.map((c) => c[1]));
});

test("tempo restante arredondado para cima", async () => {
  const casos = [
    [0, ""], [-5, ""], [Infinity, ""], [NaN, ""],
    [0.2, "1 s"], [59.2, "60 s"], [60, "1 min"], [61, "2 min"], [3599, "60 min"],
    [3600, "1 h 0 min"], [3661, "1 h 2 min"], [7199, "1 h 60 min"], [7200, "2 h 0 min"],
  ];
  const r = await t.page.evaluate((cs) => cs.map(([s]) => window.kelvoraPagina.tempo(s)), casos);
  assert.deepEqual(r, casos.map((c) => c[1]));
});

test("estrutura, textos iniciais, fontes e política de segurança", async () => {
  const p = await abrir(nav, srv, { info: undefined });
  try {
    const r = await p.page.evaluate(async () => {
      await Promise.all([...document.fonts].map((f) => f.load().catch(() => {})));
      const q = (s) => document.querySelector(s);
      return {
        lang: document.documentElement.lang,
        titulo: document.title,
        arrastar: [...document.querySelectorAll("[data-arrastar]")].map((e) => e.className),
        runa: q(".marca .runa").textContent,
        marca: q(".marca").textContent,
        status: q("#status-texto").textContent,
        noticias: q("#noticias").children.length,
        vazio: q("#noticias li.vazio strong").textContent,
        ocultos: ["opcoes", "wine", "aviso"].map((id) => getComputedStyle(document.getElementById(id)).display),
        opcoes: ["op-pasta", "op-versao", "op-launcher"].map((id) => document.getElementById(id).textContent),
        fontes: [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.status}`).sort(),
        cinzel: document.fonts.check("700 13px Cinzel") && document.fonts.check("600 10px Cinzel"),
        logo: [q("img.logo").getAttribute("alt"), q("img.logo").draggable],
        script: document.scripts[document.scripts.length - 1].getAttribute("src"),
        ultimo: document.body.lastElementChild.tagName,
      };
    });
    assert.deepEqual(r, {
      lang: "pt-BR",
      titulo: "Kelvora",
      arrastar: ["barra-titulo", "marca"],
      runa: "\u16b1",
      marca: "\u16b1 KELVORA",
      status: "Verificando\u2026",
      noticias: 1,
      vazio: "Bem-vindo ao Kelvora",
      ocultos: ["none", "none", "none"],
      opcoes: ["\u2026", "\u2026", "\u2026"],
      fontes: ["Alegreya Sans 400 loaded", "Alegreya Sans 500 loaded", "Alegreya Sans 700 loaded",
        "Cinzel 600 loaded", "Cinzel 700 loaded"],
      cinzel: true,
      logo: ["Kelvora", false],
      script: "/app.js",
      ultimo: "SCRIPT",
    });
    // Start state: nothing but info was asked while info is unanswered.
    assert.deepEqual(await p.tela(), {
      modo: "", fase: "Preparando\u2026", detalhe: "", barra: "0.0", acao: null,
      botao: "AGUARDE", sub: "", desativado: true,
    });
    assert.deepEqual(await p.comandos(), ["info"]);
    assert.deepEqual(p.erros, [], "sem erros nem violações da política");
  } finally {
    await p.fechar();
  }
});
