// Dialogs and the keyboard: a dialog holds the focus while open (Tab cycles
// inside it, the screen behind is inert) and gives it back when it closes;
// focus rings show only while the keyboard is in use.
import { alinhar } from "./animacao.js";

const $ = (id) => document.getElementById(id);
const FUNDO = [".barra-titulo", ".conteudo", ".rodape"];
const FOCAVEIS = "button:not([disabled]), [href], input:not([disabled]), select, textarea, [tabindex]:not([tabindex='-1'])";

let aberto = null;   // id of the open dialog
let voltar = null;   // where the focus was before it opened
let depoisDeFechar = () => {};

export const dialogoAberto = () => aberto;

function focaveis(raiz) {
  return [...raiz.querySelectorAll(FOCAVEIS)].filter((el) => !el.hidden && el.getClientRects().length > 0);
}

function marcar() {
  const sim = aberto !== null;
  document.documentElement.classList.toggle("dialogo", sim);
  for (const sel of FUNDO) document.querySelector(sel).inert = sim;
  if (!sim) alinhar();
}

export function mostrar(id) {
  if (aberto === id) return;
  if (aberto) esconder(aberto, false);
  const ativo = document.activeElement;
  voltar = ativo && ativo !== document.body ? ativo : null;
  aberto = id;
  $(id).hidden = false;
  marcar();
  // The safe default for Enter: the button that closes the dialog.
  const alvo = $(id).querySelector(".fechar-modal") || focaveis($(id))[0];
  alvo?.focus({ preventScroll: true });
}

// `devolver`: give the focus back to where it was (false when another dialog takes over).
export function esconder(id, devolver = true) {
  const el = $(id);
  if (el.hidden) return;
  el.hidden = true;
  if (aberto !== id) return;
  aberto = null;
  marcar();
  if (!devolver) return;
  const alvo = voltar;
  voltar = null;
  if (alvo && alvo.isConnected && !alvo.disabled && !alvo.closest("[inert], [hidden]")) alvo.focus({ preventScroll: true });
  else depoisDeFechar();
}

function prender(e) {
  if (e.key !== "Tab" || !aberto) return;
  const lista = focaveis($(aberto));
  if (!lista.length) return e.preventDefault();
  const i = lista.indexOf(document.activeElement);
  const proximo = e.shiftKey ? (i <= 0 ? lista.length - 1 : i - 1) : (i < 0 || i === lista.length - 1 ? 0 : i + 1);
  e.preventDefault();
  lista[proximo].focus();
}

// `semFoco`: what gets the focus when a dialog closes and the element that had
// it before is gone (the flow's main button).
export function ligarDialogos(semFoco) {
  depoisDeFechar = semFoco;
  for (const b of document.querySelectorAll("[data-fecha]")) {
    b.addEventListener("click", () => esconder(b.getAttribute("data-fecha")));
  }
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      for (const m of document.querySelectorAll(".modal:not([hidden])")) if (m.id !== aberto) m.hidden = true;
      if (aberto) esconder(aberto);
    }
    prender(e);
  });
  // Rings for the keyboard only: a click leaves no ring behind.
  const raiz = document.documentElement;
  document.addEventListener("keydown", (e) => {
    if (["Tab", "Enter", " ", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Escape"].includes(e.key)) {
      raiz.classList.add("teclado");
    }
  }, true);
  document.addEventListener("pointerdown", () => raiz.classList.remove("teclado"), true);
}
