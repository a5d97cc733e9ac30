#!/usr/bin/env python3
"""P1 through a serial device server: ser2net (Debian package `ser2net`)
serves relay side A on a loopback port, as Telnet with RFC 2217 and as raw
TCP, and `q418 --port URL` puts and gets through it; q418sim sits behind the
timing tap on side B as in p1_paced.py, and the line is paced at BAUD by
q418relay. The same transfers on side A directly give the local-port figures
beside them. Data phase and ceiling as in p1_paced.py.

ser2net runs with `chardelay: false`, as the README advises for XMODEM: by
default it holds serial input back until the line has been quiet for two
characters or 1 ms, which delays every block's end on a get and every ACK
on a put. --chardelay keeps its default, for comparison.

usage: p1_ser2net.py [--size BYTES] [--baud N] [--modes local,rfc2217,tcp] [--chardelay]
                     [--rt | --rt-all]
Prints one table."""
import argparse
import os
import shutil
import socket
import subprocess
import tempfile
import time

import benchlib as B
from p1_paced import ceiling_s, one_transfer


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_ser2net(device, mode, work, chardelay):
    port = free_loopback_port()
    conf = os.path.join(work, "ser2net-%s.yaml" % mode)
    accepter = ("telnet(rfc2217)," if mode == "rfc2217" else "") + "tcp,127.0.0.1,%d" % port
    with open(conf, "w") as f:
        f.write("connection: &bench\n  accepter: %s\n  connector: serialdev,%s,115200n81,local\n"
                "  options:\n    chardelay: %s\n" % (accepter, device, "true" if chardelay else "false"))
    p = subprocess.Popen(B.LINE_PRIORITY + ["ser2net", "-n", "-c", conf, "-P",
                                            os.path.join(work, "ser2net.pid")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline or p.poll() is not None:
                raise RuntimeError("ser2net did not start")
            time.sleep(0.05)
    time.sleep(0.2)  # let it release the device after that probe
    url = ("rfc2217://" if mode == "rfc2217" else "tcp://") + "127.0.0.1:%d" % port
    return p, url


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--modes", default="local,rfc2217,tcp")
    ap.add_argument("--chardelay", action="store_true")
    ap.add_argument("--rt", action="store_true")
    ap.add_argument("--rt-all", action="store_true")
    args = ap.parse_args()
    B.set_line_priority(args.rt, args.rt_all)
    B.need(B.SIM, B.RELAY, B.CLI, B.TAP)
    if not shutil.which("ser2net"):
        raise SystemExit("ser2net is not installed")

    work = tempfile.mkdtemp(prefix="q418p1net-")
    src = os.path.join(work, "BENCH.Q4I")
    data = B.write_random(src, args.size, 418)
    rows = []
    start_load = B.load()
    for mode in args.modes.split(","):
        sim, simdev = B.start_sim("--empty", "--size", str(4 * (args.size // 1024 + 64)))
        relay, a, b = B.start_relay("--baud", str(args.baud))
        server = None
        try:
            port = a
            if mode != "local":
                server, port = start_ser2net(a, mode, work, args.chardelay)
            for op in ("put", "get"):
                ph, wall, cpu, res = one_transfer(op, port, b, simdev, work, mode, src, data,
                                                  args.baud, 0)
                rows.append(("%s %s" % (mode, op), ph, wall, cpu, res))
        finally:
            if server:
                server.terminate()
                server.wait()
            relay.stop()
            sim.stop()

    print("P1 through ser2net (chardelay %s), %d bytes, %d baud, %s, build %s, load at start %s, "
          "at end %s" % ("on" if args.chardelay else "off", args.size, args.baud,
                         time.strftime("%Y-%m-%d %H:%M"), B.git_rev(), start_load, B.load()))
    print("%-14s %6s %4s %10s %10s %8s %10s %8s  %s"
          % ("transfer", "blocks", "rep", "data s", "ceiling s", "eff %", "command s", "cpu s",
             "result"))
    for who, ph, wall, cpu, res in rows:
        ceil = ceiling_s(ph["blocks"], args.baud, 0)
        print("%-14s %6d %4d %10.3f %10.3f %8.2f %10.3f %8.3f  %s"
              % (who, ph["blocks"], ph["repeats"], ph["span"], ceil, 100 * ceil / ph["span"],
                 wall, cpu, res))
    print("eff %% = ceiling / data phase; cpu s = the q418 process (user + system); "
          "work files in %s" % work)


if __name__ == "__main__":
    main()
