#!/usr/bin/env python3
"""One put through a line with exactly two faults, to show what the
transmitter makes of a doubled reply: the ACK that answers block N-1 arrives
twice, and the first copy of block N (the last) arrives damaged. A
transmitter that reads its replies in step sends block N, sees the NAK and
sends it again; one that takes the second ACK, which was already waiting, as
the answer to block N goes on to EOT while the device still wants block N.

usage: stale_ack.py [--blocks N] [--no-double] [--no-damage]
Prints the CLI's exit and message, the device's end of the exchange as this
relay saw it, and whether the device holds the file as sent."""
import argparse
import os
import select
import subprocess
import sys
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transfer"))
import benchlib as B  # noqa: E402

SOH, STX, EOT, ACK, NAK, CAN = 0x01, 0x02, 0x04, 0x06, 0x15, 0x18


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--blocks", type=int, default=4, help="file size in 1024-byte blocks")
    ap.add_argument("--no-double", action="store_true", help="leave the ACK single")
    ap.add_argument("--no-damage", action="store_true", help="leave the last block whole")
    args = ap.parse_args()
    B.need(B.SIM, B.CLI)
    last = args.blocks
    work = "/tmp/q418-stale-ack-%d" % os.getpid()
    os.makedirs(work, exist_ok=True)
    local = os.path.join(work, "STALE.Q4I")
    data = B.write_random(local, 1024 * last, 5)
    sim, simdev = B.start_sim("--empty", "--handshake-interval", "100")
    dev = os.open(simdev, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(dev)
    master, slave = os.openpty()
    tty.setraw(slave)
    pc_path = os.ttyname(slave)
    cli = subprocess.Popen([B.CLI, "--port", pc_path, "put", local],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    pending = bytearray()  # PC -> device, held until a whole frame is known
    log = []               # what passed, in order: ("pc"|"dev", text)
    double_next_ack = False
    damaged = doubled = False
    while cli.poll() is None:
        r, _, _ = select.select([master, dev], [], [], 0.05)
        if master in r:
            try:
                pending += os.read(master, 4096)
            except OSError:
                pass
            while pending:
                if pending[0] in (SOH, STX):
                    size = 3 + (128 if pending[0] == SOH else 1024) + 2
                    if len(pending) < size:
                        break
                    frame = bytearray(pending[:size])
                    del pending[:size]
                    n = frame[1]
                    note = ""
                    if n == last and not damaged and not args.no_damage:
                        frame[10] ^= 0x01
                        damaged = True
                        note = " (damaged)"
                    if n == last - 1:
                        double_next_ack = not doubled and not args.no_double
                    log.append(("pc", "blk %d%s" % (n, note)))
                    os.write(dev, bytes(frame))
                else:
                    b = pending[0]
                    del pending[0]
                    if b in (EOT, CAN):
                        log.append(("pc", {EOT: "EOT", CAN: "CAN"}[b]))
                    os.write(dev, bytes([b]))
        if dev in r:
            try:
                got = os.read(dev, 4096)
            except OSError:
                got = b""
            out = bytearray()
            for b in got:
                out.append(b)
                if b in (ACK, NAK, CAN):
                    log.append(("dev", {ACK: "ACK", NAK: "NAK", CAN: "CAN"}[b]))
                if b == ACK and double_next_ack:
                    out.append(b)
                    double_next_ack = False
                    doubled = True
                    log.append(("line", "ACK doubled"))
            os.write(master, bytes(out))
    err = cli.stderr.read().strip()
    print("put of %d bytes (%d blocks of 1024): exit %s, stderr: %s" %
          (len(data), last, cli.returncode, err or "(none)"))
    print("faults: ACK doubled %s, block %d damaged %s" % (doubled, last, damaged))
    tail = log[-14:]
    print("last events: " + ", ".join("%s %s" % e for e in tail))
    back = os.path.join(work, "back")
    os.makedirs(back, exist_ok=True)
    os.close(dev)
    rc, _, _, _, berr = B.run_timed([B.CLI, "--port", simdev, "--no-end-timeout-error", "get",
                                     "STALE.Q4I", "--to", back, "--overwrite"], timeout=60)
    if rc != 0:
        print("device: no file read back (%s)" % berr.strip())
    else:
        with open(os.path.join(back, "STALE.Q4I"), "rb") as f:
            got = f.read()
        print("device holds %d bytes: %s" % (len(got), "identical" if got == data else
                                              "DIFFERENT (first %d bytes %s)" % (
                                                  len(got), "match" if data[:len(got)] == got
                                                  else "differ")))
    sim.stop()


if __name__ == "__main__":
    main()
