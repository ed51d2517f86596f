#!/usr/bin/env python3
"""The archive-like pair of the patch benchmark, the same bytes on every run.

usage: gerar.py V1 V2 [SIZE] [SEED]

V1 is records of 1-64 KiB (about 32.5 KiB on average) up to at most SIZE bytes
(default 2G; suffixes K, M, G are powers of 1024; 73M gives the quick pair of
about 2300 records), about half of them compressible (words and numbers, as text tables
and scripts are) and half random (as already-compressed textures and sounds
are). V2 rewrites 1 % of the records, then removes 0.22 % and inserts 0.22 %.

Every record's bytes come from its own seed, so nothing repeats across records
(a pool of shared text would hand the delta tools matches that real game data
does not have). V2 copies the records it keeps from V1 instead of making them
again.
"""
import os
import random
import sys

PALAVRAS = [b"espada", b"mana", b"missao", b"dragao", b"guilda", b"item", b"<no>", b"</no>", b"x=", b"\n"]
NUMEROS = [str(i).encode() for i in range(100)]
# Two (word, number) tokens per 16-bit draw, from a fixed table of 65536 pairs:
# one C-level lookup per 12.8 bytes keeps text at tens of MB/s, where a draw per
# word in Python gave a few; zstd -3 packs it as before (about 3.2 : 1).
_FICHAS = [PALAVRAS[i % 10] + NUMEROS[i // 10] for i in range(1000)]
_g = random.Random(0x4B)
PARES = [_FICHAS[_g.randrange(1000)] + _FICHAS[_g.randrange(1000)] for _ in range(1 << 16)]
REGISTROS_PEQUENO = 2300


def tamanho_de(texto):
    """'2G', '73M', '512K' or bytes -> bytes."""
    t = texto.strip().upper().removesuffix("IB").removesuffix("B")
    mult = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(t[-1:], 1)
    return int(float(t.rstrip("KMG")) * mult)


def conteudo(texto, n, semente):
    g = random.Random(semente)
    if not texto:
        return g.randbytes(n)
    partes, total = [], 0
    while total < n:
        # a pair is 12.8 bytes on average: draw a few more than needed
        pares = (n - total) // 12 + 8
        parte = b"".join(map(PARES.__getitem__, memoryview(g.randbytes(2 * pares)).cast("H")))
        partes.append(parte)
        total += len(parte)
    return b"".join(partes)[:n]


def registro(g):
    return (g.random() < 0.5, 1024 + g.randrange(63 * 1024), g.getrandbits(64))


def gerar(v1, v2, tamanho=2 << 30, semente=10):
    """Writes the pair; gives v1's number of records."""
    g = random.Random(semente)
    # records while they fit: v1 stays within SIZE (2 GiB is the largest source
    # window some delta tools take)
    lista, origem, pos = [], [], 0
    while True:
        r = registro(g)
        if pos + r[1] > tamanho:
            break
        lista.append(r)
        origem.append(pos)
        pos += r[1]
    registros = len(lista)
    escrever(v1, lista)
    # (record, where its bytes are in v1 or None)
    nova = list(zip(lista, origem))
    escala = registros / REGISTROS_PEQUENO
    for _ in range(max(1, round(23 * escala))):
        i = g.randrange(len(nova))
        r = nova[i][0]
        nova[i] = ((r[0], r[1], g.getrandbits(64)), None)
    for _ in range(max(1, round(5 * escala))):
        del nova[g.randrange(len(nova))]
    for _ in range(max(1, round(5 * escala))):
        nova.insert(g.randrange(len(nova)), (registro(g), None))
    copiar_e_escrever(v1, v2, nova)
    return registros


def escrever(caminho, lista):
    with open(caminho, "wb") as f:
        for r in lista:
            f.write(conteudo(*r))


def copiar_e_escrever(v1, v2, nova):
    with open(v1, "rb") as fonte, open(v2, "wb", buffering=0) as f:
        i = 0
        while i < len(nova):
            r, de = nova[i]
            if de is None:
                f.write(conteudo(*r))
                i += 1
                continue
            # a run of records kept in place, copied in one go
            n = r[1]
            i += 1
            while i < len(nova) and nova[i][1] == de + n:
                n += nova[i][0][1]
                i += 1
            while n:
                feito = os.copy_file_range(fonte.fileno(), f.fileno(), n, de)
                if feito <= 0:
                    raise OSError("short copy from " + v1)
                de += feito
                n -= feito


if __name__ == "__main__":
    a = sys.argv[1:]
    gerar(a[0], a[1], tamanho_de(a[2]) if len(a) > 2 else 2 << 30, int(a[3]) if len(a) > 3 else 10)
