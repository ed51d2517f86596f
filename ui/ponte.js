// The page's side of the bridge. The window shell injects this file into the
// top frame of the page's origin at document start, before the page's own
// scripts; user scripts are not bound by the page's policy. It gives the page
// `window.kelvora` (invoke, listen, unlisten and the window operations) and the
// hidden entry point through which the host delivers events.
(() => {
  "use strict";
  const canal = window.webkit && window.webkit.messageHandlers &&
                window.webkit.messageHandlers.kelvora;
  if (!canal || window.kelvora) return;
  const postar = canal.postMessage.bind(canal);
  // A result arrives as JSON text; the host's error text as the message of an
  // Error: pass on exactly that.
  const enviar = (mensagem) => new Promise((resolve, reject) => {
    postar(mensagem).then((json) => resolve(JSON.parse(json)), (e) =>
      reject(new Error(e && typeof e.message === "string" ? e.message : String(e))));
  });

  const ouvintes = new Map();
  const remover = (nome, qual) => {
    const lista = ouvintes.get(nome);
    if (!lista) return;
    for (const r of lista) if (qual(r)) r.ativo = false;
    const resto = lista.filter((r) => r.ativo);
    if (resto.length) ouvintes.set(nome, resto); else ouvintes.delete(nome);
  };
  const listen = (evento, handler) => {
    if (typeof handler !== "function") throw new TypeError("listen: handler is not a function");
    const nome = String(evento);
    const registro = { handler, ativo: true };
    if (!ouvintes.has(nome)) ouvintes.set(nome, []);
    ouvintes.get(nome).push(registro);
    return () => remover(nome, (r) => r === registro);
  };
  const unlisten = (evento, handler) => remover(String(evento), (r) => r.handler === handler);
  // Called by the host, one event at a time, in the order they were sent.
  const entregar = (nome, payload) => {
    const lista = ouvintes.get(nome);
    if (!lista) return;
    for (const r of lista.slice()) {
      if (!r.ativo) continue;
      try { r.handler({ event: nome, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };

  // A primary press on an element that itself carries the mark moves the
  // window; its unmarked children and buttons never do.
  window.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !e.isTrusted) return;
    const alvo = e.target;
    if (!(alvo instanceof Element) || !alvo.hasAttribute("data-arrastar")) return;
    if (alvo.closest("button")) return;
    postar({ tipo: "arrastar" }).catch(() => {});
  }, true);

  const janela = Object.freeze({
    minimizar: () => enviar({ tipo: "janela", acao: "minimizar" }),
    fechar: () => enviar({ tipo: "janela", acao: "fechar" }),
    restaurar: () => enviar({ tipo: "janela", acao: "restaurar" }),
  });
  const kelvora = Object.freeze({
    invoke: (comando, args) =>
      enviar({ tipo: "invocar", comando: String(comando), args: args === undefined ? {} : args }),
    listen,
    unlisten,
    janela,
  });
  Object.defineProperty(window, "kelvora", { value: kelvora, enumerable: true });
  Object.defineProperty(window, "__kelvoraEntregar", { value: entregar });
})();
