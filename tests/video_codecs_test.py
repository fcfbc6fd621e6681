"""H.265 and AV1 from a host whose software encoders were asked for:
quillet-xpattern runs an Xvfb with one 1280 x 720 monitor,
`QUILLET_SOFTWARE_ENCODERS=h265,av1 quillet --agent` runs on it, and
quillet-connect asks through quillet-relay for H.265, then (a second
session) for AV1, decoding each.

Checks, for each codec: the Hello offers ["h264", "h265", "av1"]; the
stream's `encoder` event names that codec and the software encoder, not
hardware; more than 60 frames decode without an error; the snapshot shows
below the changing band the still picture drawn on the monitor (PSNR of at
least 35 dB).
"""
import os
import sys

from processes import (BOUND, Controller, Failed, controller_args, host_code, host_folder, run_test, start_agent,
                       start_relay, start_xpattern, stop, wait_for)
from video_streams_test import psnr_below, read_ppm

PROGRAM, RELAY, CONNECT, XPATTERN = sys.argv[1:5]
PAIRING = "271828"
WIDTH, HEIGHT = 1280, 720
STILL_FROM = HEIGHT // 8 + 16
FRAMES = 60
ENCODERS = {"h265": "libx265", "av1": "libaom-av1"}


def session(work, address, fingerprint, code, codec):
    frames_dir = os.path.join(work, f"frames-{codec}")
    c = Controller(CONNECT, controller_args(work, address, fingerprint, code) +
                   ["--pairing", PAIRING, "--decode", "--codec", codec, "--snapshot", frames_dir],
                   open(os.path.join(work, "connect.log"), "a"))
    try:
        c.connected()
        hello = c.event("hello")
        if hello["codecs"] != ["h264", "h265", "av1"]:
            raise Failed(f"the Hello offers {hello['codecs']}")
        encoder = c.wait(lambda k, v: k == "event" and v["type"] == "encoder", "encoder event")
        if (encoder["codec"], encoder["name"], encoder["hardware"], encoder["width"], encoder["height"]) != \
                (codec, ENCODERS[codec], False, WIDTH, HEIGHT):
            raise Failed(f"the {codec} stream's encoder: {encoder}")
        # A loaded machine's software encoder may give a frame a second.
        c.wait(lambda k, v: k == "stream" and v["frames"] > FRAMES and v["codec"] == codec,
               f"more than {FRAMES} {codec} frames", limit=3 * BOUND)
        with c.cond:
            errors = [v for k, v in c.lines if k == "stream" and v["errors"]]
        if errors:
            raise Failed(f"{codec} decoding errors: {errors}")
        w, h, shown = read_ppm(os.path.join(frames_dir, "stream-0.ppm"))
        _, _, drawn = read_ppm(os.path.join(work, "still-0.ppm"))
        if (w, h) != (WIDTH, HEIGHT):
            raise Failed(f"the {codec} snapshot is {w}x{h}")
        psnr = psnr_below(shown, drawn, w, STILL_FROM)
        if psnr < 35:
            raise Failed(f"the {codec} snapshot is not the monitor's still picture: {psnr:.1f} dB")
        c.interrupt()
    finally:
        stop(c.proc)


def main():
    def body(work, procs):
        display = start_xpattern(XPATTERN, procs, "--monitors", "1", "--size", f"{WIDTH}x{HEIGHT}", "--fps", "30",
                                 "--stills", work)

        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        _, agent_log = start_agent(program, work, procs, display, QUILLET_SOFTWARE_ENCODERS="h265,av1")
        code = host_code(agent_log)
        for codec in ("h265", "av1"):
            session(work, address, fingerprint, code, codec)
        wait_for(agent_log, r"available codecs list=\"\[H264, H265, AV1\]\"")
        print("1 passed, 0 failed")
        return 0

    return run_test("quillet-codecs-", body)


if __name__ == "__main__":
    sys.exit(main())
