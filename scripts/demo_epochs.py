#!/usr/bin/env python3
"""The demo's account of the service's output: reads the RTCM 3 bytes the
simulated rover received, takes the time tag of every GPS MSM message (one
per output epoch) and compares them with the rover's seconds. From the first
epoch to the rover's last line one epoch a second is expected.

usage: demo_epochs.py RTCM_FILE SECONDS [IOD_CHANGE]
SECONDS is the rover's run (its first line is the stream's first epoch, GPS
second 36000 of the week); IOD_CHANGE the second of the run at which the
stream changes its metadata issue of data (default 60). Exit status 0, or 1
when no epoch came or fewer than 90 % of the expected epochs arrived."""
import sys

START = 36000  # GPS s of week of the stream's first epoch and the rover's first line
SHARE = 0.9


def crc24q(b):
    crc = 0
    for x in b:
        crc ^= x << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def epoch_seconds(data):
    """GPS seconds of week of the GPS MSM messages in data (frames with a
    valid CRC only)."""
    times, i = set(), 0
    while i + 6 <= len(data):
        n = ((data[i + 1] & 3) << 8) | data[i + 2] if data[i] == 0xD3 else -1
        end = i + n + 3
        if n < 7 or end + 3 > len(data) or crc24q(data[i:end]) != int.from_bytes(data[end:end + 3], "big"):
            i += 1
            continue
        p = data[i + 3:end]
        if 1071 <= ((p[0] << 4) | (p[1] >> 4)) <= 1077:
            times.add((int.from_bytes(p[3:7], "big") >> 2) // 1000)  # 30-bit ms of week after 24 bits
        i = end + 3
    return times


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        times = epoch_seconds(f.read())
    last = START + int(sys.argv[2]) - 1
    iod_change = int(sys.argv[3]) if len(sys.argv) == 4 else 60
    if not times:
        print("demo: no epochs: no GPS MSM message in the output")
        return 1
    first = min(times)
    inside = sorted(t for t in times if first <= t <= last)
    expected = max(last - first + 1, 1)
    gaps, prev = [], first
    for t in inside[1:] + [last + 1]:
        if t - prev > 1:
            gaps.append((prev + 1, t - 1))
        prev = t
    longest = max(gaps, key=lambda g: g[1] - g[0], default=None)
    print("demo: first epoch %d s after the stream's start" % (first - START))
    print("demo: epochs after the first: %d expected, %d received (%.1f %%)" %
          (expected, len(inside), 100.0 * len(inside) / expected))
    print("demo: the stream changed its metadata issue of data at %d s; longest gap: %s" %
          (iod_change, "none" if not longest else
           "%d s from %d s" % (longest[1] - longest[0] + 1, longest[0] - START)))
    if len(inside) < SHARE * expected:
        print("demo: FAILED: fewer than %d %% of the expected epochs arrived" % round(100 * SHARE))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
