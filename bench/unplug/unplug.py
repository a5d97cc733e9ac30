#!/usr/bin/env python3
"""R2 unplug: the line goes away in the middle of a transfer of the `q418`
command-line tool. The tool must end with an error within 10 s that says
the serial device was lost, spend little CPU while it notices, and keep the
local file rules of a failed get (an existing target stays byte-identical;
the partial data is in <target>.part).
  sim hang-up: q418sim --hang-up-after K closes its pty after K blocks; the
               CLI is straight on the simulator's device (unpaced).
  relay kill:  the CLI on side A of q418relay (paced at --baud), the
               simulator behind a q418tap bridge on side B; the relay is
               killed (SIGKILL) --kill-after seconds into the transfer.
Time to error: for a relay kill, from the kill to the CLI's exit; for a sim
hang-up, from the last byte the simulator sent to the CLI's exit is not
visible, so the whole command's time is given (it includes the transfer up to
the hang-up). CPU: the CLI process's user+system time, all threads, for the
whole command and (relay kill) from the kill to the exit.

usage: unplug.py [--size BYTES] [--hang-up-after K] [--baud N] [--kill-after S]
Prints one table; exits 1 when a row misses a rule."""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transfer"))
import benchlib as B  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def proc_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def run_cli(argv, kill=None, kill_after=None, limit=60):
    """Runs the CLI; kill() is called kill_after s after the start. Returns
    rc, wall, cpu, wall after kill, cpu after kill, stderr."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, text=True)
    t_kill = cpu_kill = None
    if kill:
        time.sleep(kill_after)
        if p.poll() is None:
            cpu_kill = proc_cpu(p.pid)
            kill()
            t_kill = time.monotonic()
    rc = "hang"
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        pid, status, ru = os.wait4(p.pid, os.WNOHANG)
        if pid:
            rc = os.waitstatus_to_exitcode(status)
            break
        time.sleep(0.005)
    t_end = time.monotonic()
    if rc == "hang":
        cpu = proc_cpu(p.pid)
        p.kill()
        p.wait()
    else:
        cpu = ru.ru_utime + ru.ru_stime
        p.returncode = rc
    err = p.stderr.read()
    p.stdout.close()
    p.stderr.close()
    return {"rc": rc, "wall": t_end - t0, "cpu": cpu,
            "wall_kill": None if t_kill is None else t_end - t_kill,
            "cpu_kill": None if cpu_kill is None else cpu - cpu_kill,
            "err": " / ".join(err.strip().splitlines())}


def check_get_files(target, old, data):
    """The rules of a failed get: the target is unchanged (or absent when it
    did not exist) and <target>.part holds a prefix of the data."""
    notes = []
    if old is None:
        if os.path.exists(target):
            notes.append("target created")
    else:
        with open(target, "rb") as f:
            if f.read() != old:
                notes.append("TARGET CHANGED")
    part = target + ".part"
    if not os.path.exists(part):
        notes.append("no .part")
        return notes, None
    with open(part, "rb") as f:
        p = f.read()
    if data[:len(p)] != p:
        # The engine may write the last block's padding; compare without it.
        q = p.rstrip(b"\x1a")
        if data[:len(q)] != q:
            notes.append(".part is not a prefix of the data")
    return notes, len(p)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=200000)
    ap.add_argument("--hang-up-after", type=int, default=20)
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--kill-after", type=float, default=3.0)
    args = ap.parse_args()
    B.need(B.SIM, B.RELAY, B.CLI, B.TAP)
    work = tempfile.mkdtemp(prefix="q418unplug-")
    start_load = B.load()
    name = "UNPLUG.Q4I"
    src_dir = os.path.join(work, "src")
    os.makedirs(src_dir)
    src = os.path.join(src_dir, name)
    data = B.write_random(src, args.size, 7)
    folder = os.path.join(work, "dev")
    os.makedirs(folder)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    old = b"old contents of the local file\n" * 10
    rows = []

    def get_case(label, existing, run):
        to = os.path.join(work, label.replace(" ", "-"))
        os.makedirs(to)
        target = os.path.join(to, name)
        if existing:
            with open(target, "wb") as f:
                f.write(old)
        r = run(["get", name, "--to", to] + (["--overwrite"] if existing else []))
        notes, part = check_get_files(target, old if existing else None, data)
        r["files"] = "; ".join(notes) or ("target %s, .part %d bytes" %
                                          ("unchanged" if existing else "absent", part))
        r["bad_files"] = bool(notes)
        return r

    # 1. The simulator hangs up.
    def sim_run(extra):
        sim, dev = B.start_sim("--folder", folder, "--size", "100000",
                               "--hang-up-after", str(args.hang_up_after))
        try:
            return run_cli([B.CLI, "--port", dev] + extra)
        finally:
            sim.stop()

    r = sim_run(["put", src])
    r["files"], r["bad_files"] = "-", False
    rows.append(("sim hang-up, put", r))
    rows.append(("sim hang-up, get (old file)", get_case("sim get old", True, sim_run)))
    rows.append(("sim hang-up, get (no file)", get_case("sim get new", False, sim_run)))

    # 2. The relay dies.
    def relay_run(extra):
        sim, dev = B.start_sim("--folder", folder, "--size", "100000")
        relay, a, b = B.start_relay("--baud", str(args.baud))
        tap, _ = B.start_tap(b, dev, os.path.join(work, "tap"))
        try:
            return run_cli([B.CLI, "--port", a, "--baud", str(args.baud)] + extra,
                           kill=relay.kill, kill_after=args.kill_after)
        finally:
            tap.stop()
            relay.stop()
            sim.stop()

    r = relay_run(["put", src])
    r["files"], r["bad_files"] = "-", False
    rows.append(("relay killed, put", r))
    rows.append(("relay killed, get (old file)", get_case("relay get old", True, relay_run)))
    rows.append(("relay killed, get (no file)", get_case("relay get new", False, relay_run)))

    print("R2 unplug, %d-byte file, sim hang-up after %d blocks, relay %d baud killed %.1f s in, "
          "%s, build %s, load at start %s, at end %s"
          % (args.size, args.hang_up_after, args.baud, args.kill_after,
             time.strftime("%Y-%m-%d %H:%M"), B.git_rev(), start_load, B.load()))
    print("%-30s %5s %8s %8s %9s %9s %-6s  %s | %s" %
          ("case", "rc", "wall s", "cpu s", "kill->end", "cpu after", "rules", "local files",
           "message"))
    failed = False
    for label, r in rows:
        within = r["rc"] not in (0, "hang") and \
            (r["wall_kill"] if r["wall_kill"] is not None else r["wall"]) <= 10.0
        named = "serial device was lost" in r["err"]
        ok = within and not r["bad_files"] and named
        failed = failed or not ok
        print("%-30s %5s %8.2f %8.3f %9s %9s %-6s  %s | %s" %
              (label, r["rc"], r["wall"], r["cpu"],
               "-" if r["wall_kill"] is None else "%.2f" % r["wall_kill"],
               "-" if r["cpu_kill"] is None else "%.3f" % r["cpu_kill"],
               "ok" if ok else "MISSED", r["files"], r["err"][:140]))
    print("rules: exit code not 0 within 10 s (after the kill for the relay rows), with a message "
          "that says the serial device was lost; a failed get keeps an existing target and leaves "
          "<target>.part; work files in %s" % work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
