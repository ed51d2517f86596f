// The snowfall: 46 small white flakes behind the veil, each falling at its own
// speed with a sideways drift, stepped on the page's frame grid.
import { GRADE_MS, porGrade } from "./animacao.js";

const $ = (id) => document.getElementById(id);
const FLOCOS = 46;

export function criarNeve() {
  const neve = $("neve");
  const lote = document.createDocumentFragment();
  for (let i = 0; i < FLOCOS; i++) {
    const t = 0.6 + Math.random() * 2.2;
    const esquerda = Math.random() * 100;
    const opacidade = 0.25 + Math.random() * 0.55;
    const duracao = porGrade(9 + Math.random() * 14);
    const atraso = -porGrade(Math.random() * 20);
    const vento = (Math.random() - 0.3) * 80;
    const floco = document.createElement("i");
    const s = floco.style;
    s.left = esquerda + "%";
    s.width = t + "px";
    s.height = t + "px";
    s.opacity = String(opacidade);
    s.animationDuration = duracao + "s";
    s.animationDelay = atraso + "s";
    s.animationTimingFunction = "steps(" + Math.round(duracao * 1000 / GRADE_MS) + ")";
    s.setProperty("--vento", vento + "px");
    lote.appendChild(floco);
  }
  neve.replaceChildren(lote);
}

