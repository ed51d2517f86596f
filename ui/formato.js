// Texts the page writes: sizes, times, counts and dates in Brazilian Portuguese.

const NUMERO = new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 0 });

// Whole numbers with the pt-BR thousands separator: 99999 gives "99.999".
export function numero(v) {
  const n = Number(v);
  return Number.isFinite(n) ? NUMERO.format(n) : texto(v);
}

// Decimal units, comma as separator, ties rounding up. Worked in whole
// hundredths/tenths so that 1 150 000 bytes gives 1,2 MB, not 1,1.
export function tamanho(b) {
  const n = Number(b);
  const bytes = Number.isFinite(n) ? n : 0;
  if (bytes >= 1e9) {
    const centesimos = Math.floor((bytes + 5e6) / 1e7);
    return decimais(centesimos, 2) + " GB";
  }
  const decimos = Math.max(1, Math.floor((bytes + 5e4) / 1e5));
  return decimais(decimos, 1) + " MB";
}

function decimais(inteiro, casas) {
  const base = 10 ** casas;
  const parte = String(inteiro % base).padStart(casas, "0");
  return numero(Math.floor(inteiro / base)) + "," + parte;
}

export function tempo(s) {
  const n = Number(s);
  if (!Number.isFinite(n) || n <= 0) return "";
  if (n < 60) return Math.ceil(n) + " s";
  if (n < 3600) return Math.ceil(n / 60) + " min";
  return Math.floor(n / 3600) + " h " + Math.ceil((n % 3600) / 60) + " min";
}

export function texto(v) {
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  return "";
}

export function temVersao(v) {
  return typeof v === "string" ? v !== "" : v !== null && v !== undefined && v !== false;
}

export function versaoOuNada(v) {
  return temVersao(v) ? texto(v) : "não instalado";
}

export function textoErro(e) {
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && typeof e.message === "string") return e.message;
  return String(e);
}

// Date-only texts ("2025-03-05") are read by the parser as UTC midnight;
// shown in the local zone they would fall on the previous day west of
// Greenwich, so they are written in UTC: the day the news was given.
const SO_DATA = /^\d{4}-\d{2}-\d{2}$/;
const FORMATO_DATA = { day: "2-digit", month: "short", year: "numeric" };

export function dataNoticia(valor) {
  const d = new Date(valor);
  if (Number.isNaN(d.getTime())) return valor;
  const opcoes = SO_DATA.test(valor.trim()) ? { ...FORMATO_DATA, timeZone: "UTC" } : FORMATO_DATA;
  return new Intl.DateTimeFormat("pt-BR", opcoes).format(d);
}
