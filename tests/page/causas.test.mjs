// Errors told as a player understands them: the host's texts (its own
// sentences, the HTTP client's English, the system's "(os error N)") mapped to
// a cause, a next step and the phase's label; stalled waits that say so.
import { test } from "node:test";
import assert from "node:assert/strict";
import { paginas, INFO } from "./apoio.mjs";

const pagina = paginas();

const INSTALADO = { ...INFO, versao_local: "1.0.0" };
const NAO_INSTALADO = { instalado: false, versao_local: null, total: 1.5e9, baixar_arquivos: 40 };
const URL = "https://kelvora.example/jogo/manifesto.json";

test("tabela de causas: texto do sistema → causa, fase e próximo passo", async (ctx) => {
  const t = await pagina(ctx, {});
  // [host text, context, cause, phase, a word the next step must hold]
  const casos = [
    ["Não consegui falar com o servidor de atualização (Could not resolve host: kelvora.example).", {},
      "Sem internet", "Sem internet", "conexão"],
    ["Não consegui falar com o servidor de atualização (Failed to connect to 127.0.0.1 port 8443 after 0 ms: Couldn't connect to server).", {},
      "O servidor de atualização não responde", "Servidor fora do ar", "manutenção"],
    ["Não consegui falar com o servidor de atualização (Operation timed out after 30001 milliseconds with 0 bytes received).", {},
      "O servidor de atualização não responde", "Servidor não responde", "minutos"],
    ["Não consegui falar com o servidor de atualização (SSL certificate problem: certificate has expired).", {},
      "A conexão segura com o servidor falhou", "Conexão segura falhou", "data e a hora"],
    [`O servidor de atualização respondeu 404 Not Found em ${URL}.`, {},
      "O servidor de atualização respondeu com erro (404)", "Erro no servidor (404)", "mais tarde"],
    [`O servidor de atualização respondeu 503 Service Unavailable em ${URL}.`, {},
      "O servidor de atualização respondeu com erro (503)", "Erro no servidor (503)", "problemas"],
    ["A atualização não tem a assinatura do Kelvora. Por segurança, nada foi baixado.", {},
      "A atualização não é assinada pelo Kelvora", "Atualização sem assinatura", "suporte"],
    ["Manifesto recusado: sequência 3 é mais antiga que a aceita (7)", {},
      "O servidor ofereceu uma atualização antiga ou vencida", "Atualização recusada", "nada foi baixado"],
    ["Manifesto inválido: missing field `exe`", {},
      "O servidor enviou uma atualização com defeito", "Atualização com defeito", "Não é o seu computador"],
    ["Manifesto ilegível: transfer closed with 120 bytes remaining to read", {},
      "A conexão caiu no meio do caminho", "Conexão caiu", "não se perde"],
    ["1 arquivo não foi baixado. Tente de novo (continua de onde parou).\ndados/mapa.bin: arquivo chegou corrompido", {},
      "Um arquivo no servidor está danificado", "Arquivo danificado no servidor", "Não é o seu computador"],
    ["3 arquivos não foram baixados. Tente de novo (continua de onde parou).\ndados/a.bin: HTTP 404 Not Found", {},
      "O servidor de atualização respondeu com erro (404)", "Erro no servidor (404)", "mais tarde"],
    ["Falha ao gravar: No space left on device (os error 28)", { falta: 2.5e9 },
      "O disco está cheio", "Disco cheio", "2,50 GB"],
    ["Espaço insuficiente: faltam 1,2 GB livres em /jogos/kelvora (a atualização precisa de 3,5 GB e há 2,3 GB). Libere espaço e tente de novo.",
      { quando: "atualizar" }, "Faltam 1,2 GB livres no disco do jogo", "Disco cheio", "Libere espaço"],
    ["Permission denied (os error 13)", { quando: "atualizar", pasta: "/jogos/kelvora" },
      "Sem permissão na pasta do jogo", "Sem permissão", "/jogos/kelvora"],
    ["Read-only file system (os error 30)", { quando: "atualizar" },
      "A pasta do jogo está num disco somente leitura", "Disco somente leitura", "escrita"],
    ["No such file or directory (os error 2)", { quando: "abrir_pasta" },
      "Não há um programa para abrir pastas", "Pasta não aberta", "xdg-utils"],
    ["O launcher já está aberto.", {}, "Outro launcher do Kelvora está aberto", "Launcher já aberto", "outra janela"],
    ["O jogo já está aberto.", { quando: "jogar" }, "O jogo já está aberto", "Jogo aberto", "Feche o jogo"],
    ["Já estou atualizando.", {}, "Uma atualização já está em andamento", "Atualizando", "terminar"],
    // The launcher's own sentence is its own cause; unknown English gets a general one.
    ["O Wine demorou demais para preparar o prefixo.", {}, "O Wine demorou demais para preparar o prefixo.", "", ""],
    ["Unsupported protocol", {}, "Algo deu errado", "Erro", "suporte"],
  ];
  const r = await t.page.evaluate((cs) => cs.map(([texto, contexto]) => window.kelvoraPagina.causa(texto, contexto)), casos);
  for (const [i, [texto, , titulo, fase, palavra]] of casos.entries()) {
    assert.equal(r[i].titulo, titulo, texto);
    assert.equal(r[i].fase, fase, texto);
    assert.ok(r[i].passo.includes(palavra), `${texto}: ${r[i].passo}`);
    // The system's exact words stay, under the cause (unless they are the cause).
    assert.equal(r[i].detalhe, titulo === texto ? "" : texto);
  }
});

test("verificação que falha: a fase segue a causa, e o aviso oferece procurar de novo (e recarrega as notícias)", async (ctx) => {
  const erro = `O servidor de atualização respondeu 404 Not Found em ${URL}.`;
  const t = await pagina(ctx, { info: { ok: INSTALADO }, verificar: [{ erro }], noticias: [{ ok: [] }, { ok: [] }] });
  const tela = await t.tela();
  assert.deepEqual([tela.fase, tela.botao, tela.sub], ["Erro no servidor (404)", "JOGAR", "sem verificar atualização"]);
  assert.deepEqual(await t.aviso(), { causa: "O servidor de atualização respondeu com erro (404)",
    passo: "A atualização não está completa no servidor. Tente mais tarde.", detalhe: erro });
  assert.equal(await t.texto("#aviso-acao"), "Procurar de novo");
  // Once the toast is closed, the footer still offers it.
  await t.page.click("#aviso-fechar");
  assert.ok(await t.visivel("de-novo"));
  await t.page.click("#de-novo");
  assert.equal(await t.visivel("de-novo"), false);
  await t.responder("verificar", { erro });

  await t.page.click("#aviso-acao");
  assert.equal(await t.aviso(), null, "o aviso da falha sai com a nova tentativa");
  assert.deepEqual((await t.comandos()).filter((c) => c === "verificar" || c === "noticias"),
    ["noticias", "verificar", "noticias", "verificar", "noticias", "verificar"]);
  assert.equal((await t.tela()).fase, "Procurando atualizações\u2026");
  await t.responder("verificar", { ok: { instalado: true, versao_local: "1.0.0", total: 1, baixar_arquivos: 0 } });
  assert.equal((await t.tela()).botao, "JOGAR");

  // TENTAR (not installed) reloads the news with the check too.
  const u = await pagina(ctx, { verificar: [{ erro: "Não consegui falar com o servidor de atualização (Could not resolve host: x)." }] });
  assert.deepEqual([(await u.tela()).fase, (await u.tela()).botao], ["Sem internet", "TENTAR"]);
  await u.page.click("#jogar");
  assert.deepEqual((await u.comandos()).slice(-2), ["noticias", "verificar"]);
});

test("espera sem nada chegando: a verificação e o download dizem há quanto tempo", async (ctx) => {
  const t = await pagina(ctx, {});
  await t.page.clock.runFor(4000);
  assert.equal((await t.tela()).detalhe, "");
  await t.page.clock.runFor(2000);
  assert.equal((await t.tela()).detalhe, "esperando o servidor há 6 s");
  await t.page.clock.runFor(60_000);
  assert.equal((await t.tela()).detalhe, "esperando o servidor há 2 min");
  await t.responder("verificar", { ok: NAO_INSTALADO });
  await t.page.clock.runFor(10_000);
  assert.equal((await t.tela()).detalhe, "1,50 GB a baixar", "nada espera depois da resposta");

  await t.page.click("#jogar");
  const parado = () => t.page.evaluate(() => document.querySelector("svg.raio").classList.contains("esperando"));
  await t.emitir({ fase: "baixando", feito: 1e8, total: 1.5e9, velocidade: 2e6 });
  for (let i = 0; i < 24; i++) {
    await t.page.clock.runFor(250);
    await t.emitir({ fase: "baixando", feito: 1e8, total: 1.5e9, velocidade: 0 });
  }
  assert.equal((await t.tela()).detalhe, "100,0 MB de 1,50 GB · nada chega há 6 s");
  assert.ok(await parado(), "a faísca para de crepitar");
  const faisca = await t.page.evaluate(() => getComputedStyle(document.getElementById("faisca")).animationName);
  assert.equal(faisca, "none");
  // Bytes again: the normal detail, the spark alive.
  await t.emitir({ fase: "baixando", feito: 1.2e8, total: 1.5e9, velocidade: 1e6 });
  assert.equal((await t.tela()).detalhe, "120,0 MB de 1,50 GB  \u00b7  1,0 MB/s  \u00b7  falta 23 min");
  assert.equal(await parado(), false);
});

test("números em pt-BR; servidor offline não mostra jogadores", async (ctx) => {
  const t = await pagina(ctx, { status: [{ ok: { online: true, jogadores: 99999 } }, { ok: { online: false, jogadores: 12 } }] });
  await t.assentar();
  assert.equal(await t.texto("#jogadores"), "99.999 jogando");
  await t.page.clock.runFor(30_000);
  await t.assentar();
  assert.deepEqual([await t.texto("#status-texto"), await t.texto("#jogadores")], ["Offline", ""]);
  const r = await t.page.evaluate(() => [window.kelvoraPagina.numero(1234567), window.kelvoraPagina.tamanho(12_345_678_901_234)]);
  assert.deepEqual(r, ["1.234.567", "12.345,68 GB"]);
});

test("versão longa é cortada, não a fase; separadores e contraste do % no botão apagado", async (ctx) => {
  const t = await pagina(ctx, { info: { ok: INSTALADO },
    verificar: { ok: { instalado: true, versao_local: "1.0.0-" + "x".repeat(80), total: 1, baixar_arquivos: 0 } } });
  const r = await t.page.evaluate(() => {
    const f = document.getElementById("fase");
    const d = document.getElementById("detalhe");
    return { faseCabe: f.scrollWidth <= f.clientWidth, detalheCortado: d.scrollWidth > d.clientWidth, espaco: getComputedStyle(d).whiteSpace };
  });
  assert.deepEqual(r, { faseCabe: true, detalheCortado: true, espaco: "pre" });

  // The sub-text of a dimmed button: light on the dark face (at least 4.5:1 against the face's lightest blue).
  await t.page.evaluate(() => { const b = document.getElementById("jogar"); b.disabled = true; });
  const cor = await t.page.evaluate(() => [getComputedStyle(document.getElementById("jogar-sub")).color,
    getComputedStyle(document.getElementById("jogar-sub")).opacity, getComputedStyle(document.getElementById("jogar")).filter]);
  const [rr, gg, bb] = cor[0].match(/\d+/g).map(Number);
  const lum = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
  const L = (x, y, z) => 0.2126 * lum(x) + 0.7152 * lum(y) + 0.0722 * lum(z);
  // #4a95d4 dimmed by the face's filter (brightness .75) is the lightest the face gets.
  const contraste = (L(rr, gg, bb) + 0.05) / (L(0x4a * 0.75, 0x95 * 0.75, 0xd4 * 0.75) + 0.05);
  assert.ok(contraste >= 4.5 && cor[1] === "1" && cor[2] === "none", `${cor} ${contraste.toFixed(2)}:1`);
});
