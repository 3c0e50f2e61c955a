#!/usr/bin/env python3
"""make bench: Netrill beside a bare receive loop, curl and wget, in one run.

Starts its own servers on loopback (nginx for static bodies, the project's
body server for chunked ones and for ranges, its cutting proxy for drops, its
delay proxy for a round trip of 20 ms, a silent server written here), runs
every row as
a child process, and takes CPU time and peak resident memory from the kernel's
account of that child (wait4), the same for the plugin's probe as for curl and
wget. Every figure that compares is a ratio of two runs of this same process,
since the machine is shared and noisy. Prints one table, writes it as CSV and
draws the throughput of the single-file runs over time (gnuplot).

    bench/run_bench.py BUILD_DIR OUT_DIR [--quick] [--repeat N] [--only GROUP]...
"""
import argparse
import csv
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1 << 20
GiB = 1 << 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_body(path, size):
    block = os.urandom(4 * MiB)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def make_certificates(work):
    """A CA of its own and a certificate for 127.0.0.1 signed by it, in `work`;
    returns (CA file, certificate, key)."""
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    with open(os.path.join(work, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    steps = [
        ["req", "-x509"] + curve + ["-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=bench CA"],
        ["req"] + curve + ["-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=bench server"],
        ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
         "server.pem", "-days", "2", "-extfile", "server.ext"],
    ]
    for step in steps:
        subprocess.run(["openssl"] + step, cwd=work, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return tuple(os.path.join(work, name) for name in ("ca.pem", "server.pem", "server.key"))


class Nginx:
    """Serves `root` over http, and over https too (on `tls_port`, with a
    certificate from make_certificates) when `certificates` are given."""

    def __init__(self, root, work, certificates=None):
        self.port = free_port()
        self.tls_port = free_port() if certificates else None
        tls_server = ""
        if certificates:
            _, certificate, key = certificates
            tls_server = f"""
  server {{
    listen 127.0.0.1:{self.tls_port} ssl;
    ssl_certificate {certificate};
    ssl_certificate_key {key};
    root {root};
  }}"""
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.port};
    root {root};
  }}{tls_server}
}}
""")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.process = subprocess.Popen([nginx, "-p", work, "-c", conf, "-g", "daemon off;"],
                                        stderr=subprocess.DEVNULL)
        wait_for_port(self.port)
        if self.tls_port:
            wait_for_port(self.tls_port)

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def https_url(self, name):
        return f"https://127.0.0.1:{self.tls_port}/{name}"

    def stop(self):
        self.process.terminate()
        self.process.wait()


class ProbeServer:
    """One of the probe's servers (serve-chunked, serve-ranges, cut-proxy): it
    prints its port and serves until its standard input closes."""

    def __init__(self, probe, command, *args, path="/body"):
        self.process = subprocess.Popen([probe, command] + [str(a) for a in args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.path = path

    def url(self):
        return f"http://127.0.0.1:{self.port}{self.path}"

    def counts(self):
        """The server's counts so far: "connections", and "body_bytes" for a body server."""
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def settled_counts(self):
        """The counts once they stop moving: a connection the client has just
        left may still be sending for a moment."""
        last = self.counts()
        for _ in range(40):
            time.sleep(0.05)
            now = self.counts()
            if now == last:
                break
            last = now
        return last

    def stop(self):
        self.process.stdin.close()
        self.process.wait()


def chunked_server(probe, size):
    return ProbeServer(probe, "serve-chunked", size, path="/chunked")


class SilentServer:
    """Sends a head announcing a body, ten bytes of it, then nothing."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            client.recv(65536)
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n0123456789")
            self.held.append(client)

    def url(self):
        return f"http://127.0.0.1:{self.port}/silent"


def wait_for_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise SystemExit(f"run_bench: nothing listens on port {port}")


def stop_group(pid):
    """Kills the process group that `pid` leads, if it is still there."""
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_child(argv, env=None, timeout=None):
    """Runs one child to its end, or kills it after `timeout` seconds; returns
    (stdout, cpu seconds, peak RSS bytes, wall seconds, status)."""
    start = time.monotonic()
    # With a timeout the child leads a process group of its own, so that the
    # stop reaches what it started too (curl holds the same output pipes).
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                               start_new_session=bool(timeout))
    out_chunks = []
    err_chunks = []
    reader = threading.Thread(target=lambda: out_chunks.append(process.stdout.read()))
    reader.start()
    # stderr is read alongside, so that a child with much to say does not block on it.
    err_reader = threading.Thread(target=lambda: err_chunks.append(process.stderr.read()))
    err_reader.start()
    killer = threading.Timer(timeout, stop_group, (process.pid,)) if timeout else None
    if killer:
        killer.start()
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    if killer:
        killer.cancel()
    reader.join()
    err_reader.join()
    process.returncode = os.waitstatus_to_exitcode(status)
    err = err_chunks[0].decode(errors="replace")
    cpu = usage.ru_utime + usage.ru_stime
    if process.returncode != 0:
        ended = (f"was stopped after {timeout} s" if timeout and wall >= timeout
                 else f"exited {process.returncode}")
        print(f"  ! {' '.join(argv[:3])}... {ended}: {err.strip()[:300]}", file=sys.stderr, flush=True)
    return out_chunks[0].decode(errors="replace"), cpu, usage.ru_maxrss * 1024, wall, process.returncode


class Bench:
    def __init__(self, build, out, quick, repeat):
        self.build = build
        self.out = out
        self.quick = quick
        self.repeat = repeat
        self.probe = os.path.join(build, "bench", "netrill-bench-probe")
        self.rows = []
        self.samples = {}

    def size(self, full):
        return max(full // 16, MiB) if self.quick else full

    def run_once(self, label, argv, sample_name=None, extra_env=None, timeout=None):
        """One run of argv: (seconds, cpu, rss, status, opens seconds or None)."""
        env = dict(os.environ, **(extra_env or {}))
        sample_path = None
        if sample_name:
            sample_path = os.path.join(self.out, f"samples-{sample_name}.txt")
            env["SAMPLES"] = sample_path
        out, cpu, rss, wall, status = run_child(argv, env, timeout)
        seconds = wall
        opens = None
        # The probe times its own transfer, loading the plugins left out;
        # curl and wget, started by the probe, are timed and charged as
        # whole processes. Peak memory is each process's own.
        for line in out.splitlines():
            if line.startswith("{"):
                figures = json.loads(line)
                seconds = figures.get("seconds", wall)
                cpu = figures.get("cpu", cpu)
                rss = figures.get("rss", rss)
                opens = figures.get("opens_seconds")
        if sample_path and os.path.exists(sample_path):
            self.samples[label] = sample_path
        return (seconds, cpu, rss, status, opens)

    def measure(self, label, argv, bytes_expected, sample_name=None, extra_env=None, timeout=None):
        """Runs argv `repeat` times and keeps the median of each figure; a run
        still going after `timeout` seconds is stopped and fails."""
        results = [self.run_once(label, argv, sample_name, extra_env, timeout) for _ in range(self.repeat)]
        return self.summarise(label, results, bytes_expected)

    def measure_interleaved(self, labelled, bytes_expected, timeout=None):
        """Rows compared with each other: their runs alternate,
        so that whatever the machine does meanwhile (the page cache, the
        write-back of the last run's temporary file) falls on both alike.
        `labelled` is a list of (label, argv); the rows come back in order."""
        # At least three rounds, each in the other order from the last
        # (A B, B A, A B), so that neither row always runs first.
        # An entry may carry a third item, the environment its runs add, and
        # a fourth, the name of its samples for the plot.
        results = [[] for _ in labelled]
        for round_ in range(max(self.repeat, 3)):
            order = list(enumerate(labelled))
            if round_ % 2 == 1:
                order.reverse()
            for i, entry in order:
                env = entry[2] if len(entry) > 2 else None
                sample = entry[3] if len(entry) > 3 else None
                results[i].append(self.run_once(entry[0], entry[1], sample_name=sample, extra_env=env,
                                                timeout=timeout))
        return [self.summarise(entry[0], runs, bytes_expected) for entry, runs in zip(labelled, results)]

    def summarise(self, label, results, bytes_expected):
        seconds = statistics.median(r[0] for r in results)
        cpu = statistics.median(r[1] for r in results)
        rss = max(r[2] for r in results)
        ok = all(r[3] == 0 for r in results)
        row = {"row": label, "bytes": bytes_expected, "seconds": seconds,
               "MB/s": bytes_expected / seconds / 1e6 if seconds > 0 else 0,
               "cpu_s_per_GiB": cpu / (bytes_expected / GiB), "cpu_s": cpu, "peak_rss_MiB": rss / MiB, "ok": ok}
        if all(r[4] is not None for r in results):
            row["opens_seconds"] = statistics.median(r[4] for r in results)
        if not ok:
            # The figures of a run that failed say nothing of a transfer.
            print(f"  {label:<44} FAILED ({sum(r[3] != 0 for r in results)} of {len(results)} runs; "
                  "the reason is on the line above)", flush=True)
            return row
        print(f"  {label:<44} {row['MB/s']:10.2f} MB/s  {row['cpu_s_per_GiB']:8.2f} CPU-s/GiB  "
              f"{row['peak_rss_MiB']:8.1f} MiB", flush=True)
        return row

    def spawn(self, argv):
        return [self.probe, "spawn"] + argv

    def plugin(self, url, size, options, sample=None):
        return [self.probe, "plugin", url, str(size)] + [f"{k}={v}" for k, v in options.items()]

    def generated(self, url, size, first, options):
        """A read of the project's generated body, checked from position `first`."""
        return [self.probe, "generated", url, str(size), str(first)] + [f"{k}={v}" for k, v in options.items()]


def slug(name):
    """A file-name part for a row's samples: every store's own."""
    return "".join(c if c.isalnum() else "-" for c in name).strip("-")


def single_file_rows(b, nginx, chunked, chunked_big, sizes):
    rows = []
    s16, s256, s512, s1g = sizes
    shm = {"ramfilethreshold": 2 * s1g, "tmpfilethreshold": MiB}
    disk = {"ramfilethreshold": MiB, "tmpfilethreshold": MiB}
    stores = [
        ("RAM buffer", nginx.url("body16"), s16, {}),
        ("temporary file, /dev/shm", nginx.url("body256"), s256, shm),
        ("temporary file, disk", nginx.url("body256"), s256, disk),
        ("ring (stream mode)", nginx.url("body256"), s256, {"filemode": 0}),
        ("chunked, temporary file", chunked.url(), s256, {}),
    ]
    print("One file, paced (the default: 1 ms rest after each 8 KiB load)")
    bare = b.measure("bare paced loop (8 KiB, 1 ms rest)",
                     [b.probe, "bare", nginx.url("body256"), str(s256), "1"], s256, "bare-paced")
    bare["group"] = "paced"
    rows.append(bare)
    for name, url, size, options in stores:
        row = b.measure(f"netrill paced, {name}", b.plugin(url, size, options), size,
                        "paced-" + slug(name))
        row["group"] = "paced"
        row["vs_bare_paced_rate"] = row["MB/s"] / bare["MB/s"]
        row["vs_nominal_rate"] = row["MB/s"] / 8.192
        row["vs_bare_paced_cpu"] = row["cpu_s_per_GiB"] / bare["cpu_s_per_GiB"]
        rows.append(row)

    print("One file at full speed (\"pace\" 0); each store beside curl fetching the same body, their runs in turn")
    wget = b.measure("wget, " + size_name(s1g), b.spawn(["wget", "-q", "-O", "/dev/null", nginx.url("body1g")]),
                     s1g)
    bare0 = b.measure("bare loop (8 KiB, no rest), " + size_name(s1g),
                      [b.probe, "bare", nginx.url("body1g"), str(s1g), "0"], s1g, "bare-full")
    for row in (wget, bare0):
        row["group"] = "full"
        rows.append(row)
    # Each body's stores run in turn with curl fetching the same body. The
    # chunked body comes from the project's server, the same size as nginx's
    # 1 GiB body: it is set beside curl on that one.
    stores_of = {"body16": [("RAM buffer", nginx.url("body16"), {})]}
    for body in ("body512", "body1g"):
        stores_of[body] = [
            ("temporary file, /dev/shm", nginx.url(body), shm),
            ("temporary file, disk", nginx.url(body), disk),
            ("ring (stream mode)", nginx.url(body), {"filemode": 0}),
        ]
    stores_of["body1g"].append(("chunked, temporary file", chunked_big.url(), {}))
    for body, size in (("body16", s16), ("body512", s512), ("body1g", s1g)):
        entries = [(f"curl, {size_name(size)}", b.spawn(["curl", "-sf", "-o", "/dev/null", nginx.url(body)]))]
        for name, url, options in stores_of[body]:
            label = f"netrill pace 0, {name}, {size_name(size)}"
            entries.append((label, b.plugin(url, size, dict(options, pace=0)), None,
                            "full-" + slug(f"{name} {size_name(size)}")))
        measured = b.measure_interleaved(entries, size)
        curl = measured[0]
        curl["group"] = "full"
        rows.append(curl)
        for row in measured[1:]:
            row["group"] = "full"
            row["vs_curl_rate"] = row["MB/s"] / curl["MB/s"]
            row["vs_wget_rate"] = row["MB/s"] / wget["MB/s"]
            row["vs_curl_cpu"] = row["cpu_s_per_GiB"] / curl["cpu_s_per_GiB"]
            row["vs_curl_rss"] = row["peak_rss_MiB"] / curl["peak_rss_MiB"]
            print(f"  {row['row']:<44} x{row['vs_curl_rate']:.2f} of curl's rate at x{row['vs_curl_cpu']:.2f} its CPU"
                  " (goal: 0.8 or more at 1.5 or less)")
            rows.append(row)
    return rows


def size_name(size):
    if size >= GiB and size % GiB == 0:
        return f"{size // GiB} GiB"
    return f"{size // MiB} MiB" if size >= MiB else f"{size // 1024} KiB"


def curl_ttfb(url, count, *extra):
    """curl's times to the first byte over `count` fetches of `url` in one process."""
    argv = ["curl", "-sf", "-w", "%{time_starttransfer}\\n"] + list(extra)
    for _ in range(count):
        argv += ["-o", "/dev/null", url]
    out, _, _, _, _ = run_child(argv)
    return [float(t) for t in out.split()]


def ttfb_rows(b, nginx, count):
    """Netrill's time to the first byte with "keepalive" 0 beside curl asking for
    `Connection: close` (a new connection per fetch), and with "keepalive" 1
    beside curl's later fetches over its one kept connection; one run."""
    print(f"Time to the first byte of a 1 KiB body, {count} fetches in one process")
    url = nginx.url("small")
    curl = {1: statistics.median(curl_ttfb(url, count)[1:]),
            0: statistics.median(curl_ttfb(url, count, "-H", "Connection: close"))}
    names = {1: "curl, later fetches (one kept connection)", 0: "curl, Connection: close"}
    rows = []
    for keepalive in (0, 1):
        rows.append({"row": names[keepalive], "group": "ttfb", "ttfb_ms": curl[keepalive] * 1e3, "ok": True})
        print(f"  {names[keepalive]:<44} {curl[keepalive] * 1e3:10.3f} ms")
        for pace in (1, 0):
            out, _, _, _, status = run_child([b.probe, "ttfb", url, str(count), "1024", f"pace={pace}",
                                              f"keepalive={keepalive}"])
            figures = json.loads(out.strip().splitlines()[-1]) if status == 0 else {"median": float("nan")}
            row = {"row": f"netrill pace {pace} keepalive {keepalive}", "group": "ttfb",
                   "ttfb_ms": figures["median"] * 1e3, "vs_curl_ttfb": figures["median"] / curl[keepalive],
                   "ok": status == 0}
            print(f"  {row['row']:<44} {row['ttfb_ms']:10.3f} ms   x{row['vs_curl_ttfb']:.2f} of curl's")
            rows.append(row)
    return rows


def sequence_rows(b, nginx, count, size):
    """`count` files of `size` bytes one after another, whole processes timed
    alike: one curl process fetching the same URLs, and the probe with
    "keepalive" 0 and 1."""
    print(f"{count} files of {size} bytes in sequence, one process each")
    urls = [nginx.url(f"seq{i}") for i in range(count)]
    argv = ["curl", "-sf"]
    for url in urls:
        argv += ["-o", "/dev/null", url]
    curl = b.measure("curl, the same URLs in one process", argv, count * size)
    curl["group"] = "sequence"
    rows = [curl]
    for keepalive in (0, 1):
        row = b.measure(f"netrill keepalive {keepalive}",
                        [b.probe, "sequence", nginx.url("seq"), str(count), str(size), "pace=0",
                         f"keepalive={keepalive}"], count * size)
        row["group"] = "sequence"
        row["vs_curl_time"] = row["seconds"] / curl["seconds"]
        print(f"  {'':<44} x{row['vs_curl_time']:.2f} of curl's time")
        rows.append(row)
    return rows


PACED_LOAD = 8192  # bytes per load at "pace" 1: 8 KiB each millisecond


def many_rows(b, nginx, www, count, size, name, parallel_max, rows_wanted):
    """`count` files of `size` bytes all open at once through the host API,
    read round-robin in 64 KiB reads with every byte checked against the
    server's own copy, beside one curl -Z fetching the same URLs; the runs of
    all the rows taken in turn. `rows_wanted` is a list of (pace, filemode)."""
    print(f"{count} files of {size_name(size)} at once, read round-robin, every byte checked"
          f" (curl -Z --parallel-max {parallel_max})")
    argv = ["curl", "-sf", "-Z", "--parallel-max", str(parallel_max)]
    for _ in range(count):
        argv += ["-o", "/dev/null", nginx.url(name)]
    total = count * size
    check = {"NETRILL_BENCH_CHECK": os.path.join(www, name)}
    labelled = [("curl -Z", b.spawn(argv), None)]
    for pace, filemode in rows_wanted:
        mode = "file mode" if filemode else "stream mode"
        labelled.append((f"netrill pace {pace}, {mode}",
                         [b.probe, "many", nginx.url(name), str(size), str(count), f"pace={pace}",
                          f"filemode={filemode}"], check))
    rows = b.measure_interleaved(labelled, total)
    curl = rows[0]
    for row, (pace, filemode) in zip(rows[1:], rows_wanted):
        if not (row["ok"] and curl["ok"]):
            print(f"  {row['row']:<44} no ratio: a run failed")
            continue
        row["cores"] = row["cpu_s"] / row["seconds"]
        if pace == 0:
            row["vs_curl_rate"] = row["MB/s"] / curl["MB/s"]
            print(f"  {row['row']:<44} x{row['vs_curl_rate']:.2f} of curl -Z's rate, opens "
                  f"{row['opens_seconds']:.3f} s, {row['cores']:.2f} cores, peak "
                  f"{row['peak_rss_MiB']:.0f} MiB for {total / MiB:.0f} MiB of bodies")
        else:
            nominal = size / PACED_LOAD * pace / 1000
            row["vs_nominal_rate"] = nominal / row["seconds"]
            print(f"  {row['row']:<44} {row['vs_nominal_rate']:.2f} of the nominal rate ({row['seconds']:.2f} s "
                  f"for {nominal:.2f} s), {row['cores']:.2f} cores")
    for row in rows:
        row["group"] = "many"
    return rows


def kestrel_many_rows(b, nginx, ca_file, count, size):
    """`count` https files at once through kestrel, read round-robin in one
    process, beside one curl -Z fetching the same URLs: wall time and peak
    memory as ratios."""
    print(f"{count} https files of {size // MiB} MiB at once, delegated to kestrel")
    url = nginx.https_url("body8")
    argv = ["curl", "-sf", "-Z", "--parallel-max", str(count), "--cacert", ca_file]
    for _ in range(count):
        argv += ["-o", "/dev/null", url]
    total = count * size
    curl = b.measure("curl -Z, https", b.spawn(argv), total)
    curl["group"] = "kestrel-many"
    rows = [curl]
    for mode in ("stream mode", "file mode"):
        options = ["usekestrel=1", "pace=0"] + (["filemode=0"] if mode == "stream mode" else [])
        row = b.measure(f"netrill through kestrel, {mode}", [b.probe, "many", url, str(size), str(count)] + options,
                        total, extra_env={"CURL_CA_BUNDLE": ca_file})
        row["group"] = "kestrel-many"
        if row["ok"] and curl["ok"]:
            row["vs_curl_time"] = row["seconds"] / curl["seconds"]
            row["vs_curl_rss"] = row["peak_rss_MiB"] / curl["peak_rss_MiB"]
            print(f"  {'':<44} x{row['vs_curl_time']:.2f} of curl's wall time, "
                  f"x{row['vs_curl_rss']:.2f} of its peak memory")
        else:
            print(f"  {'':<44} no ratio: a transfer failed")
        rows.append(row)
    return rows


def ram_sequence_rows(b, nginx, count, size):
    """RAM buffers: bodies of 8 MiB one after the other in one process, beside
    one curl fetching the same URLs."""
    print(f"{count} files of {size // MiB} MiB in sequence, in one process (RAM buffers)")
    argv = ["curl", "-sf"]
    for _ in range(count):
        argv += ["-o", "/dev/null", nginx.url("body8")]
    total = count * size
    curl = b.measure("curl, the same URLs in one process", b.spawn(argv), total)
    curl["group"] = "ram-sequence"
    rows = [curl]
    row = b.measure("netrill pace 0, RAM buffers", [b.probe, "repeat", nginx.url("body8"), str(size), str(count),
                                                     "pace=0"], total)
    row["group"] = "ram-sequence"
    row["vs_curl_rate"] = row["MB/s"] / curl["MB/s"]
    print(f"  {'':<44} x{row['vs_curl_rate']:.2f} of curl's rate (goal: 0.8 or more)")
    rows.append(row)
    return rows


def silent_rows(b, silent, seconds):
    print(f"A silent server for {seconds} s: CPU of a waiting reader and worker")
    rows = []
    for pace in (1, 0):
        out, _, _, _, status = run_child([b.probe, "silent", silent.url(), str(seconds), f"pace={pace}",
                                          f"timeout={(seconds + 1) * 1000}"])
        cpu = json.loads(out.strip().splitlines()[-1])["cpu"] if status == 0 else float("nan")
        rows.append({"row": f"netrill pace {pace}, waiting", "group": "silent", "cpu_s": cpu, "ok": status == 0})
        print(f"  {'netrill pace ' + str(pace):<44} {cpu:10.4f} CPU-s in {seconds} s")
    return rows


def resume_rows(b, size, cut, retries):
    """The same generated body through the cutting proxy, cutting and not."""
    print(f"{size // MiB} MiB at pace 0 through a proxy that cuts every {cut // MiB} MiB, "
          f"\"retries\" {retries}; the body checked byte for byte")
    rows = []
    servers = []
    try:
        server = ProbeServer(b.probe, "serve-ranges", size)
        servers.append(server)
        whole = ProbeServer(b.probe, "cut-proxy", server.port, 0)
        servers.append(whole)
        cutting = ProbeServer(b.probe, "cut-proxy", server.port, cut)
        servers.append(cutting)
        for mode, options in (("file mode", {}), ("stream mode", {"filemode": 0})):
            opts = dict(options, pace=0, retries=retries)
            base = b.measure(f"netrill {mode}, no drops", b.generated(whole.url(), size, 0, opts), size)
            dropped = b.measure(f"netrill {mode}, a drop every {cut // MiB} MiB",
                                b.generated(cutting.url(), size, 0, opts), size)
            if base["ok"] and dropped["ok"]:
                dropped["vs_no_drops_rate"] = dropped["MB/s"] / base["MB/s"]
                print(f"  {'':<44} x{dropped['vs_no_drops_rate']:.2f} of the rate without drops (goal: 0.8 or more)")
            else:
                print(f"  {'':<44} no ratio: a transfer failed")
            for row in (base, dropped):
                row["group"] = "resume"
                rows.append(row)
    finally:
        for server in servers:
            server.stop()
    return rows


def offset_rows(b, count):
    """Opening at "offset" near the end of a large body against a small body."""
    tail = MiB
    print(f"The last MiB of a 1 GiB body through \"offset\" against a 1 MiB body, {count} fetches each")
    rows = []
    servers = []
    try:
        big = ProbeServer(b.probe, "serve-ranges", GiB)
        servers.append(big)
        small = ProbeServer(b.probe, "serve-ranges", tail)
        servers.append(small)
        figures = {}
        for name, url, first in (("1 MiB body", small.url(), 0), ("offset to the last MiB of 1 GiB", big.url(),
                                                                   GiB - tail)):
            argv = [b.probe, "fetches", url, str(count), str(tail), str(first), "pace=0"]
            if first > 0:
                argv.append(f"offset={first}")
            out, _, _, _, status = run_child(argv)
            median = json.loads(out.strip().splitlines()[-1])["median"] if status == 0 else float("nan")
            figures[name] = median
            row = {"row": f"netrill pace 0, {name}", "group": "offset", "seconds": median, "ok": status == 0}
            rows.append(row)
        for row in rows:
            print(f"  {row['row']:<44} {row['seconds'] * 1e3:10.3f} ms{'' if row['ok'] else '  FAILED'}")
        if all(row["ok"] for row in rows):
            ratio = figures["offset to the last MiB of 1 GiB"] / figures["1 MiB body"]
            rows[-1]["vs_small_body_time"] = ratio
            print(f"  {'':<44} x{ratio:.2f} of the small body's time (goal: 1.1 or less)")
        else:
            print(f"  {'':<44} no ratio: a fetch failed")
    finally:
        for server in servers:
            server.stop()
    return rows


# The probe's scattered reads (ScatteredReads and ScatteredLength in probe.cpp):
# 32 reads of 64 KiB, the first at the very end of the body.
SCATTERED_READS = 32
SCATTERED_LENGTH = 64 * 1024
SEEK_RANGE = MiB
# A row that has not ended after this long has failed: a read that never gets
# its bytes would otherwise hold the whole run.
SEEK_TIMEOUT = 300


def scattered_pair(b, name, server, url, size, work):
    """curl's ranges over one kept connection, then netrill's scattered reads
    with "seekrange", both of the `size`-byte body at `url`; each with the body
    bytes `server` sent for it per run and the connections it opened."""
    read = SCATTERED_READS * SCATTERED_LENGTH
    rows = []
    for who, argv in (("curl, one connection",
                       [b.probe, "curl-ranges", url, str(size), work]),
                      (f"netrill seekrange {SEEK_RANGE}",
                       [b.probe, "scattered", url, str(size), f"seekrange={SEEK_RANGE}", "pace=0", "filemode=1"])):
        before = server.settled_counts()
        row = b.measure(f"{who}, {name}", argv, read, timeout=SEEK_TIMEOUT)
        after = server.settled_counts()
        row["group"] = "seek"
        row["server_body_bytes"] = (after["body_bytes"] - before["body_bytes"]) / b.repeat
        row["connections"] = (after["connections"] - before["connections"]) / b.repeat
        if row["ok"]:
            print(f"  {'':<44} {row['seconds'] * 1e3:10.1f} ms; the server sent "
                  f"{row['server_body_bytes'] / MiB:.1f} MiB of body over {row['connections']:g} connection(s)")
        rows.append(row)
    return rows


def seek_rows(b, size, delay_ms):
    """Random access: 32 scattered reads of 64 KiB through "seekrange" against
    curl asking for the same ranges over one kept connection, directly and
    through the delay proxy; and a whole sequential read with "seekrange" on
    against off."""
    read = SCATTERED_READS * SCATTERED_LENGTH
    print(f"{SCATTERED_READS} reads of {SCATTERED_LENGTH // 1024} KiB scattered over a {size_name(size)} body "
          f"(file mode, pace 0), every byte checked")
    rows = []
    servers = []
    work = tempfile.mkdtemp(prefix="netrill-seek-")
    try:
        server = ProbeServer(b.probe, "serve-ranges", size)
        servers.append(server)
        curl, netrill = scattered_pair(b, "direct", server, server.url(), size, work)
        rows += [curl, netrill]
        if curl["ok"] and netrill["ok"]:
            netrill["vs_curl_time"] = netrill["seconds"] / curl["seconds"]
            goal = 4 * read + 16 * MiB
            netrill["server_bytes_goal"] = goal
            print(f"  {'':<44} x{netrill['vs_curl_time']:.2f} of curl's time (goal: 2 or less)")
            print(f"  {'':<44} the server sent {netrill['server_body_bytes'] / MiB:.1f} MiB for "
                  f"{read / MiB:.0f} MiB read (goal: {goal / MiB:.0f} MiB or less, 4 times the bytes read + 16 MiB)")
        else:
            print(f"  {'':<44} no ratio: {'netrill' if curl['ok'] else 'curl'}'s run failed (see above)")

        print(f"The whole {size_name(size)} body read in order, \"seekrange\" {SEEK_RANGE} against 0 "
              "(file mode, pace 0), every byte checked")
        off, on = b.measure_interleaved(
            [(f"netrill seekrange {seekrange}, sequential",
              b.generated(server.url(), size, 0, {"seekrange": seekrange, "pace": 0, "filemode": 1}))
             for seekrange in (0, SEEK_RANGE)], size, timeout=SEEK_TIMEOUT)
        for row in (off, on):
            row["group"] = "seek"
            rows.append(row)
        if off["ok"] and on["ok"]:
            on["vs_seekrange_off_rate"] = on["MB/s"] / off["MB/s"]
            print(f"  {'':<44} x{on['vs_seekrange_off_rate']:.2f} of the rate with seekrange 0 (goal: 0.95 or more)")
        else:
            print(f"  {'':<44} no ratio: a sequential read failed (see above)")

        print(f"The same scattered reads through the delay proxy: {delay_ms} ms each way, "
              f"a round trip of {2 * delay_ms} ms")
        proxy = ProbeServer(b.probe, "delay-proxy", server.port, delay_ms)
        servers.append(proxy)
        curl, netrill = scattered_pair(b, f"{2 * delay_ms} ms round trip", server, proxy.url(), size, work)
        rows += [curl, netrill]
        if curl["ok"] and netrill["ok"]:
            netrill["vs_curl_time"] = netrill["seconds"] / curl["seconds"]
            print(f"  {'':<44} x{netrill['vs_curl_time']:.2f} of curl's time (goal: 1.5 or less)")
        else:
            print(f"  {'':<44} no ratio: {'netrill' if curl['ok'] else 'curl'}'s run failed (see above)")
    finally:
        for server in reversed(servers):
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return rows


def write_csv(rows, path):
    keys = []
    for row in rows:
        keys += [k for k in row if k not in keys]
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=keys)
        writer.writeheader()
        for row in rows:
            writer.writerow({k: (f"{v:.4f}" if isinstance(v, float) else v) for k, v in row.items()})


def plot(samples, out):
    if not samples or shutil.which("gnuplot") is None:
        print("run_bench: gnuplot not found, no plot", file=sys.stderr)
        return
    png = os.path.join(out, "throughput.png")
    series = []
    for label, path in samples.items():
        # MB/s over each 50 ms step, from the cumulative byte counts.
        rated = path + ".rate"
        with open(path) as f, open(rated, "w") as g:
            last_t, last_b = 0.0, 0
            for line in f:
                t, n = line.split()
                t, n = float(t), int(n)
                if t > last_t:
                    g.write(f"{t:.3f} {(n - last_b) / (t - last_t) / 1e6:.3f}\n")
                last_t, last_b = t, n
        series.append(f"'{rated}' using 1:2 with lines title '{label}'")
    script = (f"set terminal png size 1200,700\nset output '{png}'\nset logscale y\n"
              "set xlabel 'seconds'\nset ylabel 'MB/s (50 ms steps)'\nset key outside bottom center\n"
              "plot " + ", ".join(series) + "\n")
    subprocess.run(["gnuplot"], input=script, text=True, check=False)
    print(f"plot: {png}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("out")
    parser.add_argument("--quick", action="store_true", help="bodies 16 times smaller, for a first look")
    parser.add_argument("--repeat", type=int, default=1, help="runs per row; the median is kept")
    parser.add_argument("--only", action="append", default=[], metavar="GROUP",
                        help="run only this group of rows (repeatable): single, ttfb, sequence, ram-sequence, "
                             "many, many-small, kestrel-many, silent, resume, offset, seek")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    b = Bench(args.build, args.out, args.quick, args.repeat)
    sizes = (16 * MiB, b.size(256 * MiB), b.size(512 * MiB), b.size(GiB))
    work = tempfile.mkdtemp(prefix="netrill-bench-")
    # nginx's workers may run as another user (when started by root): they
    # must be able to read the bodies.
    os.chmod(work, 0o755)
    root = os.path.join(work, "www")
    os.makedirs(root, mode=0o755)
    servers = []
    try:
        for name, size in (("body16", sizes[0]), ("body256", sizes[1]), ("body512", sizes[2]), ("body1g", sizes[3]),
                           ("body8", 8 * MiB), ("body256k", 256 * 1024), ("small", 1024)):
            write_body(os.path.join(root, name), size)
        for i in range(100):
            write_body(os.path.join(root, f"seq{i}"), 1024)
        certificates = make_certificates(work)
        nginx = Nginx(root, work, certificates)
        servers.append(nginx)
        chunked = chunked_server(b.probe, sizes[1])
        servers.append(chunked)
        chunked_big = chunked_server(b.probe, sizes[3])
        servers.append(chunked_big)
        silent = SilentServer()
        # --quick: 16 MiB cut every MiB, the same sixteen drops.
        resume_size = b.size(256 * MiB)
        groups = [
            ("single", lambda: single_file_rows(b, nginx, chunked, chunked_big, sizes)),
            ("ttfb", lambda: ttfb_rows(b, nginx, 200)),
            ("sequence", lambda: sequence_rows(b, nginx, 100, 1024)),
            ("ram-sequence", lambda: ram_sequence_rows(b, nginx, 16 if args.quick else 64, 8 * MiB)),
            ("many", lambda: many_rows(b, nginx, root, 100, 8 * MiB, "body8", 100,
                                       [(0, 1), (0, 0), (1, 0)])),
            ("many-small", lambda: many_rows(b, nginx, root, 1000, 256 * 1024, "body256k", 300, [(0, 1)])),
            ("kestrel-many", lambda: kestrel_many_rows(b, nginx, certificates[0], 20, 8 * MiB)),
            ("silent", lambda: silent_rows(b, silent, 10)),
            ("resume", lambda: resume_rows(b, resume_size, resume_size // 16, 32)),
            ("offset", lambda: offset_rows(b, 5 if args.quick else 20)),
            ("seek", lambda: seek_rows(b, b.size(GiB), 10)),
        ]
        unknown = set(args.only) - {name for name, _ in groups}
        if unknown:
            raise SystemExit(f"run_bench: no group {', '.join(sorted(unknown))}")
        rows = []
        for name, run in groups:
            if not args.only or name in args.only:
                rows += run()
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    csv_path = os.path.join(args.out, "bench.csv")
    write_csv(rows, csv_path)
    print(f"table: {csv_path}")
    plot(b.samples, args.out)
    return 0 if all(row.get("ok", True) for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
