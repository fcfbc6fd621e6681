"""scripts/soak-host's picture: the host's resident memory by session, from
its CSV, as an SVG of its own (no plotting library needed).

    soak_plot.py rss.csv rss.svg
"""
import csv
import sys

WIDTH, HEIGHT = 960, 540
LEFT, RIGHT, TOP, BOTTOM = 80, 30, 50, 60
SERIES = [("rss_kib", "#1f5fbf", "resident after the session"),
          ("anon_kib", "#d07020", "of it anonymous"),
          ("peak_kib", "#9aa8bd", "largest while it ran")]


def nice_step(span, count):
    raw = span / count
    for step in (1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000):
        if step >= raw:
            return step
    return 1000 * (int(raw / 1000) + 1)


def main(source, target):
    rows = list(csv.DictReader(open(source)))
    if not rows:
        sys.exit("soak_plot.py: no sessions in " + source)
    n = [int(r["session"]) for r in rows]
    mib = {key: [int(r[key]) / 1024 for r in rows] for key, _, _ in SERIES}
    top = max(max(v) for v in mib.values()) * 1.25  # room for the legend above the lines
    step = nice_step(top, 8)
    ymax = step * (int(top / step) + 1)
    xmax = max(n[-1], 2)
    w, h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM

    def x(v):
        return LEFT + w * (v - 1) / (xmax - 1)

    def y(v):
        return TOP + h * (1 - v / ymax)

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
           f'font-family="sans-serif" font-size="13">',
           f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
           f'<text x="{WIDTH / 2}" y="28" text-anchor="middle" font-size="16">'
           f'quillet --agent: resident memory by session ({len(rows)} sessions)</text>']
    for i in range(int(ymax / step) + 1):
        v = i * step
        out.append(f'<line x1="{LEFT}" x2="{LEFT + w}" y1="{y(v):.1f}" y2="{y(v):.1f}" stroke="#e4e4e4"/>')
        out.append(f'<text x="{LEFT - 8}" y="{y(v) + 4:.1f}" text-anchor="end">{v} MiB</text>')
    xstep = nice_step(xmax, 10)
    for v in [1] + list(range(xstep, xmax + 1, xstep)):
        out.append(f'<line x1="{x(v):.1f}" x2="{x(v):.1f}" y1="{TOP}" y2="{TOP + h}" stroke="#f0f0f0"/>')
        out.append(f'<text x="{x(v):.1f}" y="{TOP + h + 18}" text-anchor="middle">{v}</text>')
    out.append(f'<text x="{LEFT + w / 2}" y="{HEIGHT - 15}" text-anchor="middle">session</text>')
    for i, (key, colour, label) in enumerate(reversed(SERIES)):
        points = " ".join(f"{x(s):.1f},{y(v):.1f}" for s, v in zip(n, mib[key]))
        out.append(f'<polyline points="{points}" fill="none" stroke="{colour}" stroke-width="2"/>')
    for r, s in zip(rows, n):
        if r["files"] == "1":
            out.append(f'<circle cx="{x(s):.1f}" cy="{y(int(r["rss_kib"]) / 1024):.1f}" r="3" fill="#1f5fbf"/>')
    # The legend over the lines, readable where they run through it.
    out.append(f'<rect x="{LEFT + 6}" y="{TOP + 2}" width="230" height="{18 * (len(SERIES) + 1) + 8}" '
               f'fill="white" fill-opacity="0.85" stroke="#d0d0d0"/>')
    for i, (key, colour, label) in enumerate(SERIES):
        ly = TOP + 16 + 18 * i
        out.append(f'<line x1="{LEFT + 14}" x2="{LEFT + 40}" y1="{ly - 4}" y2="{ly - 4}" stroke="{colour}" stroke-width="2"/>')
        out.append(f'<text x="{LEFT + 46}" y="{ly}">{label}</text>')
    out.append(f'<circle cx="{LEFT + 27}" cy="{TOP + 16 + 18 * len(SERIES) - 4}" r="3" fill="#1f5fbf"/>')
    out.append(f'<text x="{LEFT + 46}" y="{TOP + 16 + 18 * len(SERIES)}">a session with files</text>')
    out.append("</svg>")
    with open(target, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
