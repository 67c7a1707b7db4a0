#!/usr/bin/env python3
"""End-to-end throughput of the running service.

quillmere-replay serves tests/data/pds-mixed.frames in a loop at full speed; the service decodes
it and fans it out to N quillmere-tail subscribers, each stopping after --events events. For
every subscriber count given, one fresh service is started and this prints:

- events per second delivered to each subscriber (from its start to its exit);
- the service's CPU seconds (utime + stime from /proc/PID/stat) per million events it published
  during the measurement, and per million events delivered;
- its peak RSS (VmHWM from /proc/PID/status);
- the lag count (quillmere_translator_events_dropped_total{reason="ipc_lag"} from /metrics);
- the CPU seconds of the replay and of the subscribers over the same span, since all of them
  share the machine with the service.

Usage: bench/e2e_throughput.py [--build-dir build-release | --service PATH] [--subscribers 1,8]
                               [--events 1000000] [--buffer N]
"""

import argparse
import os
import re
import select
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import free_port, scrape, wait_until  # noqa: E402  (shared with the e2e tests)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """utime + stime of a running process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # fields 14 and 15 of stat(5)


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def context_switches(pid):
    """Voluntary and involuntary context switches, summed over the threads."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def emitted(series):
    return sum(v for (name, _), v in series.items()
               if name == "quillmere_translator_events_emitted_total")


def start_replay(replay, frames, rate):
    proc = subprocess.Popen([replay, "--listen", "127.0.0.1:0", "--file", frames, "--loop",
                             "--rate", str(rate)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stderr], [], [], 30)
    line = proc.stderr.readline() if ready else ""
    match = re.search(r"listening on (\S+):(\d+)", line)
    if not match:
        proc.kill()
        sys.exit(f"quillmere-replay did not start: {line!r}")
    return proc, f"{match.group(1)}:{match.group(2)}"


def run_once(args, subscribers):
    work = tempfile.TemporaryDirectory(prefix="quillmere-bench-")
    sock_path = os.path.join(work.name, "quillmere.sock")
    port = free_port()
    replay, upstream = start_replay(args.replay, args.frames, args.rate)
    config = os.path.join(work.name, "config.toml")
    with open(config, "w") as f:
        f.write("[logging]\nlevel = \"warn\"\n[translator]\n"
                f"upstream_url = \"ws://{upstream}/xrpc/com.atproto.sync.subscribeRepos\"\n"
                f"cursor_path = \"{work.name}/cursor\"\n"
                f"ipc_socket_path = \"{sock_path}\"\n"
                + (f"broadcast_buffer = {args.buffer}\n" if args.buffer else "")
                + f"[translator.metrics]\nbind = \"127.0.0.1:{port}\"\n")
    log = open(os.path.join(work.name, "service.log"), "w")
    service = subprocess.Popen([args.service, "--config", config], stdin=subprocess.DEVNULL,
                               stdout=log, stderr=subprocess.STDOUT)
    tails = []
    try:
        wait_until(lambda: os.path.exists(sock_path), 30, "the IPC socket")
        # Let the upstream connection reach full speed before measuring.
        wait_until(lambda: emitted(scrape(port)) > args.warmup, 120,
                   "the service to take in events")

        # Decoding and publishing alone, with nobody subscribed, for the split of the cost.
        idle0, idle_cpu0 = emitted(scrape(port)), cpu_seconds(service.pid)
        idle_t0 = time.monotonic()
        time.sleep(args.idle_secs)
        idle_events = emitted(scrape(port)) - idle0
        idle_cpu = cpu_seconds(service.pid) - idle_cpu0
        idle_span = time.monotonic() - idle_t0

        before = scrape(port)
        switches0 = context_switches(service.pid)
        cpu0, replay_cpu0 = cpu_seconds(service.pid), cpu_seconds(replay.pid)
        start = time.monotonic()
        for _ in range(subscribers):
            tails.append(subprocess.Popen(
                [args.tail, "--socket", sock_path, "--count", str(args.events)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL))
        elapsed, tail_cpu = [], 0.0
        for tail in tails:
            _, status, usage = os.wait4(tail.pid, 0)
            tail.returncode = os.waitstatus_to_exitcode(status)
            elapsed.append(time.monotonic() - start)
            tail_cpu += usage.ru_utime + usage.ru_stime
            if tail.returncode != 0:
                sys.exit(f"quillmere-tail exited with {tail.returncode}")
        span = time.monotonic() - start
        cpu = cpu_seconds(service.pid) - cpu0
        replay_cpu = cpu_seconds(replay.pid) - replay_cpu0
        after = scrape(port)
        switches = context_switches(service.pid) - switches0
        hwm_kib = status_kib(service.pid, "VmHWM")
    finally:
        for proc in (*tails, service, replay):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        log.close()
        work.cleanup()

    published = emitted(after) - emitted(before)
    delivered = subscribers * args.events
    lag = after.get(("quillmere_translator_events_dropped_total", "ipc_lag"), 0)
    rates = [args.events / e for e in elapsed]
    print(f"subscribers={subscribers} events_each={args.events} span={span:.2f}s "
          f"buffer={args.buffer or 'default (10000)'} replay rate={args.rate or 'full speed'}")
    print(f"  events/s per subscriber: min {min(rates):,.0f}  max {max(rates):,.0f}  "
          f"(aggregate {delivered / span:,.0f})")
    print(f"  without subscribers: {idle_events / idle_span:,.0f} events/s published, "
          f"{idle_cpu / idle_events * 1e6:.2f}s CPU per million ({idle_span:.1f}s sampled)")
    print(f"  published during span: {published:,} ({published / span:,.0f}/s)")
    print(f"  service CPU: {cpu:.2f}s = {cpu / published * 1e6:.2f}s per million published, "
          f"{cpu / delivered * 1e6:.2f}s per million delivered")
    print(f"  replay CPU: {replay_cpu:.2f}s, subscribers' CPU: {tail_cpu:.2f}s, "
          f"wall: {span:.2f}s on {os.cpu_count()} cores")
    print(f"  service context switches: {switches / delivered:.2f} per delivered event")
    print(f"  service peak RSS (VmHWM): {hwm_kib / 1024:.1f} MiB")
    print(f"  ipc_lag dropped: {lag}")
    print(f"  load average: {open('/proc/loadavg').read().split()[:3]}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-release"),
                        help="build tree holding the service and the two tools")
    parser.add_argument("--service", help="service binary (default: from --build-dir)")
    parser.add_argument("--subscribers", default="1,8", help="comma-separated counts to run")
    parser.add_argument("--events", type=int, default=1_000_000, help="events per subscriber")
    parser.add_argument("--buffer", type=int, default=0,
                        help="broadcast_buffer (0: the service's default)")
    parser.add_argument("--rate", type=int, default=0,
                        help="frames per second the replay sends (0: full speed)")
    parser.add_argument("--warmup", type=int, default=200_000,
                        help="events the service publishes before anything is measured")
    parser.add_argument("--idle-secs", type=float, default=3.0,
                        help="how long to sample the service with no subscriber first")
    parser.add_argument("--frames", default=os.path.join(ROOT, "tests/data/pds-mixed.frames"))
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    args.service = args.service or os.path.join(build, "quillmere-translator",
                                                "quillmere-translator")
    args.replay = os.path.join(build, "tools", "quillmere-replay", "quillmere-replay")
    args.tail = os.path.join(build, "tools", "quillmere-tail", "quillmere-tail")
    for path in (args.service, args.replay, args.tail):
        if not os.access(path, os.X_OK):
            sys.exit(f"not found: {path}")
    for n in (int(s) for s in args.subscribers.split(",")):
        run_once(args, n)


if __name__ == "__main__":
    main()
