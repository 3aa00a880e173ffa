"""Turns the figures that bench/run gathered into one table per scenario and,
optionally, one JSON file:

    report.py WORKDIR TICKRATE CLIENT_MB JSON_PATH CHECK SCENARIO...

With CHECK 1 the exit status is 1 unless every bot got in and every steady
scenario saw states relayed at about the tick rate."""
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


def join_floor_ms(folder, tickrate, bots, join_window):
    """The least time the last player can take to get its empty ResourceStart:
    it connects at the end of the join window, and each round of 96 messages
    needs at least one tick."""
    client = os.path.join(folder, "resources", "bench", "client")
    messages = 3  # Welcome, ResourceStart "bench", ResourceStart ""
    if os.path.isdir(client):
        for name in sorted(os.listdir(client)):
            size = os.path.getsize(os.path.join(client, name))
            payload = 2 + len("bench") + 2 + len("client/" + name) + size
            messages += 1 if payload <= PIECE else math.ceil(payload / PIECE)
    rounds = math.ceil(messages / WINDOW)
    last_connect = join_window * (bots - 1) / max(1, bots) * 1000.0
    return last_connect + rounds * 1000.0 / tickrate, messages


def main():
    work, tickrate, json_path = sys.argv[1], float(sys.argv[2]), sys.argv[4]
    check = sys.argv[5] == "1"
    scenarios = sys.argv[6:]
    failures = []
    everything = {}
    for name in scenarios:
        folder = os.path.join(work, name)
        srv = load(os.path.join(folder, "server.json"))
        relay = load(os.path.join(folder, "relay.json"))
        rss = load(os.path.join(folder, "rss.json")).get("server_peak_rss_kb", 0)
        row = dict(srv)
        row["server_peak_rss_mb"] = round(rss / 1024.0, 1)
        if relay:
            row["baseline_cpu_share"] = relay.get("server_cpu_share")
            row["baseline_out_datagrams_per_s"] = relay.get("server_out_datagrams_per_s")
            row["baseline_out_bytes_per_s"] = relay.get("server_out_bytes_per_s")
            base = relay.get("server_cpu_share") or 0
            row["cpu_vs_baseline"] = round(srv.get("server_cpu_share", 0) / base, 3) if base > 0 else None
        entries = srv.get("player_entries_per_s", 0) + srv.get("vehicle_entries_per_s", 0)
        if entries > 0 and srv.get("server_cpu_share", -1) >= 0:
            row["server_cpu_us_per_entry"] = round(srv["server_cpu_share"] * 1e6 / entries, 3)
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
            floor, msgs = join_floor_ms(folder, tickrate, srv.get("bots", 0), srv.get("join_window_s", 5.0))
            row["join_floor_ms"] = round(floor, 1)
            row["join_messages_per_player"] = msgs
        everything[name] = row
        print_table(name, row)
    if json_path:
        with open(json_path, "w") as f:
            json.dump(everything, f, indent=2, sort_keys=True)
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


def print_table(name, r):
    lines = [
        ("players (ready/asked)", f"{r.get('ready', '-')}/{r.get('bots', '-')}"),
    ]
    if name.startswith("join"):
        lines += [
            ("last empty ResourceStart (ms from start)", fmt(r.get("join_last_ms"))),
            ("floor from the 96-message window (ms)", fmt(r.get("join_floor_ms"))),
            ("mean time to load per player (ms)", fmt(r.get("join_mean_ms"))),
            ("reliable messages per player", fmt(r.get("join_messages_per_player"))),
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
            ("server CPU per snapshot entry (us)", fmt(r.get("server_cpu_us_per_entry"), 3)),
            ("server peak RSS (MB)", fmt(r.get("server_peak_rss_mb"))),
            ("bot CPU (share of one core)", fmt(r.get("bot_cpu_share"), 3)),
        ]
    width = max(len(k) for k, _ in lines)
    print(f"\n{name}")
    print("-" * (width + 24))
    for k, v in lines:
        print(f"{k:<{width}}  {v}")


if __name__ == "__main__":
    main()
