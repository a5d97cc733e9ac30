#!/usr/bin/python3
"""Test peer: sends or receives one file with the python xmodem library in
its 1K mode over a serial device.

usage: xmodem_peer.py send|recv DEVICE FILE [--checksum]
Exit status 0 when the library reports success, 1 otherwise.
"""
import logging
import sys

import serial
import xmodem


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("send", "recv"):
        print(__doc__, file=sys.stderr)
        return 2
    logging.basicConfig(level=logging.ERROR)
    mode, device, path = sys.argv[1], sys.argv[2], sys.argv[3]
    checksum = "--checksum" in sys.argv[4:]
    port = serial.Serial(device, 115200, timeout=1)
    # Tells the test that the port is open and bytes sent now will be seen.
    open("peer.ready", "w").close()

    def getc(size, timeout=1):
        port.timeout = timeout
        data = port.read(size)
        return data or None

    def putc(data, timeout=1):
        port.write_timeout = timeout
        return port.write(data)

    modem = xmodem.XMODEM(getc, putc, mode="xmodem1k")
    if mode == "send":
        with open(path, "rb") as stream:
            ok = modem.send(stream, retry=16, timeout=10)
    else:
        with open(path, "wb") as stream:
            ok = modem.recv(stream, crc_mode=0 if checksum else 1, retry=16, timeout=10)
        ok = ok is not None
    port.flush()
    port.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
