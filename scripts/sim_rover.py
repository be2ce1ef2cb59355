#!/usr/bin/env python3
"""A simulated rover: listens on a loopback port for the service's rover
connection, sends ZDA and GGA of a fixed position once per second, starting
at a fixed UTC time (never today's), and writes every byte the service sends
back (its RTCM output on the rover connection) to a file.

usage: sim_rover.py PORT OUTFILE SECONDS [START_UTC [LAT LON HGT [AT]]]
START_UTC is "YYYY-MM-DD HH:MM:SS" (default 2026-01-04 09:59:42, the start
of the synthetic test stream: GPS week 2400, 36000 s); LAT LON HGT the
position (degrees, degrees, metres; default 48.1 11.5 500); AT the system
time (Unix seconds) of the first line, so that several rovers keep one time
line whenever their services connect (default: at once)."""
import datetime
import select
import socket
import sys
import time

LAT, LON, HGT = 48.1, 11.5, 500.0  # deg, deg, m


def with_checksum(body):
    cs = 0
    for ch in body[1:]:
        cs ^= ord(ch)
    return "%s*%02X\r\n" % (body, cs)


def deg_min(value, width):
    d = int(abs(value))
    return "%0*d%07.4f" % (width, d, (abs(value) - d) * 60.0)


def lines(t, pos=(LAT, LON, HGT)):
    lat, lon, hgt = pos
    hms = t.strftime("%H%M%S") + ".00"
    zda = "$GPZDA,%s,%02d,%02d,%04d,00,00" % (hms, t.day, t.month, t.year)
    gga = "$GPGGA,%s,%s,%s,%s,%s,1,08,1.0,%.3f,M,0.000,M,," % (
        hms, deg_min(lat, 2), "N" if lat >= 0 else "S",
        deg_min(lon, 3), "E" if lon >= 0 else "W", hgt)
    return (with_checksum(zda) + with_checksum(gga)).encode("ascii")


def main():
    if len(sys.argv) not in (4, 5, 8, 9):
        print(__doc__, file=sys.stderr)
        return 2
    port, outfile, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    start = datetime.datetime.strptime(sys.argv[4] if len(sys.argv) >= 5 else "2026-01-04 09:59:42",
                                       "%Y-%m-%d %H:%M:%S")
    pos = tuple(float(v) for v in sys.argv[5:8]) if len(sys.argv) >= 8 else (LAT, LON, HGT)
    at = float(sys.argv[8]) if len(sys.argv) == 9 else 0.0
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(1)
    srv.settimeout(30)
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        print("sim_rover: the service did not connect", file=sys.stderr)
        return 1
    received = 0
    time.sleep(max(0.0, at - time.time()))
    with open(outfile, "wb") as out:
        t0 = time.monotonic()
        for i in range(seconds):
            try:
                conn.sendall(lines(start + datetime.timedelta(seconds=i), pos))
            except OSError:
                print("sim_rover: the service closed the connection", file=sys.stderr)
                break
            until = t0 + i + 1
            while True:
                left = until - time.monotonic()
                if left <= 0:
                    break
                ready, _, _ = select.select([conn], [], [], left)
                if not ready:
                    break
                data = conn.recv(65536)
                if not data:
                    break
                out.write(data)
                received += len(data)
    conn.close()
    print("sim_rover: %d s fed, %d bytes received" % (seconds, received))
    return 0


if __name__ == "__main__":
    sys.exit(main())
