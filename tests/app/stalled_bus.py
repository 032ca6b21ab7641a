#!/usr/bin/env python3
"""A session bus that takes connections and never answers them, until told.

stalled_bus.py PATH [UPSTREAM]: listens on the Unix socket PATH and prints
"ready". Each connection is taken and held without a byte in reply, and
said as "connection PID" with its peer's process. A line
"answer" on standard input connects every held connection and every later
one to UPSTREAM (a real bus's socket path), byte for byte.
"""
import os
import selectors
import socket
import struct
import sys

path = sys.argv[1]
upstream = sys.argv[2] if len(sys.argv) > 2 else None
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(16)
sel = selectors.DefaultSelector()
sel.register(server, selectors.EVENT_READ, "accept")
sel.register(sys.stdin, selectors.EVENT_READ, "command")
held = []
pairs = {}
answering = False


def join(client):
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.connect(upstream)
    pairs[client] = peer
    pairs[peer] = client
    sel.register(client, selectors.EVENT_READ, "pipe")
    sel.register(peer, selectors.EVENT_READ, "pipe")


def drop(s):
    other = pairs.pop(s, None)
    for x in (s, other):
        if x is None:
            continue
        pairs.pop(x, None)
        try:
            sel.unregister(x)
        except (KeyError, ValueError):
            pass
        x.close()


print("ready", flush=True)
while True:
    for key, _ in sel.select():
        what = key.data
        if what == "accept":
            client, _ = server.accept()
            creds = client.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            print("connection %d" % struct.unpack("3i", creds)[0], flush=True)
            if answering:
                join(client)
            else:
                held.append(client)
        elif what == "command":
            line = sys.stdin.readline()
            if not line:
                sys.exit(0)
            if line.strip() == "answer" and upstream and not answering:
                answering = True
                for client in held:
                    join(client)
                held.clear()
                print("answering", flush=True)
        else:
            s = key.fileobj
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                drop(s)
                continue
            try:
                pairs[s].sendall(data)
            except OSError:
                drop(s)
