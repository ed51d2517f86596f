"use strict";
// The probe page: runs the scenario the window test asked for and reports what
// it saw, one JSON line per report, through the probe's own command.
const k = window.kelvora;
const esperar = (ms) => new Promise((r) => setTimeout(r, ms));
const relatar = (obj) => k.invoke("sonda_relatar", { linha: JSON.stringify(obj) });

async function erroDe(promessa) {
  try {
    return { ok: await promessa };
  } catch (e) {
    return { instancia: e instanceof Error, mensagem: e.message };
  }
}

const cenarios = {
  async ponte(config) {
    const r = {};
    r.info = await k.invoke("info", { sobrando: 1 });
    r.nome_errado = await erroDe(k.invoke("Info"));
    r.sem_args = await erroDe(k.invoke("abrir_link"));
    r.link = await erroDe(k.invoke("abrir_link", { url: config.link }));
    r.link_fora = await erroDe(k.invoke("abrir_link", { url: "https://evil.example/" }));
    r.tarefa = await erroDe(k.invoke("status"));

    // Answers come back in the order the commands finish.
    const ordem = [];
    await Promise.all([
      k.invoke("sonda_lento", { ms: 700 }).then((v) => ordem.push(v)),
      k.invoke("sonda_lento", { ms: 20 }).then((v) => ordem.push(v)),
      k.invoke("info").then(() => ordem.push("info")),
    ]);
    r.ordem = ordem;

    // Events: every listener, in send order, all before the command's answer.
    const h1 = [], h2 = [], outros = [];
    let primeiro = null;
    const ouvir1 = (e) => h1.push(e.payload.i);
    k.listen("progresso", ouvir1);
    const parar2 = k.listen("progresso", (e) => { if (!primeiro) primeiro = e; h2.push(e.payload.i); });
    k.listen("outro", (e) => outros.push(e));
    const n = await k.invoke("sonda_eventos", { n: 400 });
    const emOrdem = (l) => l.length === n && l.every((v, i) => v === i);
    r.eventos = { n, h1: emOrdem(h1), h2: emOrdem(h2), primeiro, outros: outros.length };
    parar2();
    await k.invoke("sonda_eventos", { n: 5 });
    r.depois_de_parar = { h1: h1.length, h2: h2.length };
    k.unlisten("progresso", ouvir1);
    r.sem_ouvinte = await erroDe(k.invoke("sonda_eventos", { n: 5 }));
    r.depois_de_tudo = { h1: h1.length, h2: h2.length };

    // The page's policy and the built-in files as the page gets them.
    const imagem = (src) => new Promise((ok) => {
      const i = new Image();
      i.onload = () => ok(i.naturalWidth);
      i.onerror = () => ok(0);
      i.src = src;
    });
    r.pagina = {
      script_embutido: window.scriptEmbutido === true,
      fetch: await fetch("/style.css").then(() => "lido", () => "recusado"),
      fonte: (await document.fonts.load('700 16px "Sonda"')).length,
      logo: await imagem("/img/logo.webp?v=1#x"),
      fundo: await imagem("/img/fundo.webp"),
      imagem_de_fora: await imagem(`http://127.0.0.1:9/x.png`),
    };
    await relatar({ cenario: "ponte", r });
  },

  async origem(config) {
    const fora = `http://127.0.0.1:${config.porta}`;
    const quadro = (src) => {
      const f = document.createElement("iframe");
      f.src = src;
      document.body.appendChild(f);
    };
    quadro(`${fora}/quadro`);
    quadro("kelvora://outro/index.html");
    quadro("/index.html?quadro");
    const aberta = window.open(`${fora}/janela`);
    await esperar(500);
    await relatar({ cenario: "origem", passo: "quadros", janela_nova: aberta === null });
    for (const destino of [`${fora}/fora`, "kelvora://outro/index.html", "about:blank", "data:text/html,x"]) {
      location.href = destino;
      await esperar(500);
      // Still here: the page did not leave its origin.
      await relatar({ cenario: "origem", passo: "ficou", destino, origem: location.origin });
    }
    await relatar({ cenario: "origem", passo: "fim" });
  },

  async arrastar() {
    const retangulo = (sel) => {
      const b = document.querySelector(sel).getBoundingClientRect();
      return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) };
    };
    window.addEventListener("mousedown", (e) => {
      relatar({ cenario: "arrastar", pressao: e.target.id || e.target.className || e.target.tagName });
    });
    window.addEventListener("mouseup", () => relatar({ cenario: "arrastar", soltou: true }));
    await relatar({
      cenario: "arrastar",
      pontos: {
        marca: { x: 150, y: 20 },
        runa: retangulo(".runa"),
        barra: { x: 600, y: 20 },
        minimizar: retangulo("#minimizar"),
        fechar: retangulo("#fechar"),
        conteudo: { x: 400, y: 300 },
      },
    });
  },

  async fechar() {
    k.invoke("sonda_lento", { ms: 120000 });
    k.invoke("status");
    await k.invoke("abrir_site");
    await relatar({ cenario: "fechar", passo: "fechando" });
    await k.janela.fechar();
  },

  async minimizar() {
    await relatar({ cenario: "minimizar", passo: "antes" });
    await k.janela.minimizar();
    await relatar({ cenario: "minimizar", passo: "depois" });
  },

  // Window operations the page may not use.
  async limites() {
    window.resizeTo(400, 300);
    window.resizeBy(-100, -100);
    window.moveTo(0, 0);
    window.moveBy(300, 300);
    document.title = "Outro";
    const pedir = document.documentElement.requestFullscreen || document.documentElement.webkitRequestFullscreen;
    let telaCheia = "recusada";
    try {
      const p = pedir && pedir.call(document.documentElement);
      if (p && p.then) telaCheia = await Promise.race([p.then(() => "aceita", () => "recusada"), esperar(1000).then(() => "sem resposta")]);
    } catch (e) { telaCheia = "recusada"; }
    if (document.fullscreenElement || document.webkitFullscreenElement) telaCheia = "aceita";
    await esperar(500);
    await relatar({ cenario: "limites", telaCheia, janela_nova: window.open("/index.html") === null });
  },

  async carga() {},

  // What the shell says of the window: every `janela` event, as it comes.
  async janela() {
    k.listen("janela", (e) => relatar({ cenario: "janela", visivel: e.payload.visivel, focada: e.payload.focada }));
    await relatar({ cenario: "janela", pronto: true });
  },
};

async function principal() {
  if (window.top !== window) return;  // the same-origin frame of the origin scenario
  const config = await k.invoke("sonda_config");
  await relatar({ carregada: Date.now(), tempo: performance.now(), tem_ponte: typeof k === "object" });
  const cenario = cenarios[config.cenario];
  if (cenario) await cenario(config);
}

if (document.readyState === "complete") principal();
else window.addEventListener("load", () => principal());
