// The lightning bar: a seeded zig-zag bolt, charged from the left by a clip,
// with a spark at its head.

export const W = 600;   // width of the drawing
export const Y = 22;    // centre line of the bolt

const $ = (id) => document.getElementById(id);

// Park–Miller minimal standard generator: the same bolt at every start.
export function gerador(semente) {
  let s = semente;
  return () => {
    s = (s * 16807) % 2147483647;
    return s / 2147483647;
  };
}

function gerarPontos() {
  const aleatorio = gerador(7);
  const pontos = [[0, Y]];
  let x = 18;
  while (x < W) {
    pontos.push([x, Y + (aleatorio() - 0.5) * 22]);
    x += 14 + aleatorio() * 22;
  }
  pontos.push([W, Y]);
  return pontos;
}

// One decimal, ties rounding up.
function um(v) {
  return (Math.round(v * 10) / 10).toFixed(1);
}

export const PONTOS = gerarPontos();
export const CAMINHO = "M" + PONTOS.map(([x, y]) => um(x) + " " + um(y)).join(" L");

export function yEm(x) {
  for (let i = 1; i < PONTOS.length; i++) {
    const [x0, y0] = PONTOS[i - 1];
    const [x1, y1] = PONTOS[i];
    if (x1 >= x) return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
  }
  return Y;
}

export function desenharRaio() {
  for (const id of ["trilha", "carga", "carga-fina"]) $(id).setAttribute("d", CAMINHO);
}

// Moves the bar: only the clip's width and the spark's centre change.
export function barra(frac) {
  let f = Number(frac);
  if (!(f >= 0)) f = 0;          // negatives and NaN
  if (f > 1) f = 1;
  const x = f * W;
  $("corte-ret").setAttribute("width", um(x));
  const faisca = $("faisca");
  faisca.setAttribute("cx", um(x));
  faisca.setAttribute("cy", um(yEm(x)));
}

// A download that waits with nothing arriving: the spark holds still.
export function esperando(sim) {
  document.querySelector("svg.raio").classList.toggle("esperando", !!sim);
}
