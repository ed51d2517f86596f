// Kelvora launcher page: the flow that checks, installs, updates, repairs and
// starts the game through the host, and the screen states it leads to.
import { barra, desenharRaio, esperando, gerador, PONTOS, CAMINHO, yEm } from "./raio.js";
import { criarNeve } from "./neve.js";
import { pintarCamadas } from "./camadas.js";
import { alinhar, ligarRepouso, mudouJanela } from "./animacao.js";
import { dialogoAberto, esconder, ligarDialogos, mostrar } from "./dialogos.js";
import { causa } from "./causas.js";
import { dataNoticia, numero, tamanho, tempo, temVersao, texto, textoErro, versaoOuNada } from "./formato.js";

const $ = (id) => document.getElementById(id);

// How long a wait with nothing arriving goes before the screen says so.
const ESPERA_MS = 5000;

// ---------- page state ----------

const estado = { info: null, verif: null, acao: null, jogoAberto: false };
const ponte = window.kelvora;
let emAtualizacao = false;
let reparando = false;
let abrindo = false;        // between the click on JOGAR and the game's start or failure
let timerVolta = null;      // back to JOGAR after BOA SAGA
let timerMinimizar = null;
let faltaBaixar = 0;        // bytes the last download event had still to come

function invocar(comando, args) {
  return Promise.resolve().then(() => ponte.invoke(comando, args || {}));
}

// ---------- elements ----------

function botao(acao, textoBotao, sub) {
  estado.acao = acao || null;
  const b = $("jogar");
  const focado = document.activeElement;
  b.disabled = estado.acao === null;
  $("jogar-texto").textContent = textoBotao;
  $("jogar-sub").textContent = sub || "";
  // The main button keeps the focus across states (a disabled button loses
  // it), and takes it when nothing else has it, so Enter starts the action.
  if (!b.disabled && !dialogoAberto() && (focado === b || !focado || focado === document.body)) {
    b.focus({ preventScroll: true });
  }
}

// `rodape`: the footer's second way on ({ texto, fazer }), shown beside the
// phase while the main button offers the first one.
let acaoRodape = null;

function fase(nome, detalhe, rodape = null) {
  $("fase").textContent = nome;
  $("detalhe").textContent = detalhe || "";
  acaoRodape = rodape ? rodape.fazer : null;
  $("de-novo").textContent = rodape ? rodape.texto : "";
  $("de-novo").hidden = !rodape;
}

function modo(nome) {
  document.body.className = nome;
  alinhar();
}

// ---------- toast ----------

// An error toast stays until the player closes it or the state it tells of
// is gone (`chave`: the flow it belongs to, cleared when that flow runs again).
let avisoChave = null;
let avisoAcao = null;

function aviso(c, { chave = null, acao = null } = {}) {
  $("aviso-causa").textContent = c.titulo;
  $("aviso-passo").textContent = c.passo || "";
  $("aviso-passo").hidden = !c.passo;
  $("aviso-detalhe").textContent = c.detalhe || "";
  $("aviso-detalhe").hidden = !c.detalhe;
  const b = $("aviso-acao");
  avisoAcao = acao ? acao.fazer : null;
  b.textContent = acao ? acao.texto : "";
  b.hidden = !acao;
  avisoChave = chave;
  $("aviso").hidden = false;
  $("aviso").scrollTop = 0;
}

function avisoErro(e, contexto, opcoes) {
  const t = textoErro(e);
  const c = causa(t, { pasta: texto(estado.info?.pasta), ...contexto });
  aviso(c, opcoes);
  return c;
}

function fecharAviso() {
  $("aviso").hidden = true;
  avisoChave = null;
  avisoAcao = null;
}

function limparAvisos(...chaves) {
  if (!$("aviso").hidden && chaves.includes(avisoChave)) fecharAviso();
}

// ---------- waits with nothing moving ----------

// One ticker, running only while something waits: the check for its answer,
// a download for its bytes.
const espera = { tipo: null, desde: 0, base: "", feito: 0 };
let ticker = null;

function esperar(tipo, base = "") {
  espera.tipo = tipo;
  espera.desde = Date.now();
  espera.base = base;
  esperando(false);
  clearInterval(ticker);
  ticker = tipo ? setInterval(mostrarEspera, 1000) : null;
}

function mostrarEspera() {
  const ms = Date.now() - espera.desde;
  if (ms < ESPERA_MS) return;
  const ha = tempo(ms / 1000);
  if (espera.tipo === "verificar") {
    $("detalhe").textContent = "esperando o servidor há " + ha;
  } else if (espera.tipo === "baixar") {
    esperando(true);
    $("detalhe").textContent = [espera.base, "nada chega há " + ha].filter(Boolean).join(" · ");
  }
}

// ---------- screen states ----------

function prontoParaJogar(versao) {
  if (estado.jogoAberto) return jogoAberto();
  const v = temVersao(versao) ? texto(versao) : "";
  modo("pronto");
  fase("Pronto para jogar", v ? "versão " + v : "");
  barra(1);
  botao("jogar", "JOGAR");
}

function prontoParaInstalar(total) {
  const t = tamanho(total);
  modo("");
  fase("Pronto para instalar", t + " a baixar");
  barra(0);
  botao("instalar", "INSTALAR", t);
}

function jogoAberto() {
  modo("");
  fase("Jogo aberto", "boa saga!");
  barra(1);
  botao(null, "EM JOGO", "o jogo está aberto");
}

// ---------- flows ----------

async function verificar() {
  limparAvisos("verificar", "atualizar", "jogar");
  modo("");
  fase("Procurando atualizações…");
  barra(0);
  botao(null, "AGUARDE");
  esperar("verificar");
  let v;
  try {
    v = await invocar("verificar");
  } catch (e) {
    esperar(null);
    const c = avisoErro(e, { quando: "verificar" }, {
      chave: "verificar",
      acao: { texto: "Procurar de novo", fazer: () => tentarDeNovo() },
    });
    modo("");
    const instalado = temVersao(estado.info.versao_local);
    // Installed, the main button plays; the footer keeps a way to check again.
    fase(c.fase || "Sem conexão com a atualização", "",
      instalado ? { texto: "procurar de novo", fazer: tentarDeNovo } : null);
    barra(0);
    if (instalado) botao("jogar", "JOGAR", "sem verificar atualização");
    else botao("verificar", "TENTAR", "de novo");
    return;
  }
  esperar(null);
  v = v && typeof v === "object" ? v : {};
  estado.verif = v;
  $("op-versao").textContent = versaoOuNada(v.versao_local);
  if (!v.instalado) {
    prontoParaInstalar(v.total);
    if (estado.info.auto_teste === true) atualizar(false);
  } else if (Number(v.baixar_arquivos) > 0) {
    atualizar(false);
  } else {
    prontoParaJogar(v.versao_local);
  }
}

// The player asks again: the news may be back too.
function tentarDeNovo() {
  if (emAtualizacao || abrindo) return;
  carregarNoticias();
  verificar();
}

async function atualizar(reparar) {
  limparAvisos("verificar", "atualizar", "jogar");
  reparando = !!reparar;
  modo("baixando");
  fase(reparar ? "Conferindo os arquivos…" : "Baixando…");
  barra(0);
  botao(null, reparar ? "REPARANDO" : "BAIXANDO");
  emAtualizacao = true;
  faltaBaixar = 0;
  let versao;
  try {
    versao = await invocar("atualizar", { reparar: !!reparar });
  } catch (e) {
    // A run that stops before putting its release in place leaves the installed
    // version whole, and the host's state says so: the installed version is read
    // again (a run stopped while moving files into place leaves none).
    const inteira = await versaoInstalada();
    emAtualizacao = false;
    esperar(null);
    const continuar = () => atualizar(false);
    const contexto = { quando: "atualizar", falta: faltaBaixar || estado.verif?.total || 0 };
    modo("");
    if (inteira) {
      const c = avisoErro(e, contexto, { chave: "atualizar", acao: { texto: "Continuar", fazer: continuar } });
      fase(c.fase || "O download parou", "", { texto: "continuar de onde parou", fazer: continuar });
      botao("jogar", "JOGAR", "versão " + inteira + " instalada");
      return;
    }
    const c = avisoErro(e, contexto, { chave: "atualizar" });
    fase(c.fase || "O download parou", "continua de onde parou");
    botao(estado.verif && estado.verif.instalado ? "atualizar" : "instalar", "CONTINUAR");
    return;
  }
  emAtualizacao = false;
  esperar(null);
  const v = texto(versao);
  $("op-versao").textContent = v;
  estado.info.versao_local = v;
  prontoParaJogar(v);
}

// The installed version as the host's state has it now, or "" (none, or not known).
async function versaoInstalada() {
  let info;
  try {
    info = await invocar("info");
  } catch (e) {
    return "";
  }
  const v = info && typeof info === "object" && temVersao(info.versao_local) ? texto(info.versao_local) : "";
  estado.info.versao_local = v || null;
  $("op-versao").textContent = versaoOuNada(v);
  return v;
}

// Events that arrive after the run has answered (the answer and the last
// events travel separately) must not overwrite the final screen.
function progresso(p) {
  if (!emAtualizacao || !p || typeof p !== "object") return;
  const feito = Number(p.feito) || 0;
  const total = Number(p.total) || 0;
  if (p.fase === "conferindo") {
    barra(total ? feito / total : 0);
    fase("Conferindo os arquivos…", numero(feito) + " de " + numero(total));
    return;
  }
  if (p.fase === "pronto") {
    barra(1);
    esperar(null);
    return;
  }
  const frac = total ? feito / total : 0;
  const velocidade = Number(p.velocidade) || 0;
  const resto = velocidade ? (total - feito) / velocidade : 0;
  faltaBaixar = Math.max(0, total - feito);
  barra(frac);
  $("jogar-sub").textContent = Math.floor(Math.min(1, Math.max(0, frac)) * 100) + "%";
  const base = tamanho(feito) + " de " + tamanho(total);
  const partes = [base];
  if (velocidade) partes.push(tamanho(velocidade) + "/s");
  const falta = resto ? tempo(resto) : "";
  if (falta) partes.push("falta " + falta);
  const instalando = estado.verif !== null && !estado.verif.instalado;
  fase(reparando ? "Reparando" : instalando ? "Instalando o Kelvora" : "Atualizando", partes.join("  \u00b7  "));
  // Bytes arriving (or the first event of the run) restart the wait.
  if (velocidade > 0 || espera.tipo !== "baixar" || feito > espera.feito) {
    esperar("baixar", base);
    espera.feito = feito;
  } else {
    espera.base = base;
    mostrarEspera();
  }
}

async function jogar() {
  limparAvisos("verificar", "atualizar", "jogar");
  abrindo = true;
  // "preparando o Wine" comes with the host's first preparation step, when one really runs.
  botao(null, "ABRINDO");
  try {
    await invocar("jogar");
  } catch (e) {
    abrindo = false;
    const t = textoErro(e);
    fase("Pronto para jogar", temVersao(estado.info.versao_local) ? "versão " + texto(estado.info.versao_local) : "");
    if (t.includes("WINE_FALTANDO")) {
      mostrarWine(false);
    } else if (t.includes("WINE_SEM_32BITS")) {
      mostrarWine(true);
    } else {
      if (/^O jogo já está aberto/.test(t)) estado.jogoAberto = true;
      avisoErro(e, { quando: "jogar" }, { chave: "jogar" });
    }
    prontoParaJogar(estado.info.versao_local);
    return;
  }
  abrindo = false;
  barra(1);
  fase("Pronto para jogar", temVersao(estado.info.versao_local) ? "versão " + texto(estado.info.versao_local) : "");
  botao(null, "BOA SAGA");
  clearTimeout(timerMinimizar);
  clearTimeout(timerVolta);
  timerMinimizar = setTimeout(() => { timerMinimizar = null; ponte.janela.minimizar(); }, 1200);
  timerVolta = setTimeout(() => { timerVolta = null; prontoParaJogar(estado.info.versao_local); }, 6000);
}

// Wine prefix preparation, step by step, on the footer's bar.
function preparando(p) {
  if (!abrindo || !p || typeof p !== "object") return;
  const passo = Number(p.passo) || 0;
  const total = Number(p.total) || 0;
  barra(total ? passo / total : 0);
  fase(texto(p.texto) || "Preparando o Wine", total ? `passo ${numero(passo)} de ${numero(total)}` : "");
  $("jogar-sub").textContent = "preparando o Wine";
}

// The game process that this launcher started.
function jogo(p) {
  if (!p || typeof p !== "object" || !estado.info) return;
  if (p.estado === "aberto") {
    estado.jogoAberto = true;
    // While BOA SAGA shows, its own timer leads here.
    if (!abrindo && timerVolta === null) jogoAberto();
    return;
  }
  if (p.estado !== "fechado") return;
  const estava = estado.jogoAberto || timerVolta !== null;
  estado.jogoAberto = false;
  if (p.cedo === true) {
    clearTimeout(timerMinimizar);
    timerMinimizar = null;
    ponte.janela.restaurar?.();
    const mensagem = texto(p.mensagem) || "O jogo fechou logo depois de abrir.";
    aviso({ titulo: mensagem, passo: "", detalhe: texto(p.registro) ? "Registro: " + texto(p.registro) : "" },
      { chave: "jogar" });
  }
  if (estava && !abrindo && !emAtualizacao) {
    clearTimeout(timerVolta);
    timerVolta = null;
    prontoParaJogar(estado.info.versao_local);
  }
  carregarNoticias();
}

function cliqueJogar() {
  switch (estado.acao) {
    case "instalar":
    case "atualizar": atualizar(false); break;
    case "verificar": tentarDeNovo(); break;
    case "jogar": jogar(); break;
    default: break;
  }
}

// ---------- Wine dialog ----------

function mostrarWine(semBits) {
  $("wine-titulo").textContent = semBits ? "Falta o suporte a 32 bits" : "Falta o Wine";
  for (const el of document.querySelectorAll("#wine [data-caso]")) {
    el.hidden = el.getAttribute("data-caso") !== (semBits ? "32bits" : "wine");
  }
  mostrar("wine");
}

async function copiar(b) {
  const code = b.parentElement.querySelector("code");
  const t = code.textContent;
  let ok = false;
  try {
    await navigator.clipboard.writeText(t);
    ok = true;
  } catch (e) {
    // Without the clipboard interface: the selection and the copy command.
    const s = window.getSelection();
    const r = document.createRange();
    r.selectNodeContents(code);
    s.removeAllRanges();
    s.addRange(r);
    ok = document.execCommand("copy");
  }
  b.textContent = ok ? "Copiado" : "Selecionado";
  clearTimeout(b.timer);
  b.timer = setTimeout(() => { b.textContent = "Copiar"; }, 2000);
}

// ---------- status and news ----------

async function atualizarStatus() {
  let s;
  try {
    s = await invocar("status");
  } catch (e) {
    return;
  }
  if (!s || typeof s !== "object") return;
  const online = s.online === true;
  $("status").className = "cartao status " + (online ? "online" : "offline");
  alinhar();
  $("status-texto").textContent = online ? "Online" : "Offline";
  const bloco = $("jogadores");
  // Nobody plays on a server that is off, whatever count came with it.
  if (!online || s.jogadores === null || s.jogadores === undefined) {
    bloco.replaceChildren();
  } else {
    const n = document.createElement("b");
    n.textContent = numero(s.jogadores);
    bloco.replaceChildren(n, " jogando");
  }
}

function itemNoticia(n) {
  const item = n && typeof n === "object" ? n : {};
  const li = document.createElement("li");
  li.tabIndex = 0;  // reachable by the keyboard, and the list scrolls to it
  const titulo = document.createElement("strong");
  titulo.textContent = texto(item.titulo);
  li.appendChild(titulo);
  const data = texto(item.data);
  if (data) {
    const quando = document.createElement("time");
    quando.textContent = dataNoticia(data);
    li.appendChild(quando);
  }
  const corpo = texto(item.texto);
  if (corpo) {
    const p = document.createElement("p");
    p.textContent = corpo;
    li.appendChild(p);
  }
  const link = texto(item.link);
  if (link) {
    li.className = "link";
    li.setAttribute("role", "link");
    const abrir = () => { invocar("abrir_link", { url: link }).catch(() => {}); };
    li.addEventListener("click", abrir);
    li.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        abrir();
      }
    });
  }
  return li;
}

async function carregarNoticias() {
  let lista;
  try {
    lista = await invocar("noticias");
  } catch (e) {
    lista = [];
  }
  if (!Array.isArray(lista) || lista.length === 0) return;
  $("noticias").replaceChildren(...lista.slice(0, 8).map(itemNoticia));
}

// ---------- wiring and start ----------

function ligar() {
  $("minimizar").addEventListener("click", () => ponte.janela.minimizar());
  $("fechar").addEventListener("click", () => ponte.janela.fechar());
  $("abrir-opcoes").addEventListener("click", () => mostrar("opcoes"));
  $("jogar").addEventListener("click", cliqueJogar);
  $("de-novo").addEventListener("click", () => acaoRodape?.());
  ligarDialogos(() => { if (!$("jogar").disabled) $("jogar").focus({ preventScroll: true }); });
  $("op-pasta-abrir").addEventListener("click", () => {
    limparAvisos("abrir_pasta");
    invocar("abrir_pasta").catch((e) => avisoErro(e, { quando: "abrir_pasta" }, { chave: "abrir_pasta" }));
  });
  $("op-site").addEventListener("click", () => {
    invocar("abrir_site").catch(() => {});
  });
  $("op-reparar").addEventListener("click", () => {
    esconder("opcoes");
    if (estado.acao !== null) atualizar(true);
  });
  for (const b of document.querySelectorAll("#wine .copiar")) b.addEventListener("click", () => copiar(b));
  $("aviso-fechar").addEventListener("click", () => {
    const voltar = $("aviso").contains(document.activeElement);
    fecharAviso();
    if (voltar && !$("jogar").disabled) $("jogar").focus({ preventScroll: true });
  });
  $("aviso-acao").addEventListener("click", () => {
    const f = avisoAcao;
    fecharAviso();
    f?.();
  });
  // Enter with nothing focused is the main button's action.
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.repeat || dialogoAberto()) return;
    const a = document.activeElement;
    if (a && a !== document.body && a !== document.documentElement) return;
    e.preventDefault();
    if (!$("jogar").disabled) $("jogar").click();
  });
  // No context menu, except where there is text to copy.
  document.addEventListener("contextmenu", (e) => {
    if (!(e.target instanceof Element && e.target.closest(".comandos code, .aviso-detalhe"))) e.preventDefault();
  });
  ligarRepouso();
}

async function iniciar() {
  desenharRaio();
  barra(0);
  if (ponte) {
    ponte.listen("progresso", (ev) => progresso(ev && ev.payload));
    ponte.listen("preparando", (ev) => preparando(ev && ev.payload));
    ponte.listen("jogo", (ev) => jogo(ev && ev.payload));
    ponte.listen("janela", (ev) => mudouJanela(ev && ev.payload));
  }
  ligar();
  criarNeve();
  alinhar();
  // The pictures wait until the start sequence's requests are on their way.
  const pintar = () => setTimeout(pintarCamadas, 0);
  if (!ponte) return pintar();

  let info;
  try {
    info = await invocar("info");
  } catch (e) {
    return pintar();
  }
  estado.info = info && typeof info === "object" ? info : {};
  estado.jogoAberto = estado.info.jogo_aberto === true;
  $("op-pasta").textContent = texto(estado.info.pasta);
  $("op-launcher").textContent = texto(estado.info.versao_launcher);
  $("op-versao").textContent = versaoOuNada(estado.info.versao_local);

  atualizarStatus();
  setInterval(atualizarStatus, 30000);
  carregarNoticias();
  verificar();
  pintar();
}

// Pure pieces, reachable for the page tests.
Object.defineProperty(window, "kelvoraPagina", {
  value: Object.freeze({ pontos: PONTOS, caminho: CAMINHO, yEm, barra, tamanho, tempo, numero, causa, estado, gerador }),
});

iniciar();
