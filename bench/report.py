"""Turns the figures that bench/run gathered into one table per scenario and,
optionally, one JSON file that keeps every figure of the run:

    report.py WORKDIR JSON_PATH CHECK SCENARIO...
    report.py --compare OLD.json NEW.json

With CHECK 1 the exit status is 1 unless every bot got in and every steady
scenario saw states relayed at about the tick rate. --compare prints every
numeric figure of two runs' JSON files side by side, with the ratio."""
import json
import math
import os
import sys

WINDOW = 96          # reliable messages in flight per connection
PIECE = 1000         # bytes of payload per Fragment piece


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def join_messages(folder):
    """Reliable messages one joining player needs before its empty
    ResourceStart: Welcome, the resource's start, its client files cut into
    Fragment pieces, and the empty ResourceStart."""
    client = os.path.join(folder, "resources", "bench", "client")
    messages = 3  # Welcome, ResourceStart "bench", ResourceStart ""
    if os.path.isdir(client):
        for name in sorted(os.listdir(client)):
            size = os.path.getsize(os.path.join(client, name))
            payload = 2 + len("bench") + 2 + len("client/" + name) + size
            messages += 1 if payload <= PIECE else math.ceil(payload / PIECE)
    return messages


def join_floors_ms(folder, tickrate, bots, join_window):
    """The window floor of one player (each round of 96 messages after the
    first needs one more tick) and that of the last player counted from the
    start (it connects at the end of the join window)."""
    messages = join_messages(folder)
    per_player = (math.ceil(messages / WINDOW) - 1) * 1000.0 / tickrate
    last_connect = join_window * (bots - 1) / max(1, bots) * 1000.0
    return per_player, last_connect + per_player, messages


def relay_cost(path):
    """The relay's own account of itself (its last line "relay cost: MODE
    IN OUT CPU_S US_PER_DATAGRAM"), or {}."""
    try:
        with open(path) as f:
            lines = [l.split() for l in f if l.startswith("relay cost:")]
    except OSError:
        return {}
    if not lines or len(lines[-1]) != 7:
        return {}
    _, _, mode, dgin, dgout, cpu, per = lines[-1]
    return {"mode": mode, "datagrams_in": int(dgin), "datagrams_out": int(dgout),
            "cpu_s": float(cpu), "us_per_datagram": float(per)}


def us_per_datagram(figures):
    """CPU per datagram moved (in or out) over the bots' window."""
    moved = figures.get("server_in_datagrams_per_s", 0) + figures.get("server_out_datagrams_per_s", 0)
    share = figures.get("server_cpu_share", -1)
    if moved <= 0 or share < 0:
        return None
    return round(share * 1e6 / moved, 3)


def ratio(a, b, digits=3):
    if a is None or not b or b <= 0 or a < 0:
        return None
    return round(a / b, digits)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--compare":
        if len(sys.argv) != 4:
            sys.exit("usage: report.py --compare OLD.json NEW.json")
        return compare(sys.argv[2], sys.argv[3])
    work, json_path = sys.argv[1], sys.argv[2]
    check = sys.argv[3] == "1"
    scenarios = sys.argv[4:]
    failures = []
    everything = {}
    for name in scenarios:
        folder = os.path.join(work, name)
        meta = load(os.path.join(folder, "meta.json"))
        tickrate = float(meta.get("tickrate", 20))
        srv = load(os.path.join(folder, "server.json"))
        relay = load(os.path.join(folder, "relay.json"))
        plain = load(os.path.join(folder, "relay-plain.json"))
        rss = load(os.path.join(folder, "rss.json")).get("server_peak_rss_kb", 0)
        row = dict(srv)
        row["settings"] = meta
        row["server_peak_rss_mb"] = round(rss / 1024.0, 1)
        if name == "idle":
            if srv.get("server_cpu_share") is None:
                failures.append("idle: no CPU figure")
            everything[name] = row
            print_idle(row)
            continue
        if relay:
            # Every figure of the baseline run, and the headline ones beside
            # the server's.
            row["baseline"] = relay
            row["baseline_cpu_share"] = relay.get("server_cpu_share")
            row["baseline_out_datagrams_per_s"] = relay.get("server_out_datagrams_per_s")
            row["baseline_out_bytes_per_s"] = relay.get("server_out_bytes_per_s")
            row["cpu_vs_baseline"] = ratio(srv.get("server_cpu_share"), relay.get("server_cpu_share"))
            row["baseline_own_cost"] = relay_cost(os.path.join(folder, "relay.out"))
            row["baseline_us_per_datagram"] = us_per_datagram(relay)
            row["server_us_per_datagram"] = us_per_datagram(srv)
        if plain:
            row["plain_relay"] = plain
            row["plain_relay_own_cost"] = relay_cost(os.path.join(folder, "relay-plain.out"))
            row["plain_relay_cpu_share"] = plain.get("server_cpu_share")
            row["plain_relay_us_per_datagram"] = us_per_datagram(plain)
            row["baseline_vs_plain_relay"] = ratio(relay.get("server_cpu_share"), plain.get("server_cpu_share"))
            row["cpu_vs_plain_relay"] = ratio(srv.get("server_cpu_share"), plain.get("server_cpu_share"))
        entries = srv.get("player_entries_per_s", 0) + srv.get("vehicle_entries_per_s", 0)
        if entries > 0 and srv.get("server_cpu_share", -1) >= 0:
            row["server_cpu_us_per_entry"] = round(srv["server_cpu_share"] * 1e6 / entries, 3)
        players = srv.get("ready") or 0
        if players > 0 and srv.get("server_cpu_share", -1) >= 0:
            row["server_cpu_us_per_player_tick"] = round(srv["server_cpu_share"] * 1e6 / (players * tickrate), 3)
            if relay.get("server_cpu_share", -1) >= 0:
                row["excess_cpu_us_per_player_tick"] = round(
                    (srv["server_cpu_share"] - relay["server_cpu_share"]) * 1e6 / (players * tickrate), 3)
            # The kernel's socket work is about the same for both: the
            # user-space part is where the game logic shows by itself
            # (from clock ticks of 10 ms: a 10 s window gives 0.001).
            if srv.get("server_user_share", -1) >= 0 and relay.get("server_user_share", -1) >= 0:
                row["excess_user_us_per_player_tick"] = round(
                    (srv["server_user_share"] - relay["server_user_share"]) * 1e6 / (players * tickrate), 3)
        if srv.get("ready") != srv.get("bots") or not srv.get("bots"):
            failures.append(f"{name}: {srv.get('ready')} of {srv.get('bots')} players got in")
        if not name.startswith("join"):
            if srv.get("latency_samples", 0) == 0 or srv.get("ticks_per_s_mean", 0) < tickrate * 0.5:
                failures.append(f"{name}: no steady relay ({srv.get('ticks_per_s_mean')} ticks/s)")
            sent = srv.get("server_out_datagrams_per_s", 0)
            mirrored = relay.get("server_out_datagrams_per_s", 0)
            if not sent or abs(mirrored - sent) > 0.2 * sent:
                failures.append(f"{name}: the baseline relay sent {mirrored} datagrams/s, the server {sent}")
        if name.startswith("join"):
            per_player, last, msgs = join_floors_ms(folder, tickrate, srv.get("bots", 0),
                                                    srv.get("join_window_s", 5.0))
            row["join_floor_ms"] = round(last, 1)
            row["join_floor_per_player_ms"] = round(per_player, 1)
            row["join_messages_per_player"] = msgs
            row["join_max_vs_floor"] = ratio(srv.get("join_max_ms"), per_player)
            row["join_p50_vs_floor"] = ratio(srv.get("join_p50_ms"), per_player)
        everything[name] = row
        print_table(name, row)
    if json_path:
        with open(json_path, "w") as f:
            json.dump({"run": load(os.path.join(work, "meta.json")), "scenarios": everything}, f,
                      indent=2, sort_keys=True)
            f.write("\n")
    if check and failures:
        print("\n".join(["", "CHECK FAILED:"] + failures))
        sys.exit(1)


def fmt(v, digits=1):
    if v is None:
        return "-"
    if isinstance(v, float):
        return f"{v:.{digits}f}"
    return str(v)


def print_rows(title, lines):
    width = max(len(k) for k, _ in lines)
    print(f"\n{title}")
    print("-" * (width + 24))
    for k, v in lines:
        print(f"{k:<{width}}  {v}")


def print_idle(r):
    print_rows("idle", [
        ("server CPU with nobody on (share of one core)", fmt(r.get("server_cpu_share"), 4)),
        ("measured over (s)", fmt(r.get("window_s"), 1)),
        ("server peak RSS (MB)", fmt(r.get("server_peak_rss_mb"))),
    ])


def print_table(name, r):
    tickrate = r.get("settings", {}).get("tickrate", "-")
    lines = [
        ("players (ready/asked)", f"{r.get('ready', '-')}/{r.get('bots', '-')}"),
        ("tick rate", fmt(tickrate)),
    ]
    if name.startswith("join"):
        lines += [
            ("last empty ResourceStart (ms from start)", fmt(r.get("join_last_ms"))),
            ("floor of the last one, 96-message window (ms)", fmt(r.get("join_floor_ms"))),
            ("time to load per player p50 / max (ms)",
             f"{fmt(r.get('join_p50_ms'))} / {fmt(r.get('join_max_ms'))}"),
            ("window floor per player (ms)", fmt(r.get("join_floor_per_player_ms"))),
            ("max time to load / floor", fmt(r.get("join_max_vs_floor"), 2)),
            ("mean time to load per player (ms)", fmt(r.get("join_mean_ms"))),
            ("reliable messages per player", fmt(r.get("join_messages_per_player"))),
            ("reliable messages seen again / behind a loss (all bots)",
             f"{fmt(r.get('reliable_seen_again'))} / {fmt(r.get('reliable_behind_loss'))}"),
            ("server CPU while joining, mean / busiest second",
             f"{fmt(r.get('join_server_cpu_share'), 3)} / {fmt(r.get('join_server_cpu_busiest_share'), 3)}"),
            ("server peak RSS (MB)", fmt(r.get("server_peak_rss_mb"))),
            ("bot CPU (s)", fmt(r.get("bot_cpu_s"), 2)),
        ]
    else:
        lines += [
            ("ticks/s seen by clients (mean / p1 / min)",
             f"{fmt(r.get('ticks_per_s_mean'), 2)} / {fmt(r.get('ticks_per_s_p1'), 2)} / {fmt(r.get('ticks_per_s_min'), 2)}"),
            ("bots that saw no snapshot", fmt(r.get("bots_without_snapshots"))),
            ("relay latency p50 / p99 / max (ms)",
             f"{fmt(r.get('latency_ms_p50'))} / {fmt(r.get('latency_ms_p99'))} / {fmt(r.get('latency_ms_max'))}"),
            ("datagrams/s in / out", f"{fmt(r.get('server_in_datagrams_per_s'), 0)} / {fmt(r.get('server_out_datagrams_per_s'), 0)}"),
            ("bytes/s in / out", f"{fmt(r.get('server_in_bytes_per_s'), 0)} / {fmt(r.get('server_out_bytes_per_s'), 0)}"),
            ("snapshot entries/s (players + vehicles)",
             f"{fmt(r.get('player_entries_per_s'), 0)} + {fmt(r.get('vehicle_entries_per_s'), 0)}"),
            ("server CPU (share of one core)", fmt(r.get("server_cpu_share"), 3)),
            ("baseline relay datagrams/s / bytes/s out",
             f"{fmt(r.get('baseline_out_datagrams_per_s'), 0)} / {fmt(r.get('baseline_out_bytes_per_s'), 0)}"),
            ("baseline relay CPU (share of one core)", fmt(r.get("baseline_cpu_share"), 3)),
            ("server CPU / baseline", fmt(r.get("cpu_vs_baseline"), 2)),
            ("CPU per datagram moved, server / baseline (us)",
             f"{fmt(r.get('server_us_per_datagram'), 2)} / {fmt(r.get('baseline_us_per_datagram'), 2)}"),
            ("baseline's own count: us per datagram",
             fmt(r.get("baseline_own_cost", {}).get("us_per_datagram"), 2)),
            ("previous relay CPU (share of one core)", fmt(r.get("plain_relay_cpu_share"), 3)),
            ("previous relay: us per datagram (own count)",
             f"{fmt(r.get('plain_relay_us_per_datagram'), 2)} ({fmt(r.get('plain_relay_own_cost', {}).get('us_per_datagram'), 2)})"),
            ("baseline / previous relay", fmt(r.get("baseline_vs_plain_relay"), 2)),
            ("server CPU / previous relay", fmt(r.get("cpu_vs_plain_relay"), 2)),
            ("server CPU per player per tick (us)", fmt(r.get("server_cpu_us_per_player_tick"), 2)),
            ("  of which above the baseline (us)", fmt(r.get("excess_cpu_us_per_player_tick"), 2)),
            ("server / baseline CPU in user space (share of one core)",
             f"{fmt(r.get('server_user_share'), 3)} / {fmt(r.get('baseline', {}).get('server_user_share'), 3)}"),
            ("  user space above the baseline per player per tick (us)", fmt(r.get("excess_user_us_per_player_tick"), 2)),
            ("server CPU per snapshot entry (us)", fmt(r.get("server_cpu_us_per_entry"), 3)),
            ("server peak RSS (MB)", fmt(r.get("server_peak_rss_mb"))),
            ("bot CPU (share of one core)", fmt(r.get("bot_cpu_share"), 3)),
        ]
    print_rows(name, lines)


def flatten(prefix, value, out):
    if isinstance(value, dict):
        for k, v in value.items():
            flatten(f"{prefix}.{k}" if prefix else k, v, out)
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        out[prefix] = value


def compare(old_path, new_path):
    runs = []
    for path in (old_path, new_path):
        data = load(path)
        if not data:
            sys.exit(f"report.py: cannot read {path}")
        # Files from before the "run"/"scenarios" layout hold the scenarios
        # at the top level.
        runs.append((data.get("run", {}), data.get("scenarios", data)))
    for label, (run, _) in zip(("old", "new"), runs):
        print(f"{label}: commit {run.get('commit', '?')}, {run.get('date', '?')}, "
              f"scale {run.get('scale', '?')}, load before {run.get('load_before', '?')}")
    names = list(runs[0][1]) + [n for n in runs[1][1] if n not in runs[0][1]]
    for name in names:
        figures = []
        for _, scenarios in runs:
            flat = {}
            flatten("", scenarios.get(name, {}), flat)
            figures.append(flat)
        keys = sorted(set(figures[0]) | set(figures[1]))
        if not keys:
            continue
        width = max(len(k) for k in keys)
        print(f"\n{name}")
        print(f"{'':<{width}}  {'old':>14}  {'new':>14}  {'new/old':>8}")
        for k in keys:
            a, b = figures[0].get(k), figures[1].get(k)
            r = ratio(b, a, 3) if a is not None and b is not None else None
            print(f"{k:<{width}}  {fmt(a, 4):>14}  {fmt(b, 4):>14}  {fmt(r, 3):>8}")


if __name__ == "__main__":
    main()
