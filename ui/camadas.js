// The scene's still layers painted once into pictures: the aurora, the veil,
// and the cards' frosted glass (the scene behind them, blurred).
//
// Every repaint of a part of the window (the snow's, the aurora's) would
// otherwise evaluate the layers' gradients again, and the cards' 14 px blur
// of the scene. Painted once into pictures, the same layers cost a copy per
// repaint. Until the pictures are ready (or where the canvas cannot make
// them) the style sheet's own gradients and filter draw the same thing.

// The same values as the style sheet's .aurora and .veu.
const AURORA = [
  // [centre x, centre y, radius x, radius y] in fractions of the window; colour; alpha
  [0.72, 0.04, 0.50, 0.35, "122, 92, 255", 0.22],
  [0.30, 0.08, 0.60, 0.40, "70, 240, 166", 0.28],
];

function brilho(ctx, w, h, [cx, cy, rx, ry, cor, alfa], fator) {
  ctx.save();
  ctx.translate(cx * w, cy * h);
  ctx.scale(rx * w, ry * h);
  const g = ctx.createRadialGradient(0, 0, 0, 0, 0, 1);
  g.addColorStop(0, `rgba(${cor}, ${alfa * fator})`);
  g.addColorStop(0.7, `rgba(${cor}, 0)`);
  ctx.fillStyle = g;
  ctx.fillRect(-2, -2, 4, 4);
  ctx.restore();
}

function aurora(ctx, w, h, fator) {
  for (const b of AURORA) brilho(ctx, w, h, b, fator);
}

// `m`: how far beyond the window to fill, the gradients' end colours continuing.
function veu(ctx, w, h, m = 0) {
  const baixo = ctx.createLinearGradient(0, h, 0, 0);
  baixo.addColorStop(0, "rgba(2, 6, 16, .95)");
  baixo.addColorStop(0.34, "rgba(2, 6, 16, .2)");
  baixo.addColorStop(0.6, "rgba(2, 6, 16, 0)");
  ctx.fillStyle = baixo;
  ctx.fillRect(-m, -m, w + 2 * m, h + 2 * m);
  const lados = ctx.createLinearGradient(0, 0, w, 0);
  lados.addColorStop(0, "rgba(3, 8, 20, .86)");
  lados.addColorStop(0.38, "rgba(3, 8, 20, .45)");
  lados.addColorStop(0.6, "rgba(3, 8, 20, .2)");
  lados.addColorStop(1, "rgba(3, 8, 20, .62)");
  ctx.fillStyle = lados;
  ctx.fillRect(-m, -m, w + 2 * m, h + 2 * m);
}

function tela(w, h) {
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  return [c, c.getContext("2d")];
}

// The canvas as a picture; its pixels are let go at once rather than at the
// next garbage collection.
function retrato(c, ...tipo) {
  const url = c.toDataURL(...tipo);
  c.width = c.height = 0;
  return url;
}

// The pictures are smooth (gradients, a wide blur): painted at half the
// window's size and stretched, they look the same and take a quarter of the
// memory.
const META = 2;

// Three box blurs in a row approach a Gaussian blur (the filter effects'
// rule for the box size); edges repeat their last pixel.
function borrar(px, w, h, desvio) {
  const d = Math.max(1, Math.floor(desvio * 3 * Math.sqrt(2 * Math.PI) / 4 + 0.5));
  const antes = Math.floor(d / 2);
  const depois = d - 1 - antes;
  const linha = new Float32Array(Math.max(w, h));
  // One line (a row or a column) of one channel at a time, in place.
  const passo = (n, linhas, salto, pulo) => {
    for (let l = 0; l < linhas; l++) {
      for (let c = 0; c < 4; c++) {
        const base = l * pulo + c;
        for (let i = 0; i < n; i++) linha[i] = px[base + i * salto];
        let soma = 0;
        for (let i = -antes; i <= depois; i++) soma += linha[Math.min(n - 1, Math.max(0, i))];
        for (let i = 0; i < n; i++) {
          px[base + i * salto] = soma / d;
          soma += linha[Math.min(n - 1, i + depois + 1)] - linha[Math.max(0, i - antes)];
        }
      }
    }
  };
  for (let k = 0; k < 3; k++) {
    passo(w, h, 4, w * 4);
    passo(h, w, w * 4, 4);
  }
}

// The glass of the cards: the still scene at the window's coordinates, as the
// cards' own layer draws it, blurred by 14 px with saturation 1.2. Worked at a
// quarter of the size (the blur leaves no detail a quarter would lose) and
// with a margin, so the blur does not fade at the window's edges.
function vidro(imagem, w, h) {
  const q = 4;
  const m = 48;
  const [cena, c] = tela(Math.round((w + 2 * m) / q), Math.round((h + 2 * m) / q));
  c.scale(1 / q, 1 / q);
  c.translate(m, m);
  c.fillStyle = "#050b18";
  c.fillRect(-m, -m, w + 2 * m, h + 2 * m);
  const largura = Math.max(1.08 * w, 1.92 * h);
  const altura = largura * imagem.naturalHeight / imagem.naturalWidth;
  c.drawImage(imagem, (w - largura) / 2, (h - altura) / 2, largura, altura);
  c.globalCompositeOperation = "screen";
  aurora(c, w, h, 0.55);
  c.globalCompositeOperation = "source-over";
  veu(c, w, h, m);
  const dados = c.getImageData(0, 0, cena.width, cena.height);
  // Worked on in floating point, rounded once at the end.
  const b = Float32Array.from(dados.data);
  borrar(b, cena.width, cena.height, 14 / q);
  const S = 1.2;
  for (let i = 0; i < b.length; i += 4) {
    const r = b[i], g = b[i + 1], z = b[i + 2];
    dados.data[i] = (0.213 + 0.787 * S) * r + (0.715 - 0.715 * S) * g + (0.072 - 0.072 * S) * z;
    dados.data[i + 1] = (0.213 - 0.213 * S) * r + (0.715 + 0.285 * S) * g + (0.072 - 0.072 * S) * z;
    dados.data[i + 2] = (0.213 - 0.213 * S) * r + (0.715 - 0.715 * S) * g + (0.072 + 0.928 * S) * z;
    dados.data[i + 3] = 255;
  }
  c.setTransform(1, 0, 0, 1, 0, 0);
  c.putImageData(dados, 0, 0);
  const [saida, s] = tela(Math.round(w / META), Math.round(h / META));
  s.imageSmoothingQuality = "high";
  s.scale(1 / META, 1 / META);
  s.drawImage(cena, -m, -m, w + 2 * m, h + 2 * m);
  cena.width = cena.height = 0;
  return retrato(saida, "image/jpeg", 0.92);
}

export async function pintarCamadas() {
  const w = window.innerWidth;
  const h = window.innerHeight;
  if (!w || !h) return;
  const raiz = document.documentElement;
  try {
    const [ca, a] = tela(Math.round(w / META), Math.round(h / META));
    a.scale(1 / META, 1 / META);
    aurora(a, w, h, 1);
    const [cv, v] = tela(Math.round(w / META), Math.round(h / META));
    v.scale(1 / META, 1 / META);
    veu(v, w, h);
    raiz.style.setProperty("--camada-aurora", `url("${retrato(ca, "image/png")}")`);
    raiz.style.setProperty("--camada-veu", `url("${retrato(cv, "image/png")}")`);
    raiz.classList.add("camadas");
    const imagem = new Image();
    imagem.src = "/img/fundo.webp";
    await imagem.decode();
    const url = vidro(imagem, w, h);
    imagem.src = "";  // its decoded copy is not needed any more
    raiz.style.setProperty("--camada-vidro", `url("${url}")`);
    raiz.classList.add("vidro-pintado");
  } catch (e) {
    // The style sheet keeps drawing the layers itself.
  }
}

