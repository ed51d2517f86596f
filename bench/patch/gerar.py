#!/usr/bin/env python3
"""The archive-like pair of the patch benchmark, the same bytes on every run.

usage: gerar.py V1 V2 [RECORDS] [SEED]

V1 is RECORDS records (default 2300, about 73 MiB) of 1-64 KiB, about half of
them compressible (words and numbers, as text tables and scripts are) and half
random (as already-compressed textures and sounds are). V2 rewrites 23 records,
then removes 5 and inserts 5 (scaled with RECORDS).
"""
import random
import sys

PALAVRAS = [b"espada", b"mana", b"missao", b"dragao", b"guilda", b"item", b"<no>", b"</no>", b"x=", b"\n"]
NUMEROS = [str(i).encode() for i in range(100)]


def conteudo(texto, n, semente):
    g = random.Random(semente)
    if not texto:
        return g.randbytes(n)
    partes, total = [], 0
    while total < n:
        lote = [PALAVRAS[g.randrange(10)] + NUMEROS[g.randrange(100)] for _ in range(512)]
        parte = b"".join(lote)
        partes.append(parte)
        total += len(parte)
    return b"".join(partes)[:n]


def registro(g):
    return (g.random() < 0.5, 1024 + g.randrange(63 * 1024), g.getrandbits(64))


def gerar(v1, v2, registros=2300, semente=10):
    g = random.Random(semente)
    lista = [registro(g) for _ in range(registros)]
    escrever(v1, lista)
    escala = registros / 2300
    for _ in range(max(1, round(23 * escala))):
        i = g.randrange(len(lista))
        lista[i] = (lista[i][0], lista[i][1], g.getrandbits(64))
    for _ in range(max(1, round(5 * escala))):
        del lista[g.randrange(len(lista))]
    for _ in range(max(1, round(5 * escala))):
        lista.insert(g.randrange(len(lista)), registro(g))
    escrever(v2, lista)


def escrever(caminho, lista):
    with open(caminho, "wb") as f:
        for r in lista:
            f.write(conteudo(*r))


if __name__ == "__main__":
    a = sys.argv[1:]
    gerar(a[0], a[1], int(a[2]) if len(a) > 2 else 2300, int(a[3]) if len(a) > 3 else 10)
