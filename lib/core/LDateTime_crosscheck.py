#!/usr/bin/env python3
"""Cross-checks LDateTime against Python's datetime and zoneinfo.

Usage: LDateTime_crosscheck.py TOOL [COUNT]

Runs TOOL (LDateTimeCrossCheck) once per time zone with COUNT random times in all (default
100000, spread over the zones) and every minute of the two hours around each daylight-saving
transition of 2024, and compares each text form, setter, time of day, week day and month step
with what Python computes. Exits 1 listing the first disagreements.
"""
import random
import subprocess
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

ZONES = ["Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu"]
FIRST = int(datetime(1900, 1, 1, tzinfo=timezone.utc).timestamp())
LAST = int(datetime(2199, 12, 31, tzinfo=timezone.utc).timestamp())


def transitions(zone, year):
    """The instants of year at which the zone's offset changes."""
    found = []
    t = int(datetime(year, 1, 1, tzinfo=timezone.utc).timestamp())
    end = int(datetime(year + 1, 1, 1, tzinfo=timezone.utc).timestamp())
    step = 1800
    offset = lambda s: datetime.fromtimestamp(s, zone).utcoffset()
    while t < end:
        if offset(t) != offset(t + step):
            low, high = t, t + step
            while high - low > 1:
                mid = (low + high) // 2
                if offset(mid) == offset(low):
                    low = mid
                else:
                    high = mid
            found.append(high)
        t += step
    return found


def add_months(local, months):
    month = local.month - 1 + months
    year = local.year + month // 12
    month %= 12
    day = local.day
    while True:
        try:
            return local.replace(year=year, month=month + 1, day=day)
        except ValueError:
            day -= 1


def exists(naive, zone):
    """False for a wall-clock time inside a daylight-saving gap."""
    aware = naive.replace(tzinfo=zone)
    back = aware.astimezone(timezone.utc).astimezone(zone).replace(tzinfo=None)
    return back == naive


def instants_of(naive, zone):
    """The times whose wall clock reads naive (two in a repeated hour)."""
    return {int(naive.replace(tzinfo=zone, fold=f).timestamp()) for f in (0, 1)
            if exists(naive, zone)}


def check_zone(tool, name, times, rng, problems):
    zone = ZoneInfo(name)
    months = [rng.randint(-30, 30) for _ in times]
    text = "".join(f"{t} {m}\n" for t, m in zip(times, months))
    run = subprocess.run([tool], input=text, capture_output=True, text=True, check=True,
                         env={"TZ": name, "LC_ALL": "C"})
    lines = run.stdout.splitlines()
    if len(lines) != len(times):
        problems.append(f"{name}: {len(lines)} lines for {len(times)} times")
        return
    for t, m, line in zip(times, months, lines):
        f = line.split("|")
        local = datetime.fromtimestamp(t, zone)
        utc = datetime.fromtimestamp(t, timezone.utc)
        naive = local.replace(tzinfo=None)
        year = f"{local.year:04d}"
        expected = [
            f"{year}-{local.month:02d}-{local.day:02d}",
            f"{local.hour:02d}:{local.minute:02d}:{local.second:02d}",
            f"{year}-{local.month:02d}-{local.day:02d} {local.hour:02d}:{local.minute:02d}",
            f"{local.hour:02d}:{local.minute:02d}",
            f"{local.hour:02d}-{local.minute:02d}-{local.second:02d}",
            f"{year}-{local.month:02d}",
            utc.strftime("%Y-%m-%d %H:%M:%S").rjust(19, "0"),
            f"{year}-{local.month:02d}-{local.day:02d} "
            f"{local.hour:02d}:{local.minute:02d}:{local.second:02d}",
            f"{local.month:02d}/{local.day:02d}/{local.year % 100:02d}",
            str(local.hour * 3600 + local.minute * 60 + local.second),
            str(1 << ((local.weekday() + 1) % 7)),
        ]
        names = ["date", "time", "date HH:MM", "HH:MM", "HH-MM-SS", "YYYY-MM", "UTC", "local",
                 "local order", "day time", "week day"]
        for i, want in enumerate(expected):
            if f[i] != want:
                problems.append(f"{name} {t}: {names[i]} {f[i]!r}, Python {want!r}")
        # A wall-clock time read back names the same instant, or its twin in a repeated hour.
        candidates = instants_of(naive, zone)
        for i, setter in ((11, "SetDateTime(date, time)"),
                          (12, "SetDateYYYYHMMHDDTimeHHCMMCSS"),
                          (14, "SetDateTime(six fields)")):
            if int(f[i]) not in candidates:
                problems.append(f"{name} {t}: {setter} {f[i]}, Python {sorted(candidates)}")
        if int(f[13]) != t:
            problems.append(f"{name} {t}: SetDateTimeUTC {f[13]}, Python {t}")
        target = add_months(naive, m)
        if exists(target, zone) and int(f[15]) not in instants_of(target, zone):
            problems.append(f"{name} {t}: AdjustByMonths({m}) {f[15]}, Python {target}")


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(sys.argv) >= 2 else 64
    tool = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    rng = random.Random(20240229)
    problems = []
    checked = 0
    for name in ZONES:
        times = [rng.randint(FIRST, LAST) for _ in range(count // len(ZONES))]
        edges = transitions(ZoneInfo(name), 2024)
        if name != "Asia/Kathmandu" and len(edges) != 2:
            problems.append(f"{name}: {len(edges)} transitions in 2024")
        for edge in edges:
            times += [edge + 60 * k for k in range(-120, 121)]
            times += [edge - 1, edge + 1]
        times = [t for t in times if t not in (0, -1)]
        check_zone(tool, name, times, rng, problems)
        checked += len(times)
    print(f"checked {checked} times in {len(ZONES)} zones: {len(problems)} disagreements")
    for p in problems[:40]:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
