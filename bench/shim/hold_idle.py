#!/usr/bin/env python3
"""hold_idle.py HOST PORT COUNT SOURCE HOSTHEADER URI

Opens COUNT keep-alive connections to HOST:PORT from the address SOURCE
(any 127.x.y.z: each holder has a port range of its own), sends one GET of
URI on each and reads its whole response, so that the server holds every one
as an idle keep-alive connection. Prints "held COUNT" once they all are, then
keeps them open until SIGTERM, closes them and prints "closed". The open-file limit is raised to the hard limit.
"""
import resource
import signal
import socket
import sys

BATCH = 200


def response_done(data):
    """Whether data holds a whole response (framed by Content-Length)."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in data[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(data) >= end + 4 + length


def open_batch(host, port, source, count, request):
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((source, 0))
        s.connect((host, port))
        s.sendall(request)
        socks.append(s)
    for s in socks:
        s.settimeout(60)
        data = b""
        while not response_done(data):
            chunk = s.recv(65536)
            if not chunk:
                raise SystemExit("hold_idle: the server closed a connection before answering")
            data += chunk
    return socks


def main():
    host, port, count, source, host_header, uri = sys.argv[1:7]
    port, count = int(port), int(count)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if count + 64 > hard:
        raise SystemExit(f"hold_idle: {count} connections need more than the hard open-file limit {hard}")
    request = f"GET {uri} HTTP/1.1\r\nHost: {host_header}\r\n\r\n".encode()
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    held = []
    while len(held) < count:
        held += open_batch(host, port, source, min(BATCH, count - len(held)), request)
    print(f"held {len(held)}", flush=True)
    signal.sigwait({signal.SIGTERM})
    for s in held:
        s.close()
    print("closed", flush=True)


if __name__ == "__main__":
    main()
