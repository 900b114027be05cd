#!/usr/bin/env python3
"""The program's window beside a bare WebKitGTK window from the same toolkit
(bench/bare_window.cc), on one virtual display in one run: time to the first
painted frame of the page, and the memory of each side's processes (the main
process and every process under it: WebKit's web and network processes and
their sandbox helpers), summed from /proc/PID/smaps_rollup once it has settled.

The program paints on the CPU; the bare window is measured both ways, painting
on the CPU ("bare-cpu", the same mode as the program) and compositing through
GL as the toolkit does by default ("bare-gl"). The program's ratios are given
against bare-cpu and against the lighter (by PSS) of the two.

    python3 bench/window_bench.py [RUNS [SIDES]]   (default 3 runs, all sides;
                                                   SIDES a comma-separated list
                                                   of program, bare-cpu, bare-gl)

Each run starts both sides on a fresh home folder (so WebKit's caches are
cold, as on a player's first start); the program gets a library of 21 mod
zips and a game folder, and reaches nothing beyond 127.0.0.1. Screenshots of
both sides go to build/artifacts/bench/. Not part of CI.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
# QMM_BENCH_PROGRAM: another build of the program to measure (an earlier one, say).
PROGRAM = os.environ.get("QMM_BENCH_PROGRAM") or os.path.join(BUILD, "quillmarsh-mod-manager")
BARE = os.path.join(BUILD, "bare_window")
ARTIFACTS = os.path.join(BUILD, "artifacts", "bench")

# A point inside the first panel of the page (its padding), and the panel's
# colour: the bare page draws a panel of that colour at the same place.
PROBE_X, PROBE_Y, PANEL = 30, 130, "1a1f2c"
BARE_PAGE = """<!doctype html><meta charset=utf-8><title>Bare</title>
<body style="margin:0;background:#171b28">
<div style="position:absolute;left:22px;top:86px;width:916px;height:120px;background:#1a1f2c"></div>
"""
MODS = 21


def build():
    subprocess.run(["cmake", "--build", BUILD, "--target", "quillmarsh-mod-manager", "bare_window"],
                   check=True, stdout=subprocess.DEVNULL)


def start_display():
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp"], pass_fds=(write,), start_new_session=True,
                            stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read)
    return xvfb, ":" + number.decode().strip()


def world(root):
    """A home with a game folder and a library of MODS zips; the environment."""
    home, data = os.path.join(root, "home"), os.path.join(root, "data")
    app_data = os.path.join(data, "com.varnu.quillmarsh-mod-manager")
    game = os.path.join(root, "game")
    os.makedirs(os.path.join(game, "BepInEx", "core"))
    os.makedirs(os.path.join(game, "BepInEx", "plugins"))
    open(os.path.join(game, "QuillMarsh.exe"), "wb").write(b"MZ")
    open(os.path.join(game, "BepInEx", "core", "BepInEx.Unity.IL2CPP.dll"), "wb").write(b"MZ")
    os.makedirs(os.path.join(app_data, "mods"))
    for i in range(MODS):
        with zipfile.ZipFile(os.path.join(app_data, "mods", f"Bench Mod {i:02}.zip"), "w",
                             zipfile.ZIP_DEFLATED) as z:
            z.writestr(f"BenchMod{i:02}.dll", b"MZ bench plugin " + bytes(range(256)) * 8)
    open(os.path.join(app_data, "settings.json"), "w").write(
        '{"gamePath": "%s", "catalogUrl": "http://127.0.0.1:9", "libraryPath": "",'
        ' "onboardingComplete": true}' % game)
    for sub in ("config", "cache"):
        os.makedirs(os.path.join(root, sub))
    os.makedirs(home)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_DATA_HOME": data,
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_CACHE_HOME": os.path.join(root, "cache"),
        "XDG_RUNTIME_DIR": root,
        "LANG": "C.UTF-8",
        "GSETTINGS_BACKEND": "memory",
        "NO_AT_BRIDGE": "1",
        "http_proxy": "http://127.0.0.1:9",
        "https_proxy": "http://127.0.0.1:9",
        "QMM_BEPINEX_BUILDS_URL": "http://127.0.0.1:9/bepinex",
        "QMM_NEXUS_GRAPHQL_URL": "http://127.0.0.1:9/graphql",
    }
    for name in ("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_COMPOSITING_MODE"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory(pid):
    """{comm: {Rss, Pss, Anonymous}} in KiB over the process and those under it."""
    total = {}
    for p in descendants(pid):
        try:
            comm = open(f"/proc/{p}/comm").read().strip()
            lines = open(f"/proc/{p}/smaps_rollup").read().splitlines()
        except OSError:
            continue
        row = total.setdefault(comm, {"Rss": 0, "Pss": 0, "Anonymous": 0})
        for line in lines:
            key, _, rest = line.partition(":")
            if key in row:
                row[key] += int(rest.split()[0])
    return total


def summed(mem):
    return {k: sum(r[k] for r in mem.values()) for k in ("Rss", "Pss", "Anonymous")}


def settle(pid, limit=30.0):
    """Samples PSS until it has moved less than 1 % over two seconds."""
    samples, end = [], time.monotonic() + limit
    while time.monotonic() < end:
        samples.append(summed(memory(pid))["Pss"])
        recent = samples[-8:]
        if len(recent) == 8 and max(recent) - min(recent) <= 0.01 * max(recent):
            break
        time.sleep(0.25)
    return memory(pid)


def run_side(name, argv, env, display, shot):
    env = dict(env, DISPLAY=display)
    probe = subprocess.Popen([BARE, "--probe", str(PROBE_X), str(PROBE_Y), PANEL, "30000"],
                             env=env, stdout=subprocess.PIPE, text=True)
    time.sleep(0.2)  # the probe is watching before the side starts
    started = time.clock_gettime(time.CLOCK_MONOTONIC) * 1000
    side = subprocess.Popen(argv, env=env, start_new_session=True, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        out, _ = probe.communicate(timeout=40)
        first_paint = float(out.strip()) - started if probe.returncode == 0 else float("nan")
        mem = settle(side.pid)
        subprocess.run([BARE, "--shot", shot], env=env, check=False)
        return first_paint, mem
    finally:
        os.killpg(side.pid, signal.SIGTERM)
        side.wait()


SIDES = ("bare-gl", "bare-cpu", "program")


def by_process(mem):
    """PSS in KiB of the main process, the web process and the network process."""
    out = {"main": 0, "web": 0, "network": 0}
    for comm, row in mem.items():
        kind = ("web" if comm.startswith("WebKitWebProces") else
                "network" if comm.startswith("WebKitNetworkPr") else "main")
        out[kind] += row["Pss"]
    return out


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    sides = sys.argv[2].split(",") if len(sys.argv) > 2 else list(SIDES)
    unknown = [name for name in sides if name not in SIDES]
    if unknown:
        sys.exit(f"unknown side {unknown[0]}: choose from {', '.join(SIDES)}")
    build()
    os.makedirs(ARTIFACTS, exist_ok=True)
    xvfb, display = start_display()
    results = {name: [] for name in sides}
    try:
        for i in range(runs):
            for name in sides:
                root = tempfile.mkdtemp(prefix="qmm-window-bench-")
                try:
                    env = world(root)
                    page = os.path.join(root, "bare.html")
                    open(page, "w").write(BARE_PAGE)
                    argv = {"bare-gl": [BARE, page], "bare-cpu": [BARE, "--cpu", page],
                            "program": [PROGRAM]}[name]
                    shot = os.path.join(ARTIFACTS, f"{name}-{i + 1}.png")
                    results[name].append(run_side(name, argv, env, display, shot))
                finally:
                    shutil.rmtree(root, ignore_errors=True)
    finally:
        os.killpg(xvfb.pid, signal.SIGTERM)
        xvfb.wait()

    columns = ("Rss", "Pss", "Anonymous", "main", "web", "network")

    def figures(name):
        """Medians: first paint in ms, then the memory columns in MiB."""
        paint = statistics.median(p for p, _ in results[name])
        mem = [dict(summed(m), **by_process(m)) for _, m in results[name]]
        return [paint] + [statistics.median(m[k] for m in mem) / 1024 for k in columns]

    table = {name: figures(name) for name in sides}
    print(f"{runs} runs each, medians; memory in MiB summed over each side's processes "
          "(main, web, network: PSS of each)")
    print(f"{'':22}{'first paint':>12}{'RSS':>9}{'PSS':>9}{'anon':>9}"
          f"{'main':>9}{'web':>9}{'network':>9}")
    for name in sides:
        paint, *mem = table[name]
        print(f"{name:22}{paint:>9.0f} ms" + "".join(f"{v:>9.1f}" for v in mem))
    if "program" in table:
        bares = [name for name in ("bare-cpu", "bare-gl") if name in table]
        lighter = min(bares, key=lambda name: table[name][2]) if bares else None
        for against in dict.fromkeys([b for b in ("bare-cpu", lighter) if b in table]):
            label = f"program / {against}" + (" (lighter)" if against == lighter else "")
            print(f"{label:22}{table['program'][0] / table[against][0]:>12.2f}" +
                  "".join(f"{p / b:>9.2f}" for p, b in zip(table["program"][1:], table[against][1:])))


if __name__ == "__main__":
    main()
