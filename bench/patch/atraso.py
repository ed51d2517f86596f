#!/usr/bin/env python3
"""A delaying TCP proxy on loopback: every byte waits half the round-trip delay in
each direction, so each request pays the delay of a distant server without
touching the shared loopback interface.

usage: atraso.py PORTA DESTINO_PORTA ATRASO_MS
"""
import asyncio
import sys


async def bombear(leitor, escritor, meio):
    laco = asyncio.get_running_loop()
    fila = asyncio.Queue()

    async def ler():
        while True:
            try:
                d = await leitor.read(1 << 16)
            except OSError:
                d = b""
            await fila.put((laco.time() + meio, d))
            if not d:
                return

    async def escrever():
        while True:
            quando, d = await fila.get()
            espera = quando - laco.time()
            if espera > 0:
                await asyncio.sleep(espera)
            try:
                if not d:
                    if escritor.can_write_eof():
                        escritor.write_eof()
                    return
                escritor.write(d)
                await escritor.drain()
            except OSError:
                return

    await asyncio.gather(ler(), escrever())


async def main(porta, destino, atraso_ms):
    meio = atraso_ms / 2000

    async def atender(cl, ce):
        try:
            sl, se = await asyncio.open_connection("127.0.0.1", destino)
        except OSError:
            ce.close()
            return
        await asyncio.gather(bombear(cl, se, meio), bombear(sl, ce, meio))
        ce.close()
        se.close()

    servidor = await asyncio.start_server(atender, "127.0.0.1", porta)
    async with servidor:
        await servidor.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])))
