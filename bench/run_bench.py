#!/usr/bin/env python3
"""Runs tallyd, two Redis servers and the echo ceiling through the same workloads and writes
results.md, results.json and PNG plots. Driven by scripts/bench, which installs and builds first.

Servers (each on a private Unix socket in a temporary directory under the output directory, on
disk so that /proc/PID/io counts what reaches the file system):
  tallyd     the daemon in the foreground (-D 1) with its own -d and -s
  redis      appendonly yes, appendfsync everysec, save "" (tallyd's one-second promise)
  redis-al   the same with appendfsync always (the peer for durable writes)
  echo       bench/echo_server, writes back what it reads (the round-trip ceiling)
Workloads run interleaved: every round runs every workload once against every server, in turn,
and the figures are the medians over the rounds.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = None
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def log(msg):
    print(f"bench: {msg}", flush=True)


class Server:
    def __init__(self, name, proto, sock, argv, cwd=None):
        self.name, self.proto, self.sock, self.argv, self.cwd = name, proto, sock, argv, cwd
        self.proc = None

    def start(self):
        """Starts the server; returns seconds from spawn to the first answered request."""
        if os.path.exists(self.sock):
            os.unlink(self.sock)
        t0 = time.monotonic()
        self.proc = subprocess.Popen(self.argv, cwd=self.cwd, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = t0 + 600
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.proc.returncode}")
            if self.answers():
                return time.monotonic() - t0
            time.sleep(0.0005)
        raise RuntimeError(f"{self.name} did not answer")

    def answers(self):
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(10)
            s.connect(self.sock)
        except OSError:
            return False
        try:
            if self.proto == "tally":
                s.sendall(b"magicv1 0000010 get probe\n")
                want = 16
            elif self.proto == "resp":
                s.sendall(b"*2\r\n$3\r\nGET\r\n$5\r\nprobe\r\n")
                want = 1
            else:
                s.sendall(b"x")
                want = 1
            got = b""
            while len(got) < want:
                chunk = s.recv(4096)
                if not chunk:
                    return False
                got += chunk
            # Redis answers -LOADING while it reads its append-only file: not yet serving.
            return not got.startswith(b"-LOADING")
        except OSError:
            return False
        finally:
            s.close()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT if self.name == "tallyd" else signal.SIGTERM)
            try:
                self.proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def status(self):
        fields = {}
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "VmHWM"):
                    fields[k] = int(v.split()[0]) * 1024
        return fields

    def write_bytes(self):
        with open(f"/proc/{self.proc.pid}/io") as f:
            for line in f:
                if line.startswith("write_bytes:"):
                    return int(line.split()[1])
        return 0


def load(server, op, conns=1, depth=1, keys=10000, seconds=2.0, requests=None, seed=1,
         settle=False):
    if settle:
        # One get first, outside the timing: tallyd commits the batch the previous workload
        # left open (the cost of that commit is measured by the mix).
        load(server, "get", 1, 1, keys, 30.0, requests=1, seed=seed)
    argv = [f"{BUILD}/bench/tallyd_load", "-s", server.sock, "-P", server.proto, "-o", op,
            "-c", str(conns), "-d", str(depth), "-k", str(keys), "-t", str(seconds),
            "-r", str(seed)]
    if requests is not None:
        argv += ["-n", str(requests)]
    out = subprocess.run(argv, capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"tallyd_load against {server.name} failed: {out.stderr.strip()}")
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out.stdout)}


def strace_lines(server, args, body):
    """Runs body() with strace (args) attached to the server; returns body()'s result and the
    lines strace wrote."""
    out = tempfile.NamedTemporaryFile(delete=False, suffix=".strace")
    out.close()
    tracer = subprocess.Popen(["strace", *args, "-o", out.name, "-p", str(server.proc.pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    result = body()
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    with open(out.name) as f:
        lines = f.readlines()
    os.unlink(out.name)
    return result, lines


def strace_count(server, body):
    """Runs body() with strace counting the server's system calls; returns {name: (calls, s)}."""
    result, lines = strace_lines(server, ["-c", "-w", "-f"], body)
    counts = {}
    for line in lines:
        parts = line.split()
        if len(parts) >= 5 and re.match(r"^[\d.]+$", parts[0]) and parts[-1] != "total":
            counts[parts[-1]] = (int(parts[3]), float(parts[1]))
    return result, counts


def strace_writes(server, body):
    """Runs body() with strace logging the server's writes and syncs by file; returns
    body()'s result and {file: [bytes written, write calls, sync calls]}, the file named by its
    last path component with digits as '#' (the numbered databases fold together)."""
    result, lines = strace_lines(
        server, ["-y", "-s", "0", "-e", "trace=write,pwrite64,writev,pwritev,fsync,fdatasync"],
        body)
    files = {}
    call = re.compile(r"^(\w+)\(\d+<([^>]*)>.*\)\s+=\s+(\d+)$")
    for line in lines:
        m = call.match(line.strip())
        if not m:
            continue
        name, path, got = m.group(1), m.group(2), int(m.group(3))
        if path.startswith("socket:"):
            continue
        key = re.sub(r"\d", "#", os.path.basename(path))
        e = files.setdefault(key, [0, 0, 0])
        if name in ("fsync", "fdatasync"):
            e[2] += 1
        else:
            e[0] += got
            e[1] += 1
    return result, files


def med(values):
    return statistics.median(values) if values else None


def main():
    global BUILD
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--router", help="router build (bin/tallyc, bench/static_get) for the "
                    "client comparison under qemu-arm")
    args = ap.parse_args()
    BUILD = os.path.abspath(args.build)
    router = os.path.abspath(args.router) if args.router else None
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)

    key_counts = [1000, 10000] if args.quick else [10000, 100000, 1000000]
    rounds = 1 if args.quick else 3
    secs = 0.5 if args.quick else 1.5
    tallyc_runs = 50 if args.quick else 300
    write_stream = 2000 if args.quick else 20000

    redis_server = shutil.which("redis-server")
    results = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
               "machine": machine(), "quick": args.quick, "rounds": rounds,
               "seconds_per_run": secs, "keys": {}}
    work = tempfile.mkdtemp(prefix="run.", dir=out)
    servers = []
    try:
        echo = Server("echo", "echo", f"{work}/echo.sock",
                      [f"{BUILD}/bench/echo_server", f"{work}/echo.sock"])
        echo.start()
        servers.append(echo)
        for keys in key_counts:
            log(f"{keys} keys")
            r = {}
            results["keys"][str(keys)] = r
            d = f"{work}/{keys}"
            for sub in ("tallyd", "redis", "redis-al"):
                os.makedirs(f"{d}/{sub}")
            tallyd = Server("tallyd", "tally", f"{d}/tallyd.sock",
                            [f"{BUILD}/bin/tallyd", "-D", "1", "-d", f"{d}/tallyd", "-s",
                             f"{d}/tallyd.sock"])

            def redis(name, fsync):
                return Server(name, "resp", f"{d}/{name}.sock",
                              [redis_server, "--port", "0", "--unixsocket", f"{d}/{name}.sock",
                               "--dir", f"{d}/{name}", "--appendonly", "yes", "--appendfsync",
                               fsync, "--save", "", "--daemonize", "no"])
            red = redis("redis", "everysec")
            ral = redis("redis-al", "always")
            for s in (tallyd, red, ral):
                s.start()
                servers.append(s)

            # Loading: every key once, 16 in flight.
            for s in (tallyd, red):
                t0 = time.monotonic()
                load(s, "load", depth=16, keys=keys, seconds=3600)
                r.setdefault("load_seconds", {})[s.name] = time.monotonic() - t0
            time.sleep(1.5)  # tallyd's batch and Redis's second both committed
            r["memory_loaded"] = {s.name: tallyd_or(s) for s in (tallyd, red)}

            # Restart: start-up time to the first answered request, then memory.
            r["startup_seconds"] = {}
            for s in (tallyd, red):
                s.stop()
                r["startup_seconds"][s.name] = s.start()
            time.sleep(0.5)
            r["memory_restarted"] = {s.name: tallyd_or(s) for s in (tallyd, red)}

            # Bytes written per acknowledged set, commits and compactions included: over one
            # whole compaction period of tallyd's (from the end of one database copy to the end
            # of the next, seen as its switch file naming the other database), so that a copy
            # counts once per period instead of by where a short window happens to fall; Redis
            # over as many sets (its own rewrites counted when they fall in them).
            r["write_bytes_per_set"] = {}
            chunk = max(2000, keys // 50)
            cap = 4 * keys + 400000 if not args.quick else 50000

            def switch_of():
                try:
                    with open(f"{d}/tallyd/switch") as f:
                        return f.read()
                except OSError:
                    return None

            def sets_until_switch(seed):
                first, sent = switch_of(), 0
                while switch_of() == first and sent < cap:
                    load(tallyd, "set", depth=16, keys=keys, seconds=3600, requests=chunk,
                         seed=seed + sent)
                    sent += chunk
                    if switch_of() == first:
                        time.sleep(0.05)  # a copy due is made within about a second
                return sent, switch_of() != first

            sets_until_switch(7)  # to the end of a copy
            before = tallyd.write_bytes()
            period, whole = sets_until_switch(10**7)
            r["write_bytes_per_set"]["tallyd"] = (tallyd.write_bytes() - before) / period
            r["write_period_sets"] = period
            r["write_period_whole"] = whole
            before = red.write_bytes()
            load(red, "set", depth=16, keys=keys, seconds=3600, requests=period, seed=7)
            time.sleep(1.5)  # Redis's second has fired
            r["write_bytes_per_set"]["redis"] = (red.write_bytes() - before) / period

            # Throughput, interleaved, medians over the rounds.
            modes = [("1x1", 1, 1), ("1x16", 1, 16), ("50x1", 50, 1)]
            runs = {}
            for rnd in range(rounds):
                for op in ("set", "get"):
                    for mode, c, dep in modes:
                        order = [tallyd, red] if rnd % 2 == 0 else [red, tallyd]
                        for s in order:
                            got = load(s, op, c, dep, keys, secs, seed=100 + rnd, settle=True)
                            runs.setdefault(f"{op}_{mode}", {}).setdefault(s.name, []).append(
                                got["rps"])
                        if op == "get":
                            got = load(echo, "get", c, dep, keys, secs, seed=100 + rnd, settle=True)
                            runs.setdefault(f"{op}_{mode}", {}).setdefault("echo", []).append(
                                got["rps"])
                for mode, c in (("1x1", 1), ("50x1", 50)):
                    order = [tallyd, ral, red] if rnd % 2 == 0 else [red, ral, tallyd]
                    for s in order:
                        op = "set" if s is ral else "mix"
                        got = load(s, op, c, 1, keys, secs, seed=200 + rnd)
                        runs.setdefault(f"mix_{mode}", {}).setdefault(s.name, []).append(
                            got["rps"])
            r["rps"] = {w: {n: med(v) for n, v in by.items()} for w, by in runs.items()}
            r["rps_rounds"] = runs
            # At rest, as after loading: tallyd's batch committed and its cache trimmed back
            # (one second without clients), Redis's second fired. The peak while busy is VmHWM.
            time.sleep(1.5)
            r["memory_after_writes"] = {s.name: tallyd_or(s) for s in (tallyd, red)}

            # System calls per commit: every GET of a mix commits the SET before it.
            got, counts = strace_count(tallyd, lambda: load(tallyd, "mix", 1, 1, keys, secs,
                                                            seed=300))
            commits = got["requests"] / 2
            r["per_commit"] = {
                "commits": commits,
                "fsync": calls(counts, "fsync", "fdatasync") / commits,
                "fsync_wall_ms": secs_of(counts, "fsync", "fdatasync") / commits * 1e3,
                "write": calls(counts, "write", "pwrite64", "writev") / commits,
                "syscalls": sum(c for c, _ in counts.values()) / commits,
                "pair_wall_ms": 2e3 / r["rps"]["mix_1x1"]["tallyd"],
            }
            got, counts = strace_count(ral, lambda: load(ral, "set", 1, 1, keys, secs, seed=300))
            r["per_commit_redis_always"] = {
                "commits": got["requests"],
                "fsync": calls(counts, "fsync", "fdatasync") / got["requests"],
                "fsync_wall_ms": secs_of(counts, "fsync", "fdatasync") / got["requests"] * 1e3,
                "set_wall_ms": 1e3 / r["rps"]["mix_1x1"]["redis-al"],
            }
            # Where a lookup's time goes: system calls per get with 16 in flight (the workload
            # furthest behind Redis once the records outgrow the cache).
            got, counts = strace_count(tallyd, lambda: load(tallyd, "get", 1, 16, keys, secs,
                                                            seed=400))
            n = got["requests"]
            r["per_get"] = {
                "gets": n,
                "pread": calls(counts, "pread64", "read", "lseek") / n,
                "pread_us": secs_of(counts, "pread64", "read", "lseek") / n * 1e6,
                "syscalls": sum(c for c, _ in counts.values()) / n,
                "syscall_us": sum(t for name, (_, t) in counts.items()
                                  if name not in ("epoll_wait", "epoll_pwait")) / n * 1e6,
                "wall_us": 1e6 / r["rps"]["get_1x16"]["tallyd"],
            }
            # Where the bytes of a set go: every write and sync by file over a stream of sets,
            # its commits and any compaction included.
            got, files = strace_writes(tallyd, lambda: (load(tallyd, "set", 1, 16, keys, 3600,
                                                             requests=write_stream, seed=500),
                                                        time.sleep(2.5))[0])
            r["write_breakdown"] = {name: {"bytes_per_set": b / got["requests"],
                                           "writes_per_set": w / got["requests"],
                                           "syncs": y}
                                    for name, (b, w, y) in files.items()}
            for s in (tallyd, red, ral):
                s.stop()
                servers.remove(s)
            shutil.rmtree(d, ignore_errors=True)

        log("tallyc get, redis-cli get and static_get in a sandbox")
        results["client"] = client_wall_times(tallyc_runs, router)
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)

    with open(f"{out}/results.json", "w") as f:
        json.dump(results, f, indent=1, sort_keys=True)
    write_markdown(results, f"{out}/results.md")
    plots(results, out)
    log(f"wrote {out}/results.md, results.json and the plots")


def tallyd_or(server):
    return server.status()


def calls(counts, *names):
    return sum(counts.get(n, (0, 0))[0] for n in names)


def secs_of(counts, *names):
    return sum(counts.get(n, (0, 0))[1] for n in names)


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load1 = os.getloadavg()[0]
    return f"{model}, {os.cpu_count()} cores, {os.uname().release}, load {load1:.1f} at start"


def client_wall_times(runs, router=None):
    """Paired wall times of one get by tallyc, redis-cli and static_get, in a private mount and
    PID namespace: tallyc's socket path is fixed and it kills daemons it cannot reach. With a
    router build, also its tallyc against static_get built for ARM, both under qemu-arm as an
    ARMv5TE without FPU, against the same daemon."""
    script = r'''
set -e
mkdir -p /data/velmar/bin /data/velmar/config /tmp/r
cp "$1/bin/tallyd" /data/velmar/bin/tallyd
"$1/bin/tallyc" set bench_key=1234567890abcdef >/dev/null 2>&1   # starts the daemon
for i in $(seq 100); do "$1/bin/tallyc" get bench_key 2>/dev/null | grep -q 1234567890abcdef && break; sleep 0.05; done
redis-server --port 0 --unixsocket /tmp/r.sock --dir /tmp/r --appendonly yes --save "" \
  --daemonize yes >/dev/null
for i in $(seq 100); do redis-cli -s /tmp/r.sock set bench_key 1234567890abcdef >/dev/null 2>&1 && break; sleep 0.05; done
"$1/bench/tallyc_get" "$2" tallyc "$1/bin/tallyc get bench_key" \
  redis-cli "$(command -v redis-cli) -s /tmp/r.sock get bench_key" \
  static_get "$1/bench/static_get bench_key"
if [ -n "$3" ]; then
  q="$(command -v qemu-arm) -cpu arm926"
  "$1/bench/tallyc_get" "$2" tallyc_arm "$q $3/bin/tallyc get bench_key" \
    static_get_arm "$q $3/bench/static_get bench_key"
fi
'''
    arm = router if router and shutil.which("qemu-arm") and all(
        os.access(f"{router}/{f}", os.X_OK) for f in ("bin/tallyc", "bench/static_get")) else ""
    if router and not arm:
        log(f"no qemu-arm or no {router}/bin/tallyc and bench/static_get: no ARM client figures")
    binds = ["--bind", BUILD] + (["--bind", arm] if arm else [])
    out = subprocess.run([f"{TOP}/testkit/sandbox.sh", "--pid"] + binds + ["--", "bash",
                          "-c", script, "bench", BUILD, str(runs), arm],
                         capture_output=True, text=True)
    res = {}
    for line in out.stdout.splitlines():
        m = dict(re.findall(r"(\w+)=([\w.-]+)", line))
        if "client" in m:
            res[m["client"]] = {k: float(v) for k, v in m.items()
                                if k not in ("client",) and re.match(r"^[\d.]+$", v)}
    if not res:
        raise RuntimeError(f"client comparison failed: {out.stdout}\n{out.stderr}")
    return res


def fmt(v, unit=""):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return f"{v:,.0f}{unit}"
    return f"{v:.3g}{unit}"


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


def write_markdown(res, path):
    lines = [f"# tallyd benchmark ({'quick' if res['quick'] else 'full'} run)", "",
             f"{res['date']}; {res['machine']}; {res['rounds']} rounds of "
             f"{res['seconds_per_run']} s, medians; 16-byte keys and values.", "",
             "Throughput in requests/s. redis: appendfsync everysec; redis-al: appendfsync "
             "always; echo: the round-trip ceiling (bench/echo_server). Mix: every connection "
             "alternates a set and a get of the same key (tallyd commits before every such get), "
             "against redis-al's durable SET.", "",
             "| keys | workload | tallyd | redis | redis-al | echo | tallyd/redis | tallyd/echo |"
             " tallyd/redis-al |", "|---|---|---|---|---|---|---|---|---|"]
    for keys, r in res["keys"].items():
        for w, by in r["rps"].items():
            t, rd, ra, e = by.get("tallyd"), by.get("redis"), by.get("redis-al"), by.get("echo")
            lines.append(f"| {int(keys):,} | {w} | {fmt(t)} | {fmt(rd)} | {fmt(ra)} | {fmt(e)} |"
                         f" {ratio(t, rd)} | {ratio(t, e)} | {ratio(t, ra)} |")
    lines += ["", "Resident memory in MiB (VmRSS / VmHWM).", "",
              "| keys | phase | tallyd | redis | tallyd/redis (RSS) |", "|---|---|---|---|---|"]
    for keys, r in res["keys"].items():
        for phase in ("memory_loaded", "memory_restarted", "memory_after_writes"):
            t, rd = r[phase]["tallyd"], r[phase]["redis"]
            lines.append(
                f"| {int(keys):,} | {phase[7:]} | {t['VmRSS'] / 2**20:.1f} / {t['VmHWM'] / 2**20:.1f}"
                f" | {rd['VmRSS'] / 2**20:.1f} / {rd['VmHWM'] / 2**20:.1f} |"
                f" {ratio(t['VmRSS'], rd['VmRSS'])} |")
    lines += ["", "Start-up to the first answered request (ms), loading time (s), bytes written "
              "per acknowledged set (/proc/PID/io write_bytes, 16 sets in flight, commits and "
              "compactions included: over one whole compaction period of tallyd's, from the end of "
              "one database copy to the end of the next, and Redis over as many sets; a period "
              "marked * ended at the cap without a copy).",
              "", "| keys | start-up tallyd | start-up redis | ratio | load tallyd | load redis |"
              " sets in period | bytes/set tallyd | bytes/set redis | ratio |",
              "|---|---|---|---|---|---|---|---|---|---|"]
    for keys, r in res["keys"].items():
        su, ld, wb = r["startup_seconds"], r["load_seconds"], r["write_bytes_per_set"]
        mark = "" if r.get("write_period_whole", True) else "*"
        lines.append(f"| {int(keys):,} | {su['tallyd'] * 1e3:.1f} | {su['redis'] * 1e3:.1f} |"
                     f" {ratio(su['tallyd'], su['redis'])} | {ld['tallyd']:.2f} |"
                     f" {ld['redis']:.2f} | {r.get('write_period_sets', 0):,}{mark} |"
                     f" {wb['tallyd']:.0f} | {wb['redis']:.0f} |"
                     f" {ratio(wb['tallyd'], wb['redis'])} |")
    lines += ["", "Per commit (strace -c -w -f during a 1-connection mix; each get commits): "
              "fsync calls, their wall time, write calls, all system calls; and the wall time of "
              "one set+get pair. redis-al: per durable SET. Few commits in the sample mean that a database "
              "copy (compaction) ran during it and its calls are counted in.", "",
              "| keys | commits | tallyd fsync | fsync ms | writes | syscalls | pair ms | redis-al fsync |"
              " redis-al fsync ms | redis-al set ms |", "|---|---|---|---|---|---|---|---|---|---|"]
    for keys, r in res["keys"].items():
        pc, pr = r["per_commit"], r["per_commit_redis_always"]
        lines.append(f"| {int(keys):,} | {pc['commits']:.0f} | {pc['fsync']:.1f} | {pc['fsync_wall_ms']:.2f} |"
                     f" {pc['write']:.1f} | {pc['syscalls']:.1f} | {pc['pair_wall_ms']:.2f} |"
                     f" {pr['fsync']:.2f} | {pr['fsync_wall_ms']:.3f} | {pr['set_wall_ms']:.3f} |")
    if all("per_get" in r for r in res["keys"].values()):
        lines += ["", "Per get (strace -c -w during get with 16 in flight): reads of the store's files "
                  "(pread, read, lseek) and their time, all system calls and their time (the wait "
                  "for events left out), against the wall time per get of the throughput table.",
                  "", "| keys | file reads | read µs | syscalls | syscall µs | wall µs |",
                  "|---|---|---|---|---|---|"]
        for keys, r in res["keys"].items():
            g = r["per_get"]
            lines.append(f"| {int(keys):,} | {g['pread']:.1f} | {g['pread_us']:.1f} |"
                         f" {g['syscalls']:.1f} | {g['syscall_us']:.1f} | {g['wall_us']:.1f} |")
    if all("write_breakdown" in r for r in res["keys"].values()):
        lines += ["", "Bytes written per acknowledged set by file (strace over a stream of sets with "
                  "16 in flight, commits and any compaction included; digits in names shown as #), "
                  "write calls per set and syncs over the stream.", "",
                  "| keys | file | bytes/set | writes/set | syncs |", "|---|---|---|---|---|"]
        for keys, r in res["keys"].items():
            for name, b in sorted(r["write_breakdown"].items(),
                                  key=lambda kv: -kv[1]["bytes_per_set"]):
                lines.append(f"| {int(keys):,} | {name} | {b['bytes_per_set']:.0f} |"
                             f" {b['writes_per_set']:.2f} | {b['syncs']} |")
    c = res.get("client", {})
    if c:
        lines += ["", "Wall time of one get invocation (µs, paired rounds in a private mount and "
                  "PID namespace; ratio = median of the per-round ratios to tallyc; the _arm rows: the "
                  "router build under qemu-arm -cpu arm926, ratios to tallyc_arm).", "",
                  "| client | median | p10 | p90 | tallyc/client |", "|---|---|---|---|---|"]
        for name, v in c.items():
            rr = v.get("ratio_to_tallyc", v.get("ratio_to_tallyc_arm"))
            lines.append(f"| {name} | {v['median_us']:.0f} | {v['p10_us']:.0f} |"
                         f" {v['p90_us']:.0f} | {1 / rr if rr else 0:.2f} |")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def plots(res, out):
    gp = shutil.which("gnuplot")
    if not gp:
        log("gnuplot missing: no plots")
        return
    keys = sorted(res["keys"], key=int)
    with open(f"{out}/throughput.dat", "w") as f:
        ws = list(res["keys"][keys[0]]["rps"])
        f.write("# keys " + " ".join(f"{w}:tallyd {w}:redis" for w in ws) + "\n")
        for k in keys:
            by = res["keys"][k]["rps"]
            f.write(k + " " + " ".join(
                f"{by[w].get('tallyd') or 0:.0f} "
                f"{(by[w].get('redis') or by[w].get('redis-al') or 0):.0f}" for w in ws) + "\n")
    with open(f"{out}/memory.dat", "w") as f:
        f.write("# keys tallyd_loaded redis_loaded tallyd_restarted redis_restarted "
                "tallyd_written redis_written (MiB RSS)\n")
        for k in keys:
            r = res["keys"][k]
            f.write(k + " " + " ".join(
                f"{r[p][n]['VmRSS'] / 2**20:.2f}"
                for p in ("memory_loaded", "memory_restarted", "memory_after_writes")
                for n in ("tallyd", "redis")) + "\n")
    with open(f"{out}/startup.dat", "w") as f:
        for k in keys:
            su = res["keys"][k]["startup_seconds"]
            f.write(f"{k} {su['tallyd'] * 1e3:.2f} {su['redis'] * 1e3:.2f}\n")
    ws = list(res["keys"][keys[0]]["rps"])
    series = ", ".join(
        f"'{out}/throughput.dat' using 1:{2 + 2 * i} with linespoints title '{w} tallyd', "
        f"'' using 1:{3 + 2 * i} with linespoints dashtype 2 title "
        f"'{w} {'redis-al' if w.startswith('mix') else 'redis'}'" for i, w in enumerate(ws))
    script = f"""
set terminal pngcairo size 1100,700 noenhanced
set logscale x
set key outside right
set grid
set xlabel 'distinct keys'
set output '{out}/throughput.png'
set title 'requests/s (log scale)'
set logscale y
plot {series}
unset logscale y
set output '{out}/memory.png'
set title 'resident memory (MiB)'
plot '{out}/memory.dat' using 1:2 w lp t 'tallyd loaded', '' u 1:3 w lp dt 2 t 'redis loaded', \
     '' u 1:4 w lp t 'tallyd restarted', '' u 1:5 w lp dt 2 t 'redis restarted', \
     '' u 1:6 w lp t 'tallyd after writes', '' u 1:7 w lp dt 2 t 'redis after writes'
set output '{out}/startup.png'
set title 'start-up to first answer (ms)'
plot '{out}/startup.dat' using 1:2 w lp t 'tallyd', '' u 1:3 w lp dt 2 t 'redis (AOF load)'
"""
    p = subprocess.run([gp], input=script, text=True, capture_output=True)
    if p.returncode != 0:
        # pngcairo may be missing from a minimal gnuplot: fall back to the plain png terminal.
        p = subprocess.run([gp], input=script.replace("pngcairo", "png"), text=True,
                           capture_output=True)
    if p.returncode != 0:
        log(f"gnuplot failed: {p.stderr.strip()}")


if __name__ == "__main__":
    sys.exit(main())
