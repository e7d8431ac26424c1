#!/usr/bin/env python3
"""Turns the raw benchmark outputs of scripts/bench.sh into one line per
figure (measured ratio, target, MET / NOT MET), a Markdown table
(results.md) and, with --update-doc, the results table of BENCHMARKS.md."""

import argparse
import datetime
import json
import os
import platform
import sys

BEGIN = "<!-- results:begin -->"
# The figures measured for the 64-bit DLL too.
EXPECTED_X64 = ("1", "2g", "2h", "2i")
LOOK_MS = 200  # the send thread looks for the popup manager's window this often
END = "<!-- results:end -->"


def read_lines(path):
    """name -> {key: value} for every "name key=value ..." line of a file."""
    found = {}
    if not os.path.exists(path):
        return found
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.split()
            if not parts or "=" in parts[0]:
                continue
            values = {}
            for part in parts[1:]:
                if "=" in part:
                    k, v = part.split("=", 1)
                    try:
                        values[k] = float(v)
                    except ValueError:
                        values[k] = v
            found.setdefault(parts[0], values)
    return found


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


class Native:
    """Medians of the repeated Google Benchmark runs, and the runs themselves."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        self.runs = {}
        self.repetitions = {}
        for b in data["benchmarks"]:
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    self.runs[b["run_name"]] = b
                continue
            self.repetitions.setdefault(b["run_name"], []).append(b)
            self.runs.setdefault(b["run_name"], b)
        for reps in self.repetitions.values():
            reps.sort(key=lambda b: b.get("repetition_index", 0))
        self.context = data.get("context", {})

    def name(self, prefix, threads=None):
        for name in self.runs:
            if not name.startswith(prefix + "/") and name != prefix:
                continue
            if threads is not None and not name.endswith("threads:%d" % threads):
                continue
            return name
        raise KeyError("%s threads=%s" % (prefix, threads))

    def find(self, prefix, threads=None):
        return self.runs[self.name(prefix, threads)]

    def ratio(self, num, den, num_key, den_key=None, threads=None):
        """(median, min, max, rounds) of num/den over the repetitions, paired
        by repetition index."""
        a = self.repetitions.get(self.name(num, threads), [])
        b = self.repetitions.get(self.name(den, threads), []) if den else a
        r = [x[num_key] / y[den_key or num_key] for x, y in zip(a, b)]
        if not r:
            m = self.find(num, threads)[num_key] / self.find(den or num, threads)[den_key or num_key]
            return m, m, m, 1
        return median(r), min(r), max(r), len(r)


def ns(v):
    return "%.0f ns" % v if v < 10000 else "%.1f us" % (v / 1000)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--update-doc")
    parser.add_argument("--pinned", default="", help="the processors the Wine programs ran on")
    parser.add_argument("--load", default="", help="load average when the run started")
    args = parser.parse_args()
    out = args.out
    pinned = " (pinned to processors %s)" % args.pinned if args.pinned else ""
    load_at_start = args.load or ", ".join("%.1f" % x for x in os.getloadavg())

    # (id, name, op, target, details, [(column, value, (min, max) or None)]):
    # the first column is the native build or the 32-bit DLL, a second one
    # the 64-bit DLL where a figure is measured for both.
    figures = []

    def figure(fid, name, value, op, target, details, spread=None):
        figures.append((fid, name, op, target, details, [("", value, spread)]))

    def figure_x64(value, details, spread=None):
        """Adds the 64-bit DLL's measurement to the figure added last."""
        figures[-1][5].append(("x64", value, spread))
        figures[-1] = figures[-1][:4] + (figures[-1][4] + "; 64-bit: " + details,) + figures[-1][5:]

    def wine_spread(values, key):
        if key + "_min" in values and key + "_max" in values:
            return values[key + "_min"], values[key + "_max"]
        return None

    # 1. Delivery throughput under Wine, both DLLs.
    def throughput(t):
        return ("stub %.0f fps, bare loop %.0f fps; %d frames of %d bytes per round, %d host threads, median of %d rounds"
                % (t["stub_fps"], t["bare_fps"], t["frames"], t["frame_bytes"], t["threads"], t["rounds"]))

    t = read_lines(os.path.join(out, "throughput.txt")).get("throughput", {})
    if t:
        figure("1", "Delivery throughput (Wine): stub / bare WM_COPYDATA loop", t["ratio"], ">=", 0.90,
               throughput(t) + pinned, wine_spread(t, "ratio"))
        t = read_lines(os.path.join(out, "throughput_x64.txt")).get("throughput", {})
        if t:
            figure_x64(t["ratio"], throughput(t), wine_spread(t, "ratio"))

    # 2. Host-side cost, natively.
    native = None
    try:
        native = Native(os.path.join(out, "native.json"))
    except (OSError, ValueError, KeyError):
        pass
    if native:
        for fid, n in (("2a", 1), ("2b", 4), ("2c", 16)):
            post = native.find("PostEvent/absent", n)
            answering = native.find("PostEvent/answering", n)
            work = native.find("BareWork", n)
            bare = native.find("BareAppend", n)
            r = native.ratio("PostEvent/absent", "BareWork", "p50_ns", threads=n)
            figure(fid, "Host cost, %d thread%s: PostEvent / bare work, median" % (n, "s" if n > 1 else ""),
                   r[0], "<=", 2.0,
                   "PostEvent p50 %s p99 %s (popup manager answering: %s, %s); bare work p50 %s p99 %s; "
                   "bare queue append p50 %s p99 %s; medians of %d repetitions"
                   % (ns(post["p50_ns"]), ns(post["p99_ns"]), ns(answering["p50_ns"]), ns(answering["p99_ns"]),
                      ns(work["p50_ns"]), ns(work["p99_ns"]), ns(bare["p50_ns"]), ns(bare["p99_ns"]), r[3]),
                   r[1:3])
        q = native.find("QueueLength")
        r = native.ratio("QueueLength", None, "long_p50_ns", "short_p50_ns")
        figure("2d", "Queue length: median of a queue append, 100 000 frames queued / none",
               r[0], "<=", 1.25,
               "p50 %s against %s (the channel's copy and append, calls alternating between the two queues); %d repetitions"
               % (ns(q["long_p50_ns"]), ns(q["short_p50_ns"]), r[3]), r[1:3])
        r = native.ratio("QueueLength", None, "long_p99_ns", "short_p99_ns")
        figure("2e", "Queue length: p99 of a queue append, 100 000 frames queued / none",
               r[0], "<=", 1.25,
               "p99 %s against %s; %d repetitions" % (ns(q["long_p99_ns"]), ns(q["short_p99_ns"]), r[3]), r[1:3])
        worst = None
        for n in (1, 4, 16):
            hung = native.find("PostEvent/hung", n)
            answering = native.find("PostEvent/answering", n)
            r = native.ratio("PostEvent/hung", "PostEvent/answering", "p99_ns", threads=n)
            if worst is None or r[0] > worst[0][0]:
                worst = (r, n, hung["p99_ns"], answering["p99_ns"])
        figure("2f", "Hung popup manager (native): PostEvent p99 hung / answering, worst of 1, 4, 16 threads",
               worst[0][0], "<=", 1.25,
               "worst at %d threads: p99 %s hung against %s answering; %d repetitions"
               % (worst[1], ns(worst[2]), ns(worst[3]), worst[0][3]), worst[0][1:3])

    # 2g-2i. Host-side cost under Wine, both DLLs.
    hostcost = read_lines(os.path.join(out, "hostcost.txt"))
    hostcost64 = read_lines(os.path.join(out, "hostcost_x64.txt"))

    def cost(c):
        return ("PostEvent %.2f us against %.2f us a call, %d calls a thread per turn, median of %d rounds"
                % (c["post_us"], c["bare_us"], c["calls"], c["rounds"]))

    for fid, n in (("2g", 1), ("2h", 4), ("2i", 16)):
        c = hostcost.get("hostcost_%d" % n)
        if not c:
            continue
        figure(fid, "Host cost (Wine), %d thread%s: PostEvent / bare work, mean a call" % (n, "s" if n > 1 else ""),
               c["ratio"], "<=", 2.0, cost(c) + pinned, wine_spread(c, "ratio"))
        c = hostcost64.get("hostcost_%d" % n)
        if c:
            figure_x64(c["ratio"], cost(c), wine_spread(c, "ratio"))

    # 3. A hung popup manager under Wine.
    h = read_lines(os.path.join(out, "hang.txt")).get("hang", {})
    if h:
        figure("3a", "Hung popup manager (Wine): PostEvent p99 hung / answering",
               h["hung_p99_us"] / h["answering_p99_us"], "<=", 1.25,
               "p99 %.1f us hung against %.1f us answering (p50 %.1f / %.1f us), %d calls each"
               % (h["hung_p99_us"], h["answering_p99_us"], h["hung_p50_us"], h["answering_p50_us"], h["calls"]))
        figure("3b", "UninitStub with a hung popup manager / 15 000 ms bound", h["uninit_ms"] / 15000.0, "<=", 1.0,
               "UninitStub took %.0f ms (drain limit 10 000 ms after the quit plus the send in flight, 5000 ms)"
               % h["uninit_ms"])

    # 4. Idle cost under Wine: the host and the reference each in a prefix of
    # its own, so that each wineserver's work is caused by one of them. The
    # figure counts the wake-ups the stub's looks cause its wineserver, per
    # look of the design (one every 200 ms while no popup manager exists).
    i = read_lines(os.path.join(out, "idle.txt")).get("idle", {})
    if i:
        looks = i["seconds"] * 1000.0 / LOOK_MS
        per_s = lambda k: i[k] / i["seconds"]
        extra = (i["server_wakeups"] - i["reference_server_wakeups"]) / looks
        figure("4", "Idle cost (Wine): extra wineserver wake-ups over an idle process's, per look for the popup "
               "manager (one per 200 ms)", extra, "<=", 4.0,
               "over %d s (%d looks): the host's wineserver %.1f wake-ups a second against the idle process's %.1f; "
               "the host itself %.1f against %.1f; processor time: host %.2f ms and its wineserver %.2f ms "
               "against the idle process %.2f ms and its wineserver %.2f ms (%.4f of a core more)"
               % (i["seconds"], looks, per_s("server_wakeups"), per_s("reference_server_wakeups"),
                  per_s("host_wakeups"), per_s("reference_wakeups"), i["host_cpu_ms"], i["server_cpu_ms"],
                  i["reference_cpu_ms"], i["reference_server_cpu_ms"],
                  (i["host_cpu_ms"] + i["server_cpu_ms"] - i["reference_cpu_ms"] - i["reference_server_cpu_ms"])
                  / (i["seconds"] * 1000.0)))

    # 5. Logging.
    if native:
        off = native.find("LogOff")
        empty = native.find("EmptyCall")
        r = native.ratio("LogOff", "EmptyCall", "real_time")
        figure("5a", "Log call with logging off / empty function call", r[0],
               "<=", 1.0, "%.2f ns against %.2f ns a call (native, 8 calls an iteration, median of %d)"
               % (off["real_time"] / 8, empty["real_time"] / 8, r[3]), r[1:3])
    lg = read_lines(os.path.join(out, "log.txt")).get("log_on", {})
    if lg:
        figure("5b", "Logging on (Wine): lines per second / bare open-append-close loop", lg["ratio"], ">=", 0.9,
               "%.0f lines/s against %.0f lines/s, one line of each in turn, median of %d rounds of %d lines%s"
               % (lg["logger_lps"], lg["bare_lps"], lg.get("rounds", 0), lg["lines"], pinned),
               wine_spread(lg, "ratio"))

    # 6. Machine ids.
    m = read_lines(os.path.join(out, "mid.txt")).get("mid", {})
    if m:
        figure("6a", "Machine id (Wine): cached GetMID path / one registry read", m["mid_ratio"], "<=", 1.25,
               "%.1f us against %.1f us; median of %d rounds of %d calls%s"
               % (m["mid_us"], m["read_us"], m.get("rounds", 0), m["calls"], pinned),
               wine_spread(m, "mid_ratio"))
        figure("6b", "Version-2 id (Wine): cached path / one registry read", m["mid2_ratio"], "<=", 2.5,
               "%.1f us: elevation query and checked read of m2 (%s); median of %d rounds"
               % (m["mid2_us"], "ComputeMID2" if m.get("mid2_path") == "ComputeMID2"
                  else "its steps; Wine's processes are elevated, which always recompute", m.get("rounds", 0)),
               wine_spread(m, "mid2_ratio"))

    # 7. Memory under Wine.
    mem = read_lines(os.path.join(out, "memory.txt"))
    if "memory" in mem and "thread_memory" in mem:
        mm, tm = mem["memory"], mem["thread_memory"]
        figure("7a", "Memory (Wine): private bytes of loading and InitStub / the same number of bare threads (3)",
               mm["load_private_bytes"] / tm["private_bytes"], "<=", 1.5,
               "%.2f MB against %.2f MB for 3 threads that only wait"
               % (mm["load_private_bytes"] / 2**20, tm["private_bytes"] / 2**20))
        figure("7b", "Memory (Wine): bytes held per queued frame / the frame's size",
               mm["per_frame_private_bytes"] / mm["frame_bytes"], "<=", 1.5,
               "%.1f bytes per %d-byte frame, backlog of %d frames, popup manager absent"
               % (mm["per_frame_private_bytes"], mm["frame_bytes"], mm["frames"]))

    expected = ["1", "2a", "2b", "2c", "2d", "2e", "2f", "2g", "2h", "2i", "3a", "3b", "4", "5a", "5b", "6a", "6b", "7a", "7b"]
    have = {f[0] for f in figures}
    missing = [e for e in expected if e not in have]

    met_all = not missing
    rows = []
    for fid, name, op, target, details, columns in figures:
        fmt = "%.4f" if abs(target) < 0.01 else "%.3f"
        cells, met = ["", "–"], True
        for k, (column, value, spread) in enumerate(columns):
            ok = value >= target if op == ">=" else value <= target
            met = met and ok
            measured = fmt % value
            if spread:
                measured += (" (" + fmt + "–" + fmt + ")") % spread
            cells[k] = measured
            print("%-7s %-95s %21s  target %-9s %s" % (fid + (" " + column if column else ""), name, measured,
                                                       "%s %s" % (op, fmt % target), "MET" if ok else "NOT MET"))
        met_all = met_all and met
        rows.append((fid, name, cells[0], cells[1], "%s %s" % (op, fmt % target), "MET" if met else "NOT MET",
                     details))
    for e in missing:
        print("%-7s missing: its benchmark did not produce a result" % e)
    for fid, _, _, _, _, columns in figures:
        if fid in EXPECTED_X64 and len(columns) < 2:
            print("%-7s missing: the 64-bit DLL's benchmark did not produce a result" % (fid + " x64"))
            met_all = False

    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    cpus = native.context.get("num_cpus") if native else None
    table = ["Measured on %s (%s, %s CPUs, Wine 8.0, load average at the start %s%s). "
             "Measured: the median over the rounds, (min–max) of the rounds beside it; natively or with the "
             "32-bit DLL, and with the 64-bit DLL where a figure has both."
             % (when, platform.machine(), cpus if cpus else os.cpu_count(), load_at_start,
                "; Wine programs pinned to processors " + args.pinned if args.pinned else ""), "",
             "| # | Figure | Measured | 64-bit DLL | Target | Result | Details |", "|---|---|---|---|---|---|---|"]
    for r in rows:
        table.append("| %s | %s | %s | %s | %s | %s | %s |" % r)
    for e in missing:
        table.append("| %s | (no result) | | | | NOT MET | |" % e)
    text = "\n".join(table) + "\n"
    with open(os.path.join(out, "results.md"), "w", encoding="utf-8") as f:
        f.write(text)

    if args.update_doc:
        with open(args.update_doc, encoding="utf-8") as f:
            doc = f.read()
        if BEGIN in doc and END in doc:
            head, rest = doc.split(BEGIN, 1)
            _, tail = rest.split(END, 1)
            doc = head + BEGIN + "\n" + text + END + tail
            with open(args.update_doc, "w", encoding="utf-8") as f:
                f.write(doc)
            print("bench: results table written to %s" % args.update_doc)
        else:
            print("bench: %s has no results markers; not updated" % args.update_doc, file=sys.stderr)

    print("bench: %d figures, %s" % (len(figures), "every target met" if met_all else "some targets NOT MET"))
    return 0 if met_all else 1


if __name__ == "__main__":
    sys.exit(main())
