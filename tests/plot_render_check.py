#!/usr/bin/env python3
"""vpihost plot's picture as a person sees it: a collection CSV drawn to SVG
and to HTML, each opened in headless Chromium and saved as a PNG, whose
pixels must show one row of records per gate, the gap in a gate's records,
the records-lost event across its station's rows, the calls before and the
results after each station's records, all at the times of their stamps.

Usage: plot_render_check.py BUILD_DIR [KEEP_DIR]
KEEP_DIR keeps the CSV, the pictures and the PNGs. Exit status 77 (skipped)
only when Chromium is missing and VPIKTX_NO_INSTALL=1."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

# The marks' colours, as the picture's legend gives them.
RECORD = (31, 95, 191)
GAP = (244, 213, 141)
LOST = (255, 127, 14)
CALL = (123, 63, 191)
COLLECTED = (44, 160, 44)
FAILED = (214, 39, 40)

# Station 01: dialled, a gate collected every minute but for 35 minutes
# lost in an overflow, a second gate (a name to escape) every three minutes,
# collected. Station 02 calls in during 01's gap, and its call fails.
def fixture():
    rows = ["kind,station,file,gate,stamp,value,text",
            "call,01,,,2026-03-05 10:00:00,,dial"]
    for m in list(range(1, 7)) + list(range(40, 45)):
        rows.append("record,01,1,S01_J10,2026-03-05 10:%02d:30,%d," % (m, m % 7))
    for m in range(1, 45, 3):
        rows.append('record,01,2,"S01_T&<x>",2026-03-05 10:%02d:00,%g,' % (m, 20 + m / 10))
    rows.append("lost,01,1,,2026-03-05 10:20:00,,overflow probably records lost")
    rows.append('result,01,,,2026-03-05 10:46:00,,"collected, 26 records logged"')
    rows.append("call,02,,,2026-03-05 10:10:00,,answer")
    for s in range(30, 271, 30):
        rows.append("record,02,,S02_J10,2026-03-05 10:%02d:%02d,%d," % (10 + s // 60, s % 60, s))
    rows.append('result,02,,,2026-03-05 10:16:00,,"failed: the modem answered ""NO CARRIER"""')
    return "\n".join(rows) + "\n"


def read_png(path):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("%s is not a PNG" % path)
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise ValueError("PNG depth %d colour %d interlace %d" % (depth, colour, interlace))
            bpp = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    out = []
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if f == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 255
        elif f == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 255
        elif f == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
        elif f == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        out.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, out


def near(p, colour, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(p, colour))


def svg_size(svg):
    head = open(svg, encoding="utf-8").read(400)
    w = int(head.split('width="', 1)[1].split('"', 1)[0])
    h = int(head.split('height="', 1)[1].split('"', 1)[0])
    return w, h


def screenshot(chromium, page, png, size, profile):
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--hide-scrollbars", "--force-device-scale-factor=1",
            "--window-size=%d,%d" % size, "--screenshot=" + png, "file://" + page]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if r.returncode != 0 or not os.path.exists(png):
        raise RuntimeError("chromium failed (%d): %s" % (r.returncode, r.stdout.decode(errors="replace")))


class Picture:
    def __init__(self, png):
        self.w, self.h, self.px = read_png(png)

    def columns(self, colour, y0, y1, x0=0, x1=None):
        """x of the columns holding colour between rows y0 and y1."""
        x1 = self.w if x1 is None else x1
        return [x for x in range(x0, x1) if any(near(self.px[y][x], colour) for y in range(y0, y1))]

    def record_rows(self):
        """(top, bottom, left, right) of each band of record pixels that spans
        the time axis, top to bottom (a legend's short sample is not one)."""
        spans = []
        for y in range(self.h):
            xs = [x for x in range(self.w) if near(self.px[y][x], RECORD)]
            spans.append((min(xs), max(xs)) if xs else None)
        bands, y = [], 0
        while y < self.h:
            if spans[y] is None:
                y += 1
                continue
            top = y
            while y < self.h and spans[y] is not None:
                y += 1
            left = min(s[0] for s in spans[top:y])
            right = max(s[1] for s in spans[top:y])
            if right - left > 40:
                bands.append((top, y, left, right))
        return bands


def check(pic, name):
    faults = []

    def expect(ok, what):
        if not ok:
            faults.append("%s: %s" % (name, what))
        return ok

    rows = pic.record_rows()
    if not expect(len(rows) == 3, "%d rows of records, 3 gates expected: %s" % (len(rows), rows)):
        return faults
    j10, t, s02 = rows
    st01 = (j10[0], t[1])  # station 01's rows, top to bottom
    mid = lambda r: (r[0] + r[1]) // 2

    # The gap: the widest run of columns without a record in S01_J10's row
    # is filled with the gap's colour, and the other rows have none.
    xs = pic.columns(RECORD, j10[0], j10[1])
    runs = [(a, b) for a, b in zip(xs, xs[1:]) if b - a > 1]
    g0, g1 = max(runs, key=lambda r: r[1] - r[0])
    expect(g1 - g0 > (j10[3] - j10[2]) / 2, "S01_J10's gap covers %d of %d columns" % (g1 - g0, j10[3] - j10[2]))
    gap_cols = pic.columns(GAP, j10[0], j10[1], g0, g1)
    expect(len(gap_cols) > (g1 - g0) * 0.8, "gap colour in %d of S01_J10's %d gap columns" % (len(gap_cols), g1 - g0))
    for r, n in ((t, "S01_T&<x>"), (s02, "S02_J10")):
        expect(not pic.columns(GAP, r[0] + 2, r[1] - 2, r[2], r[3]), "a gap marked in %s's row" % n)

    # Station 02's records came during 01's gap: the same times, the same columns.
    expect(g0 < s02[2] and s02[3] < g1, "S02_J10's records %s not within 01's gap %s" % (s02[2:], (g0, g1)))

    # The records-lost event: one line crossing both rows of station 01 in
    # its gap, at 10:20 (13.5 of the 34 minutes from 10:06:30 to 10:40:30),
    # none in 02's row.
    lost = pic.columns(LOST, mid(j10), mid(j10) + 1)
    if expect(lost, "no records-lost mark in S01_J10's row"):
        x = sum(lost) / len(lost)
        expect(pic.columns(LOST, mid(t), mid(t) + 1, int(x) - 2, int(x) + 3), "the records-lost mark does not cross S01_T&<x>'s row")
        want = g0 + (g1 - g0) * (13.5 / 34)
        expect(abs(x - want) < (g1 - g0) * 0.08, "records-lost mark at x=%d, about %d expected" % (x, want))
    expect(not pic.columns(LOST, s02[0], s02[1]), "a records-lost mark in station 02's row")

    # Calls before the records, results after, in each station's rows.
    for (top, bottom), first, last, result, label in (
            (st01, j10[2], j10[3], COLLECTED, "01"), ((s02[0], s02[1]), s02[2], s02[3], FAILED, "02")):
        calls = pic.columns(CALL, top, bottom)
        expect(calls and max(calls) < first, "station %s: call marks %s, before x=%d expected" % (label, calls[:4], first))
        ends = pic.columns(result, top, bottom)
        expect(ends and min(ends) > last, "station %s: result marks %s, after x=%d expected" % (label, ends[:4], last))
    # 02's call (10:10) is after 01's (10:00), its failure (10:16) before 01's end (10:46).
    c01, c02 = pic.columns(CALL, *st01), pic.columns(CALL, s02[0], s02[1])
    if c01 and c02:
        expect(min(c01) < min(c02), "02's call drawn before 01's")
    f02 = pic.columns(FAILED, s02[0], s02[1])
    if f02:
        expect(max(f02) < j10[3], "02's result drawn after 01's last record")
    expect(not pic.columns(FAILED, *st01), "a failed result in station 01's rows")
    return faults


def main():
    build = os.path.abspath(sys.argv[1])
    keep = sys.argv[2] if len(sys.argv) > 2 else None
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        if os.environ.get("VPIKTX_NO_INSTALL") == "1":
            print("SKIPPED: no chromium (VPIKTX_NO_INSTALL=1): the plot's picture is not checked")
            return 77
        print("FAIL: no chromium: scripts/install-deps.sh tests installs it")
        return 1
    work = tempfile.mkdtemp(prefix="plot-render-")
    try:
        csv = os.path.join(work, "collection.csv")
        with open(csv, "w", encoding="utf-8") as f:
            f.write(fixture())
        svg, html = os.path.join(work, "collection.svg"), os.path.join(work, "collection.html")
        r = subprocess.run([os.path.join(build, "vpihost"), "plot", csv, "--svg", svg, "--html", html],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        print(r.stdout.decode(errors="replace"), end="")
        if r.returncode != 0:
            print("FAIL: vpihost plot exited with status %d" % r.returncode)
            return 1
        size = svg_size(svg)
        faults = []
        for page in (svg, html):
            png = page + ".png"
            # The page's own margin around the picture.
            shot = size if page == svg else (size[0] + 40, size[1] + 400)
            screenshot(chromium, page, png, shot, os.path.join(work, "profile-" + os.path.basename(page)))
            faults += check(Picture(png), os.path.basename(page))
        if keep:
            os.makedirs(keep, exist_ok=True)
            for name in os.listdir(work):
                if not name.startswith("profile-"):
                    shutil.copy(os.path.join(work, name), keep)
        for f in faults:
            print("FAIL: " + f)
        if faults:
            return 1
        print("plot render check: svg and html show the rows, the gap, the lost event, the calls and results")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
