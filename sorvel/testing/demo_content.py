#!/usr/bin/python3
"""Builds the launcher's demo content in a folder, for content_server.py to
serve (the tests and `scripts/run sorvel`):

    demo_content.py OUT_DIR [--settings content_settings.json] [--video]

Layout:
  launcher/  the launcher's Config.ini and its own builds
  game0/     the first zone's game: archive, file list, files, main program
  game1/     the second zone's game
  news/      the zones' news
  video/     the background videos
  fonts/     the font variants
  tools/     the game's toolkit

Texts that name the server write "{{BASE}}" (in .ini and .json files), which
the server replaces by its own base URL.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

FOLDERS = ("launcher", "game0", "game1", "news", "video", "fonts", "tools")

# The launcher's settings and its two zones, shaped as the launcher's own
# built-in copy, every link on this server.
CONFIG_INI = """[Launcher]
Open=1
Name=Sorvel
Version=10012
UpgradeLink={{BASE}}/launcher/sorvel
MD5=
tool={{BASE}}/tools/vazaVOzozer.exe
toDesk=
home={{BASE}}/
register={{BASE}}/register
recharge=
QQ={{BASE}}/qq
Size=
Footer=
Notice=0

[Game0]
Available=1
Name=Sorvel-\u4e00\u533a
Type=
Text=
DownloadLink={{BASE}}/parser?url=https://pan.example.com/s/sorvel-game0
Link1={{BASE}}/game0/
Link2=
FolderName=Sorvel
ExePath=System-Sorvel\\Lineage2.exe
Paramete=
BackImage=1.png
UpGradeLink={{BASE}}/game0/upgrade/FileList.txt
UpgradePath={{BASE}}/game0/upgrade/
BotDownloadLink=
BotFileName=
DunDownloadLink={{BASE}}/game0/cdn/Lineage2.exe
DunFileName=System-Sorvel\\Lineage2.exe

[Game1]
Available=1
Name=Sorvel-\u4e8c\u533a
DownloadLink={{BASE}}/parser?url=https://pan.example.com/s/sorvel-game1#game1
UpGradeLink={{BASE}}/game1/upgrade2/FileList.txt
UpgradePath={{BASE}}/game1/upgrade2/
FolderName=Sorvel_h5
ExePath=system_H5\\Lineage2.exe
"""

# The font variants the settings menu offers, each a DejaVu face.
FONT_VARIANTS = {
    "ali": "DejaVuSans.ttf",
    "mingliu": "DejaVuSerif.ttf",
    "wenkai": "DejaVuSans-Bold.ttf",
    "xihei": "DejaVuSansMono.ttf",
}
DEJAVU = "/usr/share/fonts/truetype/dejavu"


# The toolkit stands in for the game's own: it notes that it started.
TOOLKIT = """#!/bin/sh
date >> "$(dirname "$0")/toolkit-started.txt"
"""


def toolkit(out):
    path = os.path.join(out, "tools", "vazaVOzozer.exe")
    with open(path, "w", encoding="utf-8") as f:
        f.write(TOOLKIT)
    os.chmod(path, 0o755)


def videos(out, seconds=4):
    """The zones' background videos, 650 x 375: a test pattern with a tone,
    as Windows Media (zone 0) and MPEG-4 (zone 1). Made with Debian's ffmpeg."""
    pattern = ["-f", "lavfi", "-i", f"testsrc2=size=650x375:rate=25:duration={seconds}"]
    tone = ["-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}"]
    for name, codecs in (("zone0.wmv", ["-c:v", "wmv2", "-c:a", "wmav2"]),
                         ("zone1.mp4", ["-c:v", "mpeg4", "-c:a", "aac"])):
        subprocess.run(["ffmpeg", "-v", "error", "-y", *pattern, *tone, *codecs,
                        os.path.join(out, "video", name)], check=True)


def launcher_config(out):
    with open(os.path.join(out, "launcher", "Config.ini"), "w", encoding="utf-8", newline="\r\n") as f:
        f.write(CONFIG_INI)


def fonts(out):
    for variant, face in FONT_VARIANTS.items():
        folder = os.path.join(out, "fonts", variant)
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(os.path.join(DEJAVU, face), os.path.join(folder, "l2font.ttf"))


def build(out, settings, video=False):
    """Each part of the tree is built by one function of its own."""
    for name in FOLDERS:
        os.makedirs(os.path.join(out, name), exist_ok=True)
    launcher_config(out)
    fonts(out)
    toolkit(out)
    if video:
        videos(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="the folder to fill (created when missing)")
    parser.add_argument("--settings", help="the build's content settings (JSON)")
    parser.add_argument("--video", action="store_true",
                        help="also make the background videos (ffmpeg, a few seconds)")
    args = parser.parse_args()
    settings = {}
    if args.settings:
        with open(args.settings, encoding="utf-8") as f:
            settings = json.load(f)
    build(args.out, settings, args.video)
    return 0


if __name__ == "__main__":
    sys.exit(main())
