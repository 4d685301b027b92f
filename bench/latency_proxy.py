#!/usr/bin/env python3
"""A loopback TCP proxy that holds every chunk a client sends for DELAY milliseconds from its
arrival before it reaches the server, as a service in another region would. Answers pass at
once.

usage: latency_proxy.py LISTEN_PORT TARGET_HOST:TARGET_PORT DELAY_MS
Prints its address once it listens."""
import asyncio
import sys


async def pump(reader, writer, delay):
    """Copies reader to writer, each chunk DELAY after it arrived: a reader task stamps chunks
    as they come and a writer task sends each at its time, so chunks in flight together are
    delayed together (as on a long link) instead of one sleep queued behind another's."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue(maxsize=256)  # a slow writer holds the reader back

    async def read():
        try:
            while True:
                data = await reader.read(65536)
                await queue.put((loop.time() + delay, data))
                if not data:
                    break
        except (ConnectionError, asyncio.CancelledError):
            await queue.put((loop.time(), b""))

    async def write():
        try:
            while True:
                due, data = await queue.get()
                if not data:
                    break
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(data)
                await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    reading = asyncio.ensure_future(read())
    try:
        await write()
    finally:
        reading.cancel()


async def main():
    port, target, delay_ms = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    host, tport = target.rsplit(":", 1)

    async def handle(client_r, client_w):
        server_r, server_w = await asyncio.open_connection(host, int(tport))
        await asyncio.gather(pump(client_r, server_w, delay_ms / 1000.0),
                             pump(server_r, client_w, 0))

    server = await asyncio.start_server(handle, "127.0.0.1", port)
    print(f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
