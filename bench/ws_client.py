#!/usr/bin/python3
"""The other independent client of the WebSocket benchmark: Debian's
python3-websockets 10.4 (legacy API) sends a file as one binary message to a
server's /drain path and prints the seconds until the server's word that all
bytes arrived. Usage: ws_client.py URL_BASE FILE"""
import asyncio
import ssl
import sys
import time

import websockets


async def main(base, path):
    data = open(path, "rb").read()
    context = None
    if base.startswith("wss:"):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    async with websockets.connect("%s/drain?bytes=%d" % (base, len(data)), ssl=context,
                                  subprotocols=["binary"], compression=None, max_size=None,
                                  ping_interval=None) as ws:
        start = time.perf_counter()
        await ws.send(data)
        while not (await ws.recv()).startswith("done"):
            pass
        print("%.3f" % (time.perf_counter() - start))


asyncio.run(main(sys.argv[1], sys.argv[2]))
