#!/usr/bin/env python3
"""REST client throughput against curl --parallel on the same server; prints a table.

The fake management server (tests/peers/fake_management_server.py) answers GET /bench with a
small JSON text on 127.0.0.1. One run each:
  kestrova: bench rest_bench, N GETs with 64 in flight over four client contexts (16 each)
  curl    : curl --parallel --parallel-max 64 on the same N URLs
Throughput is requests per second over the whole run (ratio kestrova/curl, goal >= 0.8);
latency p50/p99 per request (curl's time_total); server CPU is user+system seconds of the
server process during the run per wall second (near 1.0: the one-threaded Python server is
saturated and sets the pace for both).

Usage: bench/rest_bench.py [--build DIR] [-n 1000] [--in-flight 64]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, 'bench'))
from measure import cpu_seconds  # noqa: E402


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * (len(values) - 1) + 0.5))] if values else 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("-n", type=int, default=1000)
    parser.add_argument("--in-flight", type=int, default=64)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="ks_rest_bench_")
    script = os.path.join(work, "script.json")
    with open(script, "w") as f:
        f.write('{"routes": [{"path": "/bench", "body": "{\\"code\\": 0, \\"list\\": []}"}]}')
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(TOP, "tests/peers/fake_management_server.py"),
                               "--script", script, "--log", os.devnull, "--max-lifetime", "600"],
                              stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    rows = []
    try:
        cpu0, t0 = cpu_seconds(server.pid), time.monotonic()
        out = subprocess.run([os.path.join(args.build, "bench/rest_bench"), str(port), str(args.n),
                              str(args.in_flight), "4", "/bench"],
                             capture_output=True, text=True).stdout
        wall = time.monotonic() - t0
        summary = [line for line in out.splitlines() if line.startswith("requests=")][-1]
        values = dict(item.split("=") for item in summary.split())
        rows.append(("kestrova", float(values["per_second"]), float(values["p50_ms"]), float(values["p99_ms"]),
                     (cpu_seconds(server.pid) - cpu0) / wall, int(values["failed"])))

        config = os.path.join(work, "curl.cfg")
        with open(config, "w") as f:
            for _ in range(args.n):
                f.write('url = "http://127.0.0.1:%d/bench"\noutput = "/dev/null"\n' % port)
        cpu0, t0 = cpu_seconds(server.pid), time.monotonic()
        done = subprocess.run(["curl", "-s", "--parallel", "--parallel-max", str(args.in_flight), "-K", config,
                               "-w", "%{http_code} %{time_total}\n"], capture_output=True, text=True)
        wall = time.monotonic() - t0
        lines = [line.split() for line in done.stdout.splitlines() if line.strip()]
        times = [float(t) * 1000 for _, t in lines]
        failed = sum(1 for code, _ in lines if code != "200") + (args.n - len(lines))
        rows.append(("curl", args.n / wall, percentile(times, 0.5), percentile(times, 0.99),
                     (cpu_seconds(server.pid) - cpu0) / wall, failed))
    finally:
        server.terminate()
        server.wait()
    print("%-10s %10s %9s %9s %11s %7s" % ("client", "req/s", "p50 ms", "p99 ms", "server CPU", "failed"))
    for name, rate, p50, p99, cpu, failed in rows:
        print("%-10s %10.1f %9.2f %9.2f %11.2f %7d" % (name, rate, p50, p99, cpu, failed))
    print("throughput ratio kestrova/curl: %.2f" % (rows[0][1] / rows[1][1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
