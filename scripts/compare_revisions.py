#!/usr/bin/env python3
"""Compares the served epoch's cost of two revisions side by side, in one run.

usage: compare_revisions.py OLD [NEW] [--pairs N] [--service-pairs M]
                            [--service-seconds S] [--jobs J]

OLD and NEW are git revisions; NEW defaults to "." (the working tree as it
is, built in build/release). A revision is exported with git archive into
build/compare/<hash>/src and built there (Release, the same compiler and
flags for both); only the served-epoch benchmark, the service and the test
stream are built.

Two measures, old and new taken alternately so that both see the same
machine load:
- the paced benchmark BM_ServedEpoch/35/10/1: N pairs (default 5), each the
  median of its repetitions; also its allocations and output bytes per epoch,
  which must be the same in both when only the speed changed;
- the service's worker: M pairs (default 2) of the real program run on the
  synthetic stream with a simulated rover for S s (default 240), the two
  services at the same time, each with its stream and rover pinned to a core
  of its own (the cores swapped from one pair to the next), since on a shared
  machine two unpinned workers that wake at the same moment show the
  scheduler's choice more than their code. The worker's CPU is that of the
  service's busiest thread from 60 s to the end, in ms per s; the service's
  -prof scopes give the conversion's time per call (its largest call left
  out, which holds the start).

Prints one table per measure and the medians (benchmark) and means (worker)
of old and new."""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = "BM_ServedEpoch/35/10/1"
TARGETS = ["bench_mirvo_worker_conv", "mirvo", "tesk_teststream"]
SETTLE_S = 60  # the worker's CPU is counted from here on: start-up and first snapshot left out
COUNTERS = ("allocs", "out_bytes", "sats", "snapshot_ms", "model_ms")  # of the benchmark, per epoch
SCOPES = ("ThreadFuncDoConv", "KXMVOGen2UseSt", "KXMVOUseSt2Obs")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def build(rev, jobs):
    """Builds rev; returns (label, build directory)."""
    env = dict(os.environ)
    env.setdefault("CCACHE_NOHASHDIR", "1")
    if rev == ".":
        src, out, label = ROOT, ROOT / "build/release", "working tree"
    else:
        sha = run(["git", "-C", str(ROOT), "rev-parse", "--verify", rev + "^{commit}"],
                  capture_output=True, text=True).stdout.strip()
        src = ROOT / "build/compare" / sha[:12] / "src"
        out = src.parent / "build"
        label = "%s (%s)" % (rev, sha[:12])
        if not (src / "CMakeLists.txt").exists():
            src.mkdir(parents=True, exist_ok=True)
            archive = subprocess.Popen(["git", "-C", str(ROOT), "archive", sha], stdout=subprocess.PIPE)
            run(["tar", "-x", "-C", str(src)], stdin=archive.stdout)
            if archive.wait() != 0:
                sys.exit("compare: git archive %s failed" % rev)
    # One base directory per tree: the compiler cache then serves both trees.
    env["CCACHE_BASEDIR"] = str(src)
    run(["cmake", "-S", str(src), "-B", str(out), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DMIRVO_BUILD_TESTS=OFF", "-DMIRVO_BUILD_BENCH=ON"], env=env, stdout=subprocess.DEVNULL)
    run(["cmake", "--build", str(out), "-j", str(jobs), "--target"] + TARGETS, env=env,
        stdout=subprocess.DEVNULL)
    return label, out


def bench_median(doc, name=BENCH):
    """The median row of name in a benchmark JSON document: (ms per epoch, counters).
    The run's name carries the benchmark's options after its arguments
    (".../iterations:300/repeats:3/manual_time")."""
    for b in doc.get("benchmarks", []):
        run_name = b.get("run_name", "")
        if (run_name == name or run_name.startswith(name + "/")) and b.get("aggregate_name") == "median":
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            counters = {k: b[k] for k in COUNTERS if k in b}
            return b["real_time"] * scale, counters
    raise ValueError("no median row of %s in the benchmark output" % name)


def run_bench(out):
    # The JSON goes to its own file: the code under test may print on stdout.
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        res = subprocess.run([str(out / "bench/bench_mirvo_worker_conv"), "--benchmark_filter=^%s(/|$)" % BENCH,
                              "--benchmark_out=" + f.name, "--benchmark_out_format=json"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if res.returncode != 0:
            sys.exit("compare: %s failed:\n%s" % (out / "bench/bench_mirvo_worker_conv", res.stderr))
        text = Path(f.name).read_text()
        if not text.strip():
            sys.exit("compare: %s ran no %s" % (out / "bench/bench_mirvo_worker_conv", BENCH))
        return bench_median(json.loads(text))


def proc_stat_ticks(text):
    """User + system ticks of one /proc/.../stat line (the name may hold spaces or parentheses)."""
    f = text.rsplit(")", 1)[1].split()
    return int(f[11]) + int(f[12])


def thread_cpu_ns(pid):
    """CPU time of each thread of pid in ns: the scheduler's own count where the
    kernel keeps it (schedstat), else the clock ticks of stat (10 ms steps)."""
    tick_ns = 1e9 / os.sysconf("SC_CLK_TCK")
    th = {}
    for t in os.listdir("/proc/%d/task" % pid):
        task = Path("/proc/%d/task/%s" % (pid, t))
        try:
            if (task / "schedstat").exists():
                th[t] = int((task / "schedstat").read_text().split()[0])
            else:
                th[t] = proc_stat_ticks((task / "stat").read_text()) * tick_ns
        except OSError:
            pass  # the thread ended between the listing and the read
    return th


def prof_per_call(lines):
    """Per -prof scope: its mean time per call with its largest call left out (ms)."""
    rows = {}
    for line in lines:
        f = line.split()
        if len(f) == 7 and f[0] in SCOPES:
            try:
                calls, total, largest = int(f[1]), float(f[2]), float(f[4])
            except ValueError:
                continue
            rows[f[0]] = (total - largest) / (calls - 1) if calls > 1 else 0.0
    return rows


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def service_pair(builds, cores, seconds, work):
    """Runs both services at once; per build: worker ms/s, -prof rows, rover line."""
    pin = (lambda c: ["taskset", "-c", c]) if cores else (lambda c: [])
    runs = {}
    for (name, out), core in zip(builds, cores or [None] * len(builds)):
        d = Path(tempfile.mkdtemp(prefix=name + ".", dir=work))
        sp, rp = free_port(), free_port()
        gw = out / "gw"
        r = {"d": d, "procs": []}
        r["procs"].append(subprocess.Popen(
            pin(core) + [str(gw / "tesk-teststream/tesk_teststream"), "--synthetic", "1", "--minutes",
                         str(seconds // 60 + 2), "--serve", str(sp), "--rate", "1"],
            stdout=open(d / "stream.log", "w"), stderr=subprocess.STDOUT))
        r["rover"] = subprocess.Popen(
            pin(core) + [sys.executable, str(ROOT / "scripts/sim_rover.py"), str(rp), str(d / "out.rtcm3"),
                         str(seconds)],
            stdout=open(d / "rover.log", "w"), stderr=subprocess.STDOUT)
        r["procs"].append(r["rover"])
        runs[name] = (r, sp, rp, core)
    time.sleep(1)
    for name, (r, sp, rp, core) in runs.items():
        gw = dict(builds)[name] / "gw"
        r["svc"] = subprocess.Popen(
            pin(core) + [str(gw / "mirvo/mirvo"), "-z=127.0.0.1:%d" % sp, "-i=127.0.0.1:%d" % rp, "-o=-", "-rtcm",
                         "-rtcmmsm", "-meta=%s" % (r["d"] / "meta"), "-tmp=%s" % r["d"], "-prof"],
            stdin=subprocess.DEVNULL, stdout=open(r["d"] / "prof.txt", "w"), stderr=open(r["d"] / "err.txt", "w"))
    try:
        time.sleep(SETTLE_S)
        first = {n: (thread_cpu_ns(r["svc"].pid), time.monotonic()) for n, (r, *_) in runs.items()}
        time.sleep(seconds - SETTLE_S - 5)
        last = {n: (thread_cpu_ns(r["svc"].pid), time.monotonic()) for n, (r, *_) in runs.items()}
        for r, *_ in runs.values():
            r["rover"].wait(timeout=60)
    finally:
        for r, *_ in runs.values():
            if "svc" in r:
                r["svc"].send_signal(signal.SIGTERM)
        for r, *_ in runs.values():
            if "svc" in r:
                try:
                    r["svc"].wait(timeout=20)
                except subprocess.TimeoutExpired:
                    r["svc"].kill()
            for p in r["procs"]:
                p.terminate()
                p.wait()
    result = {}
    for name, (r, *_) in runs.items():
        (ta, wa), (tb, wb) = first[name], last[name]
        worker = max((tb[t] - ta.get(t, 0) for t in tb), default=0)
        rows = prof_per_call(open(r["d"] / "prof.txt", errors="replace"))
        result[name] = (1e-6 * worker / (wb - wa), rows, (r["d"] / "rover.log").read_text().strip())
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("old")
    ap.add_argument("new", nargs="?", default=".")
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--service-pairs", type=int, default=2)
    ap.add_argument("--service-seconds", type=int, default=240)
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("MIRVO_JOBS", "2")))
    a = ap.parse_args()
    if a.service_pairs and a.service_seconds < SETTLE_S + 30:
        sys.exit("compare: --service-seconds must be at least %d" % (SETTLE_S + 30))

    (old_label, old_out), (new_label, new_out) = build(a.old, a.jobs), build(a.new, a.jobs)
    builds = [("old", old_out), ("new", new_out)]
    print("old: %s\nnew: %s" % (old_label, new_label))

    if a.pairs:
        print("\n%s, ms per epoch (median of its repetitions), old and new alternately:" % BENCH)
        times, counters = {"old": [], "new": []}, {}
        for i in range(a.pairs):
            for name, out in (builds if i % 2 == 0 else builds[::-1]):
                ms, c = run_bench(out)
                times[name].append(ms)
                counters[name] = c
            print("  pair %d: old %.3f  new %.3f" % (i + 1, times["old"][-1], times["new"][-1]))
        print("  median: old %.3f  new %.3f" % (statistics.median(times["old"]), statistics.median(times["new"])))
        for name in ("old", "new"):
            print("  %s counters: %s" % (name, ", ".join("%s %g" % kv for kv in sorted(counters[name].items()))))

    if a.service_pairs:
        cores = sorted(os.sched_getaffinity(0))
        pinned = len(cores) >= 2 and subprocess.run(["which", "taskset"], capture_output=True).returncode == 0
        print("\nthe service's worker, %d s per pair, %s:" % (
            a.service_seconds, "each build pinned to a core of its own" if pinned else "unpinned (no second core or no taskset)"))
        work = Path(tempfile.mkdtemp(prefix="mirvo-compare."))
        cpu = {"old": [], "new": []}
        for i in range(a.service_pairs):
            pair = [str(cores[i % 2]), str(cores[(i + 1) % 2])] if pinned else None
            res = service_pair(builds, pair, a.service_seconds, work)
            for name in ("old", "new"):
                ms, rows, rover = res[name]
                cpu[name].append(ms)
                print("  pair %d %s%s: worker %.3f ms/s; per call %s; %s" % (
                    i + 1, name, " (cpu %s)" % pair[0 if name == "old" else 1] if pair else "", ms,
                    ", ".join("%s %.3f ms" % (k, rows.get(k, float("nan"))) for k in SCOPES), rover))
        print("  mean worker CPU: old %.3f  new %.3f ms/s" % (statistics.mean(cpu["old"]), statistics.mean(cpu["new"])))
        print("  files: %s" % work)


if __name__ == "__main__":
    main()
