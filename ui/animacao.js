// The scene's endless animations: one shared frame grid, and rest while
// nobody looks at the window.

// With software drawing every frame costs the same whatever changed, so the
// endless animations (snow, background sway, aurora, status pulse, call to
// play) all change only on one shared grid of GRADE_MS. `alinhar` puts every
// running animation's start on the grid, so ticks of different animations
// land in one frame.
export const GRADE_MS = 50;

// How long the window may stay without focus before the scene rests: long
// enough for a glance at another window, short enough to save the battery.
export const REPOUSO_SEM_FOCO_MS = 4000;

export const porGrade = (segundos) => Math.floor(segundos * 1000 / GRADE_MS) * GRADE_MS / 1000;

// New animations appear once the whole state change is styled (the call to
// play starts only when the button is enabled after the mode changes), so
// the alignment runs after the current task's changes.
let alinhamentoPendente = false;
export function alinhar() {
  if (alinhamentoPendente) return;
  alinhamentoPendente = true;
  queueMicrotask(() => {
    alinhamentoPendente = false;
    alinharAgora();
  });
}

function alinharAgora() {
  if (typeof document.getAnimations !== "function" || typeof CSSAnimation === "undefined") return;
  for (const a of document.getAnimations()) {
    if (!(a instanceof CSSAnimation) || a.effect?.getTiming().iterations !== Infinity) continue;
    a.ready.then(() => {
      const inicio = a.startTime;
      if (typeof inicio !== "number") return;
      const certo = Math.round(inicio / GRADE_MS) * GRADE_MS;
      if (certo !== inicio) a.startTime = certo;
    }, () => {});
  }
}

// What the window shell says (event `janela`) and what the page knows itself.
const janela = { visivel: true, focada: true, semFocoHaMuito: false };
let timerFoco = null;

function aplicar() {
  const parado = document.hidden || !janela.visivel || janela.semFocoHaMuito;
  const raiz = document.documentElement;
  const estava = raiz.classList.contains("parado");
  raiz.classList.toggle("parado", parado);
  if (estava && !parado) alinhar();
}

// payload: { visivel, focada } from the shell; members that are not booleans are ignored.
export function mudouJanela(p) {
  if (!p || typeof p !== "object") return;
  if (typeof p.visivel === "boolean") janela.visivel = p.visivel;
  if (typeof p.focada === "boolean" && p.focada !== janela.focada) {
    janela.focada = p.focada;
    clearTimeout(timerFoco);
    timerFoco = null;
    janela.semFocoHaMuito = false;
    if (!p.focada) {
      timerFoco = setTimeout(() => { timerFoco = null; janela.semFocoHaMuito = true; aplicar(); }, REPOUSO_SEM_FOCO_MS);
    }
  }
  aplicar();
}

export function ligarRepouso() {
  document.addEventListener("visibilitychange", aplicar);
  aplicar();
}
