#!/usr/bin/python3
# An OSC subscriber for the JACK benchmark: subscribes to Ostinel's pushes (/ostinel/subscribe
# with its own URL on loopback) and takes every message that comes, as a control surface would,
# until SIGTERM; then prints how many came. Only loopback is spoken to.
#   osc_subscriber.py <Ostinel's OSC port>
import signal
import socket
import sys


def padded(data: bytes) -> bytes:
    return data + b"\0" * (4 - len(data) % 4)


def message(address: str, text: str) -> bytes:
    return padded(address.encode()) + padded(b",s") + padded(text.encode())


def main() -> int:
    port = int(sys.argv[1])
    if not 1 <= port <= 65535:
        print("port must be 1-65535", file=sys.stderr)
        return 2
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    url = f"osc.udp://127.0.0.1:{sock.getsockname()[1]}/"
    received = 0
    stop = False

    def on_term(*_):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, on_term)
    sock.settimeout(0.5)
    sock.sendto(message("/ostinel/subscribe", url), ("127.0.0.1", port))
    print("ready", flush=True)
    while not stop:
        try:
            sock.recv(65536)
            received += 1
        except socket.timeout:
            continue
        except InterruptedError:
            continue
    print(f"received: {received}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
