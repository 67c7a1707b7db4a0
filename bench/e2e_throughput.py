#!/usr/bin/env python3
"""End-to-end throughput of the running service.

quillmere-replay serves tests/data/pds-mixed.frames in a loop at full speed, with new seqs on
every pass; the service decodes it and fans it out to N quillmere-tail subscribers, each stopping
after --events events. For every subscriber count given, one fresh service is started and this prints:

- events per second delivered to each subscriber (from its start to its exit);
- the service's CPU seconds (utime + stime from /proc/PID/stat) per million events it published
  during the measurement, and per million events delivered;
- its peak RSS (VmHWM from /proc/PID/status);
- the lag count (quillmere_translator_events_dropped_total{reason="ipc_lag"} from /metrics);
- the CPU seconds of the replay and of the subscribers over the same span, since all of them
  share the machine with the service.

With --nats each subscriber count runs twice, without and then with a NATS stream output to a
nats-server started on 127.0.0.1 (file storage in the run's temporary folder, replicas 1, stopped
by its PID). The phase without subscribers then lasts until the stream has acknowledged --events
more events (quillmere_nats_published_total, sampled over time) instead of --idle-secs, and a
last table compares the two runs: events/s acknowledged, events/s per subscriber and their
ratio, CPU seconds per million events of the service and of nats-server.

--compare-bare measures how close the service's stream output comes to the NATS client alone.
Against one nats-server, with the stream deleted and created afresh (the service's configuration)
before each run, it runs the service with the stream on, then bench/bare_publisher (the same
payloads from --events-file, subjects and headers, published with js_PublishMsgAsync, MaxPending
10000) for --events messages, then the service with the stream on again, then the service without
NATS. After the second service run, bare_publisher --protocol publishes the same messages with
the NATS text protocol written on a socket of its own: what a publisher without the client
library's per-message work reaches. The last table gives the acknowledged events/s of each run, the service's mean over the
bare publisher's, CPU µs per acknowledged event of each publisher and of nats-server, and the
slowest subscriber's events/s with the stream on against off.

Usage: bench/e2e_throughput.py [--build-dir build-release | --service PATH] [--subscribers 1,8]
                               [--events N] [--buffer N] [--nats | --compare-bare]
"""

import argparse
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import free_port, scrape, wait_until  # noqa: E402  (shared with the e2e tests)
from nats import NatsError, NatsServer  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")
STREAM = "QUILLMERE"
STREAM_NOT_FOUND = 10059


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


def nats_acked(series):
    return series.get(("quillmere_nats_published_total", None), 0)


def sample_until(port, counter, target, timeout):
    """Polls /metrics until counter() has grown by `target`; returns the growth, the time
    between the first and the last sample (so the rate does not include the polling lag) and the
    quillmere_nats_pending_acks samples."""
    first, t0 = counter(scrape(port)), time.monotonic()
    deadline = t0 + timeout
    pending = []
    while True:
        time.sleep(0.1)
        series, t = scrape(port), time.monotonic()
        value = counter(series)
        pending.append(series.get(("quillmere_nats_pending_acks", None), 0))
        if value - first >= target:
            return value - first, t - t0, pending
        if t > deadline:
            sys.exit(f"only {value - first} of {target} events within {timeout} s")


def start_replay(replay, frames, rate):
    # Every pass carries new seqs, as a live relay's frames do, so a NATS stream output stores
    # each event instead of dropping repeats as duplicates.
    proc = subprocess.Popen([replay, "--listen", "127.0.0.1:0", "--file", frames, "--loop",
                             "--advance-seq", "--rate", str(rate)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stderr], [], [], 30)
    line = proc.stderr.readline() if ready else ""
    match = re.search(r"listening on (\S+):(\d+)", line)
    if not match:
        proc.kill()
        sys.exit(f"quillmere-replay did not start: {line!r}")
    return proc, f"{match.group(1)}:{match.group(2)}"


def write_config(work_dir, upstream, sock_path, port, keys="", tables=""):
    """A configuration for one benchmark run in `work_dir`, with more [translator] `keys` and
    further `tables`. Returns its path."""
    config = os.path.join(work_dir, "config.toml")
    with open(config, "w") as f:
        f.write("[logging]\nlevel = \"warn\"\n[translator]\n"
                f"upstream_url = \"ws://{upstream}/xrpc/com.atproto.sync.subscribeRepos\"\n"
                f"cursor_path = \"{work_dir}/cursor\"\n"
                f"ipc_socket_path = \"{sock_path}\"\n"
                + keys
                + f"[translator.metrics]\nbind = \"127.0.0.1:{port}\"\n"
                + tables)
    return config


def stop(processes):
    """Terminates those still running, killing any that do not end within 10 s."""
    for proc in processes:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def fresh_stream(server):
    """Deletes the stream and creates it as the service would, so that every run on a shared
    server starts empty and no message id from an earlier run is taken for a duplicate."""
    client = server.connect()
    try:
        try:
            client.delete_stream(STREAM)
        except NatsError as e:
            if e.err_code != STREAM_NOT_FOUND:
                raise
        client.add_stream({"name": STREAM, "subjects": ["quillmere.>"], "retention": "limits",
                           "storage": "file", "max_age": 72 * 3600 * 10**9, "max_bytes": -1,
                           "num_replicas": 1, "duplicate_window": 120 * 10**9,
                           "discard": "old"})
    finally:
        client.close()


def run_once(args, subscribers, with_nats=False, shared_nats=None):
    """One service run; with `shared_nats` (a running NatsServer) its stream is made afresh and
    the server is left running."""
    work = tempfile.TemporaryDirectory(prefix="quillmere-bench-")
    sock_path = os.path.join(work.name, "quillmere.sock")
    port = free_port()
    if shared_nats:
        fresh_stream(shared_nats)
    nats = shared_nats or (NatsServer(work.name).start() if with_nats else None)
    replay, upstream = start_replay(args.replay, args.frames, args.rate)
    config = write_config(
        work.name, upstream, sock_path, port,
        keys=f"broadcast_buffer = {args.buffer}\n" if args.buffer else "",
        tables=f"[translator.nats]\nservers = [\"{nats.url}\"]\nreplicas = 1\n" if nats else "")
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
        # With NATS, the stream's acknowledgements are what is measured here.
        idle_cpu0 = cpu_seconds(service.pid)
        nats_cpu0 = cpu_seconds(nats.pid) if nats else 0.0
        if nats:
            idle0 = emitted(scrape(port))
            idle_events, idle_span, pending = sample_until(port, nats_acked, args.events,
                                                           args.nats_timeout)
            idle_nats_cpu = cpu_seconds(nats.pid) - nats_cpu0
            idle_emitted = emitted(scrape(port)) - idle0
        else:
            idle0, idle_t0 = emitted(scrape(port)), time.monotonic()
            time.sleep(args.idle_secs)
            idle_events = idle_emitted = emitted(scrape(port)) - idle0
            idle_span = time.monotonic() - idle_t0
        idle_cpu = cpu_seconds(service.pid) - idle_cpu0

        before = scrape(port)
        switches0 = context_switches(service.pid)
        cpu0, replay_cpu0 = cpu_seconds(service.pid), cpu_seconds(replay.pid)
        nats_cpu0 = cpu_seconds(nats.pid) if nats else 0.0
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
        nats_cpu = cpu_seconds(nats.pid) - nats_cpu0 if nats else 0.0
        after = scrape(port)
        switches = context_switches(service.pid) - switches0
        hwm_kib = status_kib(service.pid, "VmHWM")
    finally:
        stop((*tails, service, replay))
        if nats and not shared_nats:
            nats.stop()
        log.close()
        # Warnings (a stalled stream, a reconnection) explain a slow run.
        with open(os.path.join(work.name, "service.log"), errors="replace") as f:
            warnings = [re.sub(r"\x1b\[[0-9;]*m", "", line.rstrip()) for line in f
                        if line.strip()]
        work.cleanup()

    published = emitted(after) - emitted(before)
    delivered = subscribers * args.events
    lag = after.get(("quillmere_translator_events_dropped_total", "ipc_lag"), 0)
    rates = [args.events / e for e in elapsed]
    nats_published = nats_acked(after) - nats_acked(before)
    print(f"subscribers={subscribers} events_each={args.events} span={span:.2f}s "
          f"nats={'stream on 127.0.0.1, file storage, replicas 1' if nats else 'off'} "
          f"buffer={args.buffer or 'default (10000)'} replay rate={args.rate or 'full speed'}")
    print(f"  events/s per subscriber: min {min(rates):,.0f}  max {max(rates):,.0f}  "
          f"(aggregate {delivered / span:,.0f})")
    print(f"  without subscribers: {idle_events / idle_span:,.0f} events/s "
          f"{'acknowledged by the NATS stream' if nats else 'published'}, "
          f"{idle_cpu / idle_events * 1e6:.2f}s CPU per million ({idle_span:.1f}s sampled)")
    if nats:
        print(f"  nats-server without subscribers: {idle_nats_cpu / idle_events * 1e6:.2f}s CPU "
              f"per million acknowledged; {idle_emitted / idle_span:,.0f} events/s published")
        print(f"  quillmere_nats_pending_acks over {len(pending)} samples: "
              f"mean {sum(pending) / len(pending):,.0f}, max {max(pending):,}")
        print(f"  acknowledged by the NATS stream during span: {nats_published:,} "
              f"({nats_published / span:,.0f}/s), nats-server CPU: {nats_cpu:.2f}s = "
              f"{nats_cpu / max(nats_published, 1) * 1e6:.2f}s per million")
        print(f"  quillmere_nats_publish_errors_total at the end: "
              f"{after.get(('quillmere_nats_publish_errors_total', None), 0):,}")
    print(f"  published during span: {published:,} ({published / span:,.0f}/s)")
    print(f"  service CPU: {cpu:.2f}s = {cpu / published * 1e6:.2f}s per million published, "
          f"{cpu / delivered * 1e6:.2f}s per million delivered")
    print(f"  replay CPU: {replay_cpu:.2f}s, subscribers' CPU: {tail_cpu:.2f}s, "
          f"wall: {span:.2f}s on {os.cpu_count()} cores")
    print(f"  service context switches: {switches / delivered:.2f} per delivered event")
    print(f"  service peak RSS (VmHWM): {hwm_kib / 1024:.1f} MiB")
    print(f"  ipc_lag dropped: {lag}")
    print(f"  load average: {open('/proc/loadavg').read().split()[:3]}")
    print(f"  service log: {len(warnings)} lines" + "".join(f"\n    {w}" for w in warnings[:5]))
    sys.stdout.flush()
    return {
        "subscriber_rate": min(rates),
        "idle_rate": idle_emitted / idle_span,
        "acked_rate": idle_events / idle_span if nats else None,
        "idle_cpu_per_m": idle_cpu / idle_events * 1e6,
        "idle_nats_cpu_per_m": idle_nats_cpu / idle_events * 1e6 if nats else None,
        "cpu_per_m": cpu / delivered * 1e6,
        "nats_cpu_per_m": nats_cpu / delivered * 1e6 if nats else None,
    }


def compare(subscribers, events, off, on):
    def cell(value, fmt):
        return "-" if value is None else format(value, fmt)

    rows = [
        ("events/s acknowledged by the NATS stream, no subscriber", None, on["acked_rate"], ",.0f"),
        ("events/s published, no subscriber", off["idle_rate"], on["idle_rate"], ",.0f"),
        ("events/s per subscriber (slowest)", off["subscriber_rate"], on["subscriber_rate"],
         ",.0f"),
        ("service CPU s per million, no subscriber", off["idle_cpu_per_m"],
         on["idle_cpu_per_m"], ".2f"),
        ("nats-server CPU s per million, no subscriber", None, on["idle_nats_cpu_per_m"], ".2f"),
        ("service CPU s per million delivered", off["cpu_per_m"], on["cpu_per_m"], ".2f"),
        ("nats-server CPU s per million delivered", None, on["nats_cpu_per_m"], ".2f"),
    ]
    print(f"NATS stream vs none: subscribers={subscribers} events={events:,} cores={os.cpu_count()}")
    print(f"  {'':48} {'without NATS':>14} {'with NATS':>14} {'with/without':>13}")
    for label, a, b, fmt in rows:
        ratio = f"{b / a:.2f}" if a and b else "-"
        print(f"  {label:48} {cell(a, fmt):>14} {cell(b, fmt):>14} {ratio:>13}")
    sys.stdout.flush()


def run_bare(args, server, protocol=False):
    """bench/bare_publisher for --events messages into a fresh stream on `server`; with
    `protocol`, its own protocol writer instead of the client library."""
    fresh_stream(server)
    nats_cpu0 = cpu_seconds(server.pid)
    done = subprocess.run([args.bare, "--url", server.url, "--file", args.events_file,
                           "--events", str(args.events), "--stream", STREAM]
                          + (["--protocol"] if protocol else []),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=args.nats_timeout)
    nats_cpu = cpu_seconds(server.pid) - nats_cpu0
    if done.returncode != 0 or not done.stdout.strip():
        sys.exit(f"bare_publisher exited with {done.returncode}: {done.stdout}{done.stderr}")
    result = json.loads(done.stdout)
    acked = result["acknowledged"]
    print(f"bare publisher{' (protocol writer)' if protocol else ''}: events={args.events:,} "
          f"file={os.path.basename(args.events_file)}")
    print(f"  acknowledged {acked:,} in {result['seconds']:.2f}s = "
          f"{acked / result['seconds']:,.0f}/s (duplicates {result['duplicates']}, "
          f"errors {result['errors']}, stalls {result['stalls']})")
    print(f"  publisher CPU: {result['cpu_seconds']:.2f}s = "
          f"{result['cpu_seconds'] / acked * 1e6:.2f}s per million; nats-server CPU: "
          f"{nats_cpu:.2f}s = {nats_cpu / acked * 1e6:.2f}s per million")
    print(f"  load average: {open('/proc/loadavg').read().split()[:3]}")
    sys.stdout.flush()
    return {"acked_rate": acked / result["seconds"],
            "cpu_per_m": result["cpu_seconds"] / acked * 1e6,
            "nats_cpu_per_m": nats_cpu / acked * 1e6}


def compare_bare(args, subscribers):
    work = tempfile.TemporaryDirectory(prefix="quillmere-bench-nats-")
    server = NatsServer(work.name).start()
    try:
        first = run_once(args, subscribers, shared_nats=server)
        bare = run_bare(args, server)
        second = run_once(args, subscribers, shared_nats=server)
        protocol = run_bare(args, server, protocol=True)
    finally:
        server.stop()
        work.cleanup()
    off = run_once(args, subscribers)

    def mean(key):
        return (first[key] + second[key]) / 2

    def cell(value, fmt):
        return "-" if value is None else format(value, fmt)

    rows = [
        ("events/s acknowledged by the stream", first["acked_rate"], bare["acked_rate"],
         second["acked_rate"], ",.0f"),
        ("publisher CPU µs per acknowledged event", first["idle_cpu_per_m"], bare["cpu_per_m"],
         second["idle_cpu_per_m"], ".2f"),
        ("nats-server CPU µs per acknowledged event", first["idle_nats_cpu_per_m"],
         bare["nats_cpu_per_m"], second["idle_nats_cpu_per_m"], ".2f"),
        ("socket events/s, slowest subscriber", first["subscriber_rate"], None,
         second["subscriber_rate"], ",.0f"),
    ]
    print(f"service vs bare publisher: subscribers={subscribers} events={args.events:,} "
          f"cores={os.cpu_count()}")
    print(f"  {'':42} {'service 1':>12} {'bare':>12} {'service 2':>12}")
    for label, a, b, c, fmt in rows:
        print(f"  {label:42} {cell(a, fmt):>12} {cell(b, fmt):>12} {cell(c, fmt):>12}")
    print(f"  protocol writer: {protocol['acked_rate']:,.0f} events/s acknowledged, "
          f"{protocol['cpu_per_m']:.2f} µs CPU per event, nats-server "
          f"{protocol['nats_cpu_per_m']:.2f} µs")
    print(f"  service mean / bare, events/s acknowledged: "
          f"{mean('acked_rate') / bare['acked_rate']:.2f}")
    print(f"  service CPU µs per event, stream on (mean): {mean('idle_cpu_per_m'):.2f}")
    on, off_rate = mean("subscriber_rate"), off["subscriber_rate"]
    print(f"  socket events/s, slowest subscriber: stream on {on:,.0f} (mean), off "
          f"{off_rate:,.0f}, on/off {on / off_rate:.2f}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-release"),
                        help="build tree holding the service and the two tools")
    parser.add_argument("--service", help="service binary (default: from --build-dir)")
    parser.add_argument("--subscribers", help="comma-separated counts to run "
                        "(default: 1,8; with --nats, 1)")
    parser.add_argument("--events", type=int,
                        help="events per subscriber, and with --nats the acknowledgements "
                        "measured without subscribers (default: 1000000; with --nats, 300000)")
    parser.add_argument("--nats", action="store_true",
                        help="run each count also with a NATS stream output to a local nats-server")
    parser.add_argument("--compare-bare", action="store_true",
                        help="per count: the service with a NATS stream, bench/bare_publisher, "
                        "the service again (one nats-server), then without NATS; compare them")
    parser.add_argument("--events-file",
                        default=os.path.join(ROOT, "tests/data/pds-mixed.events.jsonl"),
                        help="what bare_publisher publishes: the events of --frames as JSONL")
    parser.add_argument("--nats-timeout", type=float, default=600.0,
                        help="seconds to wait for --events acknowledgements")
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
    if args.nats and args.compare_bare:
        parser.error("--nats and --compare-bare exclude each other")
    with_stream = args.nats or args.compare_bare
    args.subscribers = args.subscribers or ("1" if with_stream else "1,8")
    args.events = args.events or (300_000 if with_stream else 1_000_000)
    build = os.path.abspath(args.build_dir)
    args.service = args.service or os.path.join(build, "quillmere-translator",
                                                "quillmere-translator")
    args.replay = os.path.join(build, "tools", "quillmere-replay", "quillmere-replay")
    args.tail = os.path.join(build, "tools", "quillmere-tail", "quillmere-tail")
    args.bare = os.path.join(build, "bench", "bare_publisher")
    tools = (args.service, args.replay, args.tail) + ((args.bare,) if args.compare_bare else ())
    for path in tools:
        if not os.access(path, os.X_OK):
            # `make release` builds no benchmark.
            hint = " (configure with -DQUILLMERE_BUILD_BENCH=ON)" if path == args.bare else ""
            sys.exit(f"not found: {path}{hint}")
    for n in (int(s) for s in args.subscribers.split(",")):
        if args.compare_bare:
            compare_bare(args, n)
            continue
        off = run_once(args, n)
        if args.nats:
            compare(n, args.events, off, run_once(args, n, with_nats=True))


if __name__ == "__main__":
    main()
