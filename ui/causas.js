// What went wrong, for the player: the host's error texts (its own
// Portuguese sentences, the HTTP client's English texts, the operating
// system's "... (os error N)") mapped to a short cause, a next step and the
// label of the footer's phase. The host's exact text stays, shown under them.
import { tamanho } from "./formato.js";

// The first rule whose test matches wins, so the more specific come first.
// `teste` is a regular expression over the whole text, or a function of it.
// `titulo`, `passo` and `fase` may be functions of (match, contexto).
const REGRAS = [
  // Answers of the game start and of the lock of the data folder.
  { teste: /^O jogo já está aberto\.?$/, titulo: "O jogo já está aberto",
    passo: "Feche o jogo antes de abrir outro.", fase: "Jogo aberto" },
  { teste: /^O launcher já está aberto\.?$/, titulo: "Outro launcher do Kelvora está aberto",
    passo: "Use a outra janela, ou feche-a e abra este de novo.", fase: "Launcher já aberto" },
  { teste: /^(Já estou atualizando|Espere a atualização terminar)\.?$/,
    titulo: "Uma atualização já está em andamento", passo: "Espere ela terminar.", fase: "Atualizando" },
  { teste: /^O jogo ainda não está instalado\.?$/, titulo: "O jogo ainda não está instalado",
    passo: "Instale o jogo antes de jogar.", fase: "Jogo não instalado" },

  // The update's signature and its freshness.
  { teste: /assinatura do Kelvora/, titulo: "A atualização não é assinada pelo Kelvora",
    passo: "Por segurança nada foi baixado. Tente mais tarde; se continuar, avise o suporte.",
    fase: "Atualização sem assinatura" },
  { teste: /^Manifesto recusado: /, titulo: "O servidor ofereceu uma atualização antiga ou vencida",
    passo: "Por segurança nada foi baixado. Tente mais tarde; se continuar, avise o suporte.",
    fase: "Atualização recusada" },

  // The disk (any step that writes). The run's own check of the free space comes
  // before any download and says how much is missing.
  { teste: /^Espaço insuficiente: faltam (.+?) livres em /, titulo: (m) => `Faltam ${m[1]} livres no disco do jogo`,
    passo: "Libere espaço no disco do jogo e continue.", fase: "Disco cheio" },
  { teste: /\(os error (28|122)\)/, titulo: "O disco está cheio",
    passo: (m, c) => c.falta > 0
      ? `Libere pelo menos ${tamanho(c.falta)} no disco do jogo e continue.`
      : "Libere espaço no disco do jogo e continue.",
    fase: "Disco cheio" },
  { teste: /\(os error 30\)/, titulo: "A pasta do jogo está num disco somente leitura",
    passo: (m, c) => `Monte o disco com permissão de escrita${c.pasta ? ` (${c.pasta})` : ""} e continue.`,
    fase: "Disco somente leitura" },
  { teste: (t, c) => c.quando !== "jogar" && c.quando !== "abrir_pasta" && /\(os error (13|1)\)/.test(t),
    titulo: "Sem permissão na pasta do jogo",
    passo: (m, c) => `Dê ao seu usuário permissão de escrita na pasta${c.pasta ? ` ${c.pasta}` : " do jogo"} e continue.`,
    fase: "Sem permissão" },
  { teste: /\(os error 5\)/, titulo: "O disco não conseguiu ler ou gravar",
    passo: "O disco pode estar com defeito ou desconectado. Confira e tente de novo.", fase: "Erro no disco" },

  // Opening the game folder without the desktop's opener.
  { teste: (t, c) => c.quando === "abrir_pasta" && /\(os error (2|13)\)/.test(t),
    titulo: "Não há um programa para abrir pastas",
    passo: (m, c) => `Instale o xdg-utils, ou abra a pasta${c.pasta ? ` ${c.pasta}` : " do jogo"} pelo gerenciador de arquivos.`,
    fase: "Pasta não aberta" },

  // Damaged data on the server: nothing the player's computer can fix.
  { teste: /arquivo chegou corrompido/, titulo: "Um arquivo no servidor está danificado",
    passo: "Não é o seu computador. Tente mais tarde; o servidor precisa ser corrigido.",
    fase: "Arquivo danificado no servidor" },
  { teste: /^(Manifesto inválido|caminho inválido no manifesto)|passou de \d+ bytes/,
    titulo: "O servidor enviou uma atualização com defeito",
    passo: "Não é o seu computador. Tente mais tarde.", fase: "Atualização com defeito" },

  // The network, as the HTTP client words it.
  { teste: /Could not resolve (host|proxy)|Couldn't resolve|Network is unreachable|No route to host/i,
    titulo: "Sem internet", passo: "Confira a conexão com a internet e tente de novo.", fase: "Sem internet" },
  { teste: /HTTP code 407|[Pp]roxy/, titulo: "O proxy recusou a conexão",
    passo: "Confira as configurações de proxy e tente de novo.", fase: "Proxy recusou" },
  { teste: /SSL|TLS|certificate/i, titulo: "A conexão segura com o servidor falhou",
    passo: "Confira a data e a hora do computador. Redes com página de login (hotel, trabalho) também causam isso.",
    fase: "Conexão segura falhou" },
  { teste: /timed out|Timeout was reached|Operation too slow/i,
    titulo: "O servidor de atualização não responde",
    passo: "Pode ser a sua conexão ou o servidor. Tente de novo em alguns minutos.", fase: "Servidor não responde" },
  { teste: /Couldn't connect|Connection refused|Failed to connect/i,
    titulo: "O servidor de atualização não responde",
    passo: "Ele pode estar em manutenção. Tente de novo em alguns minutos.", fase: "Servidor fora do ar" },
  { teste: /Empty reply|Recv failure|Send failure|reset by peer|Failure when receiving|transfer closed|Connection died|partial file/i,
    titulo: "A conexão caiu no meio do caminho",
    passo: "Tente de novo; o que já veio não se perde.", fase: "Conexão caiu" },

  { teste: /^Não consegui falar com o servidor de atualização/, titulo: "O servidor de atualização não responde",
    passo: "Confira a conexão com a internet e tente de novo em alguns minutos.", fase: "Sem conexão com a atualização" },

  // The server answered, with an error status.
  { teste: /(?:respondeu |HTTP )(\d{3})\b/, titulo: (m) => `O servidor de atualização respondeu com erro (${m[1]})`,
    passo: (m) => m[1] === "404" || m[1] === "410"
      ? "A atualização não está completa no servidor. Tente mais tarde."
      : m[1] >= "500" ? "O servidor está com problemas. Tente mais tarde."
        : "Tente mais tarde; se continuar, avise o suporte.",
    fase: (m) => `Erro no servidor (${m[1]})` },
  { teste: /redirects followed/, titulo: "O servidor de atualização está mal configurado",
    passo: "Não é o seu computador. Tente mais tarde.", fase: "Erro no servidor" },
  { teste: /^Manifesto ilegível: /, titulo: "O servidor enviou uma resposta incompleta",
    passo: "Tente de novo em alguns minutos.", fase: "Resposta incompleta" },

  // Starting the game under Wine.
  { teste: /^Não consegui abrir o jogo pelo Wine/, titulo: "O Wine não abriu o jogo",
    passo: "Confira se o Wine funciona (rode \"wine --version\" no terminal) e tente de novo.",
    fase: "O jogo não abriu" },

  // The system's own words, for whatever step.
  { teste: /\(os error (13|1)\)/, titulo: "Sem permissão",
    passo: "Confira as permissões do arquivo ou da pasta e tente de novo.", fase: "Sem permissão" },
  { teste: /\(os error 2\)/, titulo: "Um arquivo ou pasta não foi encontrado",
    passo: "Tente de novo; se continuar, use Reparar instalação nas Opções.", fase: "Arquivo não encontrado" },
];

// Texts of the host's other Portuguese failures are already sentences for
// the player: they are shown as the cause itself. Texts in a library's
// English, or with an error number, get a general cause above them.
const PORTUGUES = /[ãõçáéíóúâêôà]|\b(não|do|da|em|com|para|ou|um|uma)\b/i;
const ESTRANGEIRO = /\(os error \d+\)/;

function valor(v, m, c) { return typeof v === "function" ? v(m, c) : v; }

function casar(teste, texto, contexto) {
  if (typeof teste === "function") return teste(texto, contexto) ? [texto] : null;
  return teste.exec(texto);
}

// The text the rules look at: for "N arquivos não foram baixados…\n<path>:
// <last failure>", the failure of the file, which says why.
function nucleo(texto) {
  const linhas = texto.split("\n");
  if (linhas.length > 1 && /não (baixaram|foi baixado|foram baixados)/.test(linhas[0])) return linhas.slice(1).join("\n");
  return texto;
}

// contexto: { quando: "verificar" | "atualizar" | "jogar" | "abrir_pasta", falta: bytes still to
// download, pasta: the game folder }. Gives { titulo, passo, fase, detalhe } (detalhe: the
// host's exact text, or "" when the cause is that text itself).
export function causa(texto, contexto = {}) {
  const t = String(texto ?? "");
  const alvo = nucleo(t);
  for (const r of REGRAS) {
    const m = casar(r.teste, alvo, contexto) || (alvo !== t ? casar(r.teste, t, contexto) : null);
    if (m) return { titulo: valor(r.titulo, m, contexto), passo: valor(r.passo, m, contexto), fase: valor(r.fase, m, contexto), detalhe: t };
  }
  if (t && PORTUGUES.test(t) && !ESTRANGEIRO.test(t)) {
    // One of the launcher's own sentences: its first line is the cause.
    const [primeira, ...resto] = t.split("\n");
    return { titulo: primeira, passo: "", fase: "", detalhe: resto.join("\n") };
  }
  return { titulo: "Algo deu errado", passo: "Tente de novo; se continuar, avise o suporte com o texto abaixo.",
    fase: "Erro", detalhe: t };
}
