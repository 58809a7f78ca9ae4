#!/usr/bin/env python3
"""Turns the benchmark's outputs into bench/results.md.

Inputs: the JSON of cfg_bench (Google Benchmark), the JSON lines of cfg_bench_mem and the JSON
of cfg_bench_remote. Ratios are cfg's time over the peer's: below 1 cfg is faster.
"""
import argparse
import datetime
import json
import os
import re
import statistics
import subprocess
import sys

SIZES = ["100", "10k", "100k"]
SIZE_NAMES = {"100": "10 x 10", "10k": "100 x 100", "100k": "1000 x 100"}
FLOORS = {"plain", "inih_raw"}
CFG_NAMES = {"cfg", "cfg_logdrop", "cfg_logwendle"}
OPERATIONS = ["parse", "parse_fresh", "load", "get_string", "get_int", "set", "list_sorted", "save",
              "save_durable", "save_own", "save_floor", "save_own_crowded", "save_tmpfs",
              "save_own_tmpfs", "save_floor_tmpfs", "save_own_crowded_tmpfs"]
# cfg-only rows and the peer operation they are held against.
EXPORTS = {
    "export_get_cfg": "get_string",
    "export_get_cfgs": "get_string",
    "export_get_cfg_int": "get_int",
    "export_get_cfg_list": "list_sorted",
    "export_modify_cfg": "set",
}
FLOOR_OF = {"parse": "inih_raw", "parse_fresh": "inih_raw", "load": "inih_raw", "save": "plain", "save_durable": "plain"}
DESCRIPTIONS = {
    "parse": "parse text in memory",
    "parse_fresh": "parse text in memory into a new document, then destroy it",
    "load": "load a file",
    "get_string": "get a string, random existing keys",
    "get_int": "get an integer, random existing keys",
    "set": "change an existing value",
    "list_sorted": "list all keys, sorted",
    "save": "change one value, save the whole file",
    "save_durable": "save; peers' saves made crash-safe (temp file, fsync, rename)",
    "save_own": "change one value, save the document's own file (its lock and stamp check)",
    "save_floor": "the same bytes through a hand-written crash-safe save (the floor)",
    "save_own_crowded": "save_own with 20,000 other files in the folder",
    "save_tmpfs": "save, in a tmpfs folder",
    "save_own_tmpfs": "save_own, in a tmpfs folder",
    "save_floor_tmpfs": "save_floor, in a tmpfs folder",
    "save_own_crowded_tmpfs": "save_own_crowded, in a tmpfs folder",
    "export_get_cfg": "get_cfg (exported, standing work configuration)",
    "export_get_cfgs": "get_cfgs (exported)",
    "export_get_cfg_int": "get_cfg_int (exported)",
    "export_get_cfg_list": "get_cfg_list (exported)",
    "export_modify_cfg": "modify_cfg (exported), change an existing value",
}
# The peer the targets of lookups and sets are held against.
MAP_PEER = "inih_map"
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def build_relative(path):
    """A file of the benchmark build as bin/..., never the absolute path of the machine."""
    head, found, rest = path.rpartition("/bin/")
    if found:
        return "bin/" + rest
    return "/".join(path.split("/")[-2:])


def load_benchmarks(path):
    """{(op, impl, size, threads): {"ns": time per iteration, "items": items/s}}."""
    with open(path) as f:
        data = json.load(f)
    results = {}
    medians = set()
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        kind = b.get("run_type", "iteration")
        if kind == "aggregate" and b.get("aggregate_name") != "median":
            continue
        parts = b.get("run_name", b["name"]).split("/")
        if len(parts) < 3:
            continue
        key = (parts[0], parts[1], parts[2], int(b.get("threads", 1)))
        if kind == "iteration" and key in medians:
            continue
        if kind == "aggregate":
            medians.add(key)
        results[key] = {
            "ns": b["real_time"] * UNIT_NS[b.get("time_unit", "ns")],
            "items": b.get("items_per_second"),
        }
    return data.get("context", {}), results


def fmt_time(ns):
    if ns is None:
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def fmt_ratio(r):
    return "-" if r is None else f"{r:.2f}"


def fmt_rate(per_second):
    if per_second is None:
        return "-"
    for unit, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if per_second >= scale:
            return f"{per_second / scale:.3g}{unit}/s"
    return f"{per_second:.3g}/s"


def time_of(results, op, impl, size, threads=1):
    r = results.get((op, impl, size, threads))
    return r["ns"] if r else None


def peers_of(results, op):
    names = sorted({k[1] for k in results if k[0] == op and k[3] == 1})
    return [n for n in names if n not in CFG_NAMES]


def fastest_peer(results, op, size):
    best = None
    for peer in peers_of(results, op):
        if peer in FLOORS:
            continue
        t = time_of(results, op, peer, size)
        if t is not None and (best is None or t < best[1]):
            best = (peer, t)
    return best


def machine_line(context):
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    cores = os.cpu_count()
    try:
        cores = int(subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip())
    except (OSError, ValueError):
        pass
    load = context.get("load_avg")
    load_text = ""
    if load:
        load_text = ", load average at start " + " ".join(f"{x:.2f}" for x in load)
    date = context.get("date") or datetime.datetime.now().isoformat(timespec="seconds")
    return f"Machine: {model}, nproc {cores}{load_text}. Run: {date}{source_state()}."


SOURCE = {"text": None}


def source_state():
    """The commit measured, and whether the library's sources differed from it."""
    if SOURCE["text"] is not None:
        return ", " + SOURCE["text"] if SOURCE["text"] else ""
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--", "src", "include"],
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""
    return f", commit {head}" + (" with uncommitted changes in src/" if dirty else "")


def summary_table(results):
    """cfg against the fastest peer, per operation and size."""
    rows = ["| operation | size | cfg | fastest peer | peer's time | cfg/peer | floor | "
            "floor's time | cfg/floor |",
            "|---|---|---|---|---|---|---|---|---|"]
    cases = []
    for op in OPERATIONS:
        cases.append((op, "cfg", op, DESCRIPTIONS[op]))
        if op in ("parse", "parse_fresh", "load", "set", "save"):
            cases.append((op, "cfg_logdrop", op, DESCRIPTIONS[op] + ", log library dropping"))
        if op == "set":
            cases.append((op, "cfg_logwendle", op,
                          DESCRIPTIONS[op] + ", log stand-in at its default level"))
    for op, against in EXPORTS.items():
        cases.append((op, "cfg", against, DESCRIPTIONS[op]))
    for op, impl, against, text in cases:
        for size in SIZES:
            t = time_of(results, op, impl, size)
            if t is None:
                continue
            best = fastest_peer(results, against, size)
            floor = FLOOR_OF.get(against)
            floor_t = time_of(results, against, floor, size) if floor else None
            rows.append("| {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
                text, size, fmt_time(t),
                best[0] if best else "-", fmt_time(best[1]) if best else "-",
                fmt_ratio(t / best[1]) if best else "-",
                floor if floor_t else "-", fmt_time(floor_t),
                fmt_ratio(t / floor_t) if floor_t else "-"))
    return rows


def per_peer_table(results):
    """cfg over each peer, per operation and size."""
    peers = sorted({k[1] for k in results if k[1] not in CFG_NAMES and k[3] == 1},
                   key=lambda p: (p not in FLOORS, p))
    rows = ["| operation | size | " + " | ".join(peers) + " |",
            "|---|---|" + "---|" * len(peers)]
    for op in OPERATIONS:
        for size in SIZES:
            t = time_of(results, op, "cfg", size)
            if t is None:
                continue
            cells = []
            for peer in peers:
                p = time_of(results, op, peer, size)
                cells.append(fmt_ratio(t / p) if p else "-")
            if all(c == "-" for c in cells):
                continue  # an operation of cfg alone
            rows.append(f"| {op} | {size} | " + " | ".join(cells) + " |")
    return rows


def times_table(results):
    impls = sorted({k[1] for k in results if k[3] == 1},
                   key=lambda p: (p not in CFG_NAMES, p in FLOORS, p))
    rows = ["| operation | size | " + " | ".join(impls) + " |",
            "|---|---|" + "---|" * len(impls)]
    for op in OPERATIONS + list(EXPORTS):
        for size in SIZES:
            cells = [fmt_time(time_of(results, op, impl, size)) for impl in impls]
            if all(c == "-" for c in cells):
                continue
            rows.append(f"| {op} | {size} | " + " | ".join(cells) + " |")
    return rows


def thread_rows(results):
    series = sorted({(k[0], k[1], k[2]) for k in results if k[0].startswith("threads_")})
    counts = sorted({k[3] for k in results if k[0].startswith("threads_")})
    rows = ["| lookups | size | " + " | ".join(f"{n} thread{'s' if n > 1 else ''}"
                                              for n in counts) + " | 8 threads / 1 |",
            "|---|---|" + "---|" * (len(counts) + 1)]
    scaling = {}
    for op, impl, size in series:
        rates = [results.get((op, impl, size, n), {}).get("items") for n in counts]
        one = results.get((op, impl, size, 1), {}).get("items")
        eight = results.get((op, impl, size, 8), {}).get("items")
        ratio = eight / one if one and eight else None
        scaling[(op, impl)] = ratio
        label = {"threads_get_string": "get a string", "threads_get_cfgs": "get_cfgs",
                 "threads_unshared": "get a string, a document per thread, no lock"}.get(op, op)
        rows.append(f"| {label} ({impl}) | {size} | " + " | ".join(fmt_rate(r) for r in rates) +
                    f" | {fmt_ratio(ratio)} |")
    return rows, scaling


def load_memory(path):
    rows = []
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    rows.append(json.loads(line))
    return rows


def load_remote(path):
    if path and os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    return None


def verdict(ok):
    if ok is None:
        return "not measured"
    return "met" if ok else "NOT met"


def targets(results, memory, scaling):
    lines = ["| target (100k-key file) | measured | verdict |", "|---|---|---|"]
    for op in ("parse", "parse_fresh", "load"):
        t = time_of(results, op, "cfg", "100k")
        f = time_of(results, op, "inih_raw", "100k")
        ratio = t / f if t and f else None
        lines.append(f"| {op}: at least 2x as fast as inih's raw parse (cfg/inih_raw <= 0.50) "
                     f"| {fmt_ratio(ratio)} | {verdict(None if ratio is None else ratio <= 0.5)} |")
        t = time_of(results, op, "cfg_logdrop", "100k")
        ratio = t / f if t and f else None
        lines.append(f"| {op} with a log library that drops everything: the same "
                     f"| {fmt_ratio(ratio)} | {verdict(None if ratio is None else ratio <= 0.5)} |")
    for op, cfg_op in (("get_string", "get_string"), ("get_int", "get_int"),
                       ("get_string", "export_get_cfgs"), ("get_int", "export_get_cfg_int")):
        t = time_of(results, cfg_op, "cfg", "100k")
        best = fastest_peer(results, op, "100k")
        ratio = t / best[1] if t and best else None
        peer = f" ({best[0]})" if best else ""
        lines.append(f"| {cfg_op}: at most half the fastest peer's time{peer} "
                     f"| {fmt_ratio(ratio)} | {verdict(None if ratio is None else ratio <= 0.5)} |")
    for op, text in (("save", "peers' own saves"), ("save_durable", "peers' saves made crash-safe")):
        t = time_of(results, op, "cfg", "100k")  # the same code in both rows, run beside its peers
        best = fastest_peer(results, op, "100k")
        ratio = t / best[1] if t and best else None
        peer = f", {best[0]}" if best else ""
        lines.append(f"| save: at least 1.5x as fast as the fastest writing peer ({text}{peer}; "
                     f"cfg/peer <= 0.67) | {fmt_ratio(ratio)} | "
                     f"{verdict(None if ratio is None else ratio <= 1 / 1.5)} |")
    # At most 10% slower than the same operation another way: (op, impl, against op, impl, text).
    for op, impl, base_op, base_impl, text in (
            ("save_own", "cfg", "save", "cfg",
             "save_own, {} keys: at most 10% slower than cfg's save to another path "
             "(save_own/save <= 1.10)"),
            ("set", "cfg_logwendle", "set", "cfg_logdrop",
             "set, {} keys, log stand-in at its default level: at most 10% slower than with the "
             "log library that drops everything (<= 1.10)")):
        for size in ("100", "10k"):
            t = time_of(results, op, impl, size)
            other = time_of(results, base_op, base_impl, size)
            ratio = t / other if t and other else None
            lines.append(f"| {text.format(size)} | {fmt_ratio(ratio)} | "
                         f"{verdict(None if ratio is None else ratio <= 1.1)} |")
    # Saves against the same bytes written by a hand-written crash-safe save.
    for place, suffix in (("disk", ""), ("tmpfs", "_tmpfs")):
        for op in ("save", "save_own"):
            for size in SIZES:
                goal = {"100": 1.1, "10k": 1.25 if suffix else None}.get(size)
                t = time_of(results, op + suffix, "cfg", size)
                f = time_of(results, "save_floor" + suffix, "plain", size)
                ratio = t / f if t and f else None
                text = f"at most {goal:.2f}x the floor" if goal else "against the floor (no goal)"
                lines.append(f"| {op} on {place}, {size} keys: {text} ({op}{suffix}/save_floor{suffix}) "
                             f"| {fmt_ratio(ratio)} | "
                             f"{verdict(None if ratio is None else ratio <= goal) if goal else '-'} |")
        t = time_of(results, "save_own_crowded" + suffix, "cfg", "100")
        f = time_of(results, "save_own" + suffix, "cfg", "100")
        ratio = t / f if t and f else None
        lines.append(f"| save_own on {place}, 100 keys, 20,000 other files in the folder: as fast as "
                     f"without them (<= 1.10) | {fmt_ratio(ratio)} | "
                     f"{verdict(None if ratio is None else ratio <= 1.1)} |")
    cfg_memory = next((m for m in memory if m["impl"] == "cfg"), None)
    if cfg_memory:
        peak = cfg_memory["peak_bytes_per_entry"]
        lines.append(f"| memory: at most 320 bytes per entry (peak RSS over the process before "
                     f"the load) | {peak:.0f} B | {verdict(peak <= 320)} |")
    else:
        lines.append("| memory: at most 320 bytes per entry | - | not measured |")
    for key, text in ((("threads_get_string", "cfg"), "get a string"),
                      (("threads_get_cfgs", "cfg"), "get_cfgs")):
        ratio = scaling.get(key)
        lines.append(f"| {text}: throughput at 8 threads not below 1 thread (8/1 >= 1.00) "
                     f"| {fmt_ratio(ratio)} | {verdict(None if ratio is None else ratio >= 1)} |")
    return lines


def rate_of(results, op, impl, size, threads):
    r = results.get((op, impl, size, threads))
    return r["items"] if r else None


def ratio_row(text, value, ok, shown=fmt_ratio):
    return f"| {text} | {shown(value) if value is not None else '-'} | " \
           f"{verdict(None if value is None else ok(value))} |"


def load_targets(results, remote, pinned=None):
    """The rows of the reading, setting and remote targets."""
    lines = ["| target | measured | verdict |", "|---|---|---|"]
    for size in ("100", "1k"):
        for op, text in (("threads_get_string", "IConfig_GetString"), ("threads_get_cfgs", "get_cfgs")):
            one = rate_of(results, op, "cfg", size, 1)
            eight = rate_of(results, op, "cfg", size, 8)
            ratio = eight / one if one and eight else None
            lines.append(ratio_row(f"scaling, {text}, {size} keys: 8 threads at least 6x one thread's "
                                   "throughput", ratio, lambda r: r >= 6))
        one = rate_of(results, "threads_get_string", "cfg", size, 1)
        alone = rate_of(results, "threads_get_string", "cfg", size, 8)
        beside = rate_of(results, "threads_beside_writer", "cfg", size, 8)
        ratio = beside / alone if beside and alone else None
        times = f" ({beside / one:.1f}x one thread alone)" if beside and one else ""
        lines.append(f"| scaling, {size} keys: 8 readers beside a writer of 10,000 changes a second "
                     f"keep at least half of 8 readers' throughput alone{times} | "
                     f"{fmt_ratio(ratio)} | {verdict(None if ratio is None else ratio >= 0.5)} |")
        own_one = rate_of(results, "threads_unshared", MAP_PEER, size, 1)
        own_eight = rate_of(results, "threads_unshared", MAP_PEER, size, 8)
        if own_one and own_eight:
            lines.append(f"| (the machine's own, {size} keys: {MAP_PEER}'s lookups in a document of "
                         f"each thread's own, no lock, 8 threads over one: "
                         f"{own_eight / own_one:.2f}x) | | |")
    for size in ("100", "10k"):
        for op, against, text in (("get_string", "get_string", "IConfig_GetString"),
                                  ("export_get_cfgs", "get_string", "get_cfgs"),
                                  ("export_get_cfg_int", "get_int", "get_cfg_int")):
            t = time_of(results, op, "cfg", size)
            m = time_of(results, against, MAP_PEER, size)
            ratio = t / m if t and m else None
            lines.append(ratio_row(f"small documents, {text}, {size} keys: at most half of "
                                   f"{MAP_PEER}'s time (cfg/{MAP_PEER} <= 0.50)", ratio,
                                   lambda r: r <= 0.5))
    for size in SIZES:
        for op, text in (("set", "IConfig_SetString"), ("export_modify_cfg", "modify_cfg")):
            t = time_of(results, op, "cfg", size)
            m = time_of(results, "set", MAP_PEER, size)
            ratio = t / m if t and m else None
            lines.append(ratio_row(f"sets, {text}, {size} keys: at most {MAP_PEER}'s time "
                                   f"(cfg/{MAP_PEER} <= 1.00)", ratio, lambda r: r <= 1.0))
    cases = {(c["procedure"], c["clients"]): c for c in (remote or {}).get("cases", [])}
    floor = cases.get(("floor", 1))
    for procedure in ("get_cfgs", "modify_cfg"):
        one = cases.get((procedure, 1))
        ratio = remote_ratio(one, floor, "median_us")
        lines.append(ratio_row(f"remote, {procedure}, one client: median at most 1.2x the floor's "
                               "(bare request and reply over a Unix-domain socket)", ratio,
                               lambda r: r <= 1.2))
        eight = cases.get((procedure, 8))
        ratio = remote_ratio(eight, one, "calls_per_second")
        lines.append(ratio_row(f"remote, {procedure}, 8 clients: at least 7x one client's calls "
                               "per second", ratio, lambda r: r >= 7))
    floor8 = cases.get(("floor", 8))
    ratio = remote_ratio(floor8, floor, "calls_per_second")
    if ratio:
        lines.append(f"| (the floor itself, 8 clients over one: {ratio:.2f}x) | | |")
    lines += floor_rows(remote, "processes where the system puts them")
    lines += floor_rows(pinned, "both processes on one processor")
    return lines


def floor_rows(remote, where):
    """get_cfgs against the floor of the same run: one client's median, 8 clients' calls/s."""
    cases = {(c["procedure"], c["clients"]): c for c in (remote or {}).get("cases", [])}
    lines = []
    for clients, field, text, ok in (
            (1, "median_us", "one client: median at most 1.15x the floor's", lambda r: r <= 1.15),
            (8, "calls_per_second", "8 clients: at least 0.85x the floor's calls per second",
             lambda r: r >= 0.85)):
        ratio = remote_ratio(cases.get(("get_cfgs", clients)), cases.get(("floor", clients)),
                             field)
        lines.append(ratio_row(f"remote, get_cfgs, {where}, {text}", ratio, ok))
    bounded = remote_ratio(cases.get(("floor_bounded", 1)), cases.get(("floor", 1)), "median_us")
    if bounded:
        lines.append(f"| (the floor with the time limits of a call's receives, one client, over "
                     f"the floor: {bounded:.2f}x) | | |")
    return lines


def remote_table(remote):
    return [f"| {c['procedure']} | {c['clients']} | {c['calls']} | {c['median_us']:.1f} us | "
            f"{c['p90_us']:.1f} us | {c['p99_us']:.1f} us | {c['calls_per_second']:.0f} | "
            f"{c['failures']} |" for c in remote["cases"]]


def remote_ratio(a, b, field):
    """a's field over b's: the median of the rounds' ratios where both have rounds (the cases
    ran interleaved, so each round's pair ran moments apart), else of the whole cases."""
    if not a or not b:
        return None
    ra, rb = a.get("round_" + field), b.get("round_" + field)
    if ra and rb and len(ra) == len(rb):
        ratios = [x / y for x, y in zip(ra, rb) if y]
        return statistics.median(ratios) if ratios else None
    return a[field] / b[field] if b[field] else None


def load_instructions(path):
    rows = []
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    rows.append(json.loads(line))
    return rows


def instruction_table(instructions):
    """Instructions per call under callgrind: cfg's lookup and set against a std::unordered_map
    keyed as inih_map keys it."""
    per_call = {(r["op"], r["size"]): r["instructions"] / r["calls"] for r in instructions}
    rows = ["| operation | size | cfg | unordered_map (as inih_map) | cfg/map |", "|---|---|---|---|---|"]
    for op, against in (("get_string", "map_get_string"), ("get_int", None), ("set", "map_set"),
                        ("set_logdrop", "map_set"), ("set_logwendle", "map_set")):
        for size in SIZES:
            c = per_call.get((op, size))
            if c is None:
                continue
            m = per_call.get((against, size)) if against else None
            rows.append(f"| {op} | {size} | {c:.0f} | {f'{m:.0f}' if m else '-'} | "
                        f"{fmt_ratio(c / m) if m else '-'} |")
    return rows


def write_plot_data(results, folder):
    """Data files and a gnuplot script for tools/bench.sh: throughput against threads for cfg and
    each peer, and lookup time against document size."""
    os.makedirs(folder, exist_ok=True)
    counts = sorted({k[3] for k in results if k[0].startswith("threads_")})
    panels = []
    for op, size in (("threads_get_string", "100"), ("threads_get_string", "1k"),
                     ("threads_beside_writer", "1k"), ("threads_get_string", "100k")):
        impls = sorted({k[1] for k in results if k[0] == op and k[2] == size},
                       key=lambda p: (p not in CFG_NAMES, p))
        if not impls:
            continue
        name = f"{op}_{size}.dat"
        with open(os.path.join(folder, name), "w") as f:
            f.write("threads " + " ".join(impls) + "\n")
            for n in counts:
                cells = [rate_of(results, op, impl, size, n) for impl in impls]
                f.write(f"{n} " + " ".join("NaN" if c is None else f"{c / 1e6:.4f}" for c in cells)
                        + "\n")
        title = {"threads_get_string": "lookups", "threads_beside_writer": "lookups beside a writer"}[op]
        panels.append((name, f"{title}, {size} keys", len(impls)))
    impls = sorted({k[1] for k in results if k[0] == "get_string" and k[3] == 1},
                   key=lambda p: (p not in CFG_NAMES, p))
    with open(os.path.join(folder, "get_string_by_size.dat"), "w") as f:
        f.write("keys " + " ".join(impls) + "\n")
        for size, keys in (("100", 100), ("10k", 10000), ("100k", 100000)):
            cells = [time_of(results, "get_string", impl, size) for impl in impls]
            f.write(f"{keys} " + " ".join("NaN" if c is None else f"{c:.2f}" for c in cells) + "\n")
    script = ["set terminal pngcairo size 1500,1000 font ',10' noenhanced",
              "set output 'bench.png'", "set key autotitle columnhead left top",
              "set multiplot layout 2,3 title 'cfg and its peers (peers behind a std::shared_mutex in the thread rows)'",
              "set grid"]
    for name, title, n in panels:
        script += [f"set title '{title}'", "set xlabel 'threads'", "set ylabel 'million lookups/s, all threads'",
                   "set xtics (1, 2, 4, 8)", "unset logscale",
                   f"plot for [i=2:{n + 1}] '{name}' using 1:i with linespoints lw 2"]
    script += ["set title 'one lookup (get a string, random existing keys)'", "set xlabel 'keys'",
               "set ylabel 'ns per lookup'", "set logscale xy", "set xtics (100, 10000, 100000)",
               f"plot for [i=2:{len(impls) + 1}] 'get_string_by_size.dat' using 1:i with linespoints lw 2",
               "unset multiplot"]
    with open(os.path.join(folder, "bench.gp"), "w") as f:
        f.write("\n".join(script) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bench", required=True)
    parser.add_argument("--memory")
    parser.add_argument("--remote")
    parser.add_argument("--remote-pinned", help="cfg_bench_remote run on one processor")
    parser.add_argument("--out", required=True)
    parser.add_argument("--readme", help="bench/README.md: its quoted summary is replaced")
    parser.add_argument("--source", help="a file naming the sources that were built")
    parser.add_argument("--instructions", help="JSON lines of instruction counts (callgrind)")
    parser.add_argument("--plot", help="a folder for the plot's data and gnuplot script")
    args = parser.parse_args()
    if args.source and os.path.exists(args.source):
        with open(args.source) as f:
            SOURCE["text"] = f.read().strip()

    context, results = load_benchmarks(args.bench)
    memory = load_memory(args.memory)
    remote = load_remote(args.remote)
    pinned = load_remote(args.remote_pinned)
    threads, scaling = thread_rows(results)
    instructions = load_instructions(args.instructions)
    if args.plot:
        write_plot_data(results, args.plot)

    out = ["# Benchmark results", "",
           "Written by `tools/bench.sh`; do not edit. " + machine_line(context), ""]
    build = context.get("library_build_type")
    if build and build != "release":
        out += [f"Google Benchmark's own library reports a {build} build; cfg and the "
                "benchmark code are built Release.", ""]
    drop = context.get("drop_log_library")
    if drop:
        out += [f"Log library of the `cfg_logdrop` rows: `{build_relative(drop)}` of the "
                "benchmark build; the `cfg_logwendle` rows bind the stand-in log library "
                "`bin/libwendle.so` at its default level. Other cfg rows run with no log library "
                "bound.", ""]
    out += ["Times are wall-clock per operation (median of the repetitions, which run "
            "interleaved in random order across all benchmarks). Ratios are cfg's "
            "time over the other's: below 1.00 cfg is faster. Floors do less than a reader: "
            "`plain` reads (or writes) the bytes and counts lines, `inih_raw` parses with a "
            "handler that keeps nothing. File sizes: 100 = 10 sections x 10 keys, 10k = 100 x "
            "100, 100k = 1000 x 100; values mixed (integers, decimals, words, 60-byte texts). "
            "cfg's `save` and `save_durable` rows run the same code: their gap shows how much "
            "the disk's flush times vary.", ""]
    load = context.get("load_avg")
    cores = os.cpu_count() or 1
    if load and load[0] > cores / 2:
        out += [f"The machine was busy with other work during the run (load average "
                f"{load[0]:.1f} on {cores} cores): single figures may be off by a factor of up "
                "to 2; compare ratios within one run.", ""]
    out += ["## Targets", ""]
    target_lines = targets(results, memory, scaling)
    out += target_lines
    out += ["", "## Targets of reading, setting and remote calls", ""]
    read_lines = load_targets(results, remote, pinned)
    out += read_lines
    out += ["", "## Instructions per call (callgrind)", "",
            "A lookup and a set counted between callgrind's start and stop of instrumentation, "
            "over 65,536 calls after as many unmeasured ones, divided by the calls; the driver's "
            "loop (a few instructions) included. Steady where times are not.", ""]
    out += instruction_table(instructions) if instructions else ["Not measured (valgrind not found)."]
    out += ["", "## cfg against the fastest peer", ""]
    summary = summary_table(results)
    out += summary
    out += ["", "## cfg against each peer (cfg/peer)", ""]
    out += per_peer_table(results)
    out += ["", "## Thread scaling (lookups per second, all threads together)", ""]
    out += threads
    out += ["", "## Memory per entry, 100k keys", "",
            "Peak: the process's peak resident size after loading the file, over what was "
            "resident before the load, per entry. Resident: what stays resident.", "",
            "| implementation | entries | peak bytes/entry | resident bytes/entry |",
            "|---|---|---|---|"]
    for m in memory:
        if m["impl"] == "none":
            continue
        out.append(f"| {m['impl']} | {m['entries']} | {m['peak_bytes_per_entry']:.0f} | "
                   f"{m['resident_bytes_per_entry']:.0f} |")
    base = next((m for m in memory if m["impl"] == "none"), None)
    if base:
        out += ["", f"Empty process (same executable, nothing loaded): "
                f"{base['resident_after'] / 1048576:.1f} MiB resident."]
    out += ["", "## Remote round trips", ""]
    if remote:
        out += [f"`cfgtool host` serving the {remote['file']}-key file as its work "
                "configuration; calls through the remote-call library's client from another "
                "process, each client with its own connection. The cases run in rounds, in a new "
                "order each round; the targets' ratios are the medians of the rounds' ratios "
                "(each round's pair ran moments apart), the table below holds all calls.", "",
                "| procedure | clients | calls | median | p90 | p99 | calls/s | failures |",
                "|---|---|---|---|---|---|---|---|"]
        out += remote_table(remote)
    else:
        out.append("Not measured.")
    if pinned:
        out += ["", "The same with every process of the run on one processor (`taskset`), where "
                "what a call costs shows as time on that processor:", "",
                "| procedure | clients | calls | median | p90 | p99 | calls/s | failures |",
                "|---|---|---|---|---|---|---|---|"]
        out += remote_table(pinned)
    out += ["", "## All times", ""]
    out += times_table(results)
    out.append("")
    with open(args.out, "w") as f:
        f.write("\n".join(out))

    if args.readme and os.path.exists(args.readme):
        with open(args.readme) as f:
            readme = f.read()
        large = summary[:2] + [row for row in summary[2:] if row.split(" | ")[1] == "100k"]
        quoted = "\n".join(["<!-- results: written by tools/bench.sh -->",
                            machine_line(context), ""] + target_lines + [""] + read_lines +
                           [""] + large +
                           ["", "<!-- end of results -->"])
        readme, count = re.subn(r"<!-- results: written by tools/bench.sh -->.*?"
                                r"<!-- end of results -->", lambda _: quoted, readme,
                                flags=re.S)
        if count:
            with open(args.readme, "w") as f:
                f.write(readme)
    return 0


if __name__ == "__main__":
    sys.exit(main())
