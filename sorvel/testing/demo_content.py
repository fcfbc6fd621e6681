#!/usr/bin/python3
"""Builds the launcher's demo content in a folder, for content_server.py to
serve (the tests and `scripts/run sorvel`):

    demo_content.py OUT_DIR [--settings content_settings.json] [--video] [--demo-game PROGRAM]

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
import random
import shutil
import subprocess
import sys
import zlib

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
    for name, codecs in (("zone0.wmv", ["-c:v", "wmv2", "-b:v", "2M", "-c:a", "wmav2"]),
                         ("zone1.mp4", ["-c:v", "mpeg4", "-q:v", "3", "-c:a", "aac"])):
        subprocess.run(["ffmpeg", "-v", "error", "-y", *pattern, *tone, *codecs,
                        os.path.join(out, "video", name)], check=True)


# The file lists' check value: CRC-32 from a seed, then XORed with a mask,
# as the launcher's build sets them (content_settings.json may change them).
FILE_LIST_CRC_SEED = 0x4C324C41
FILE_LIST_CRC_MASK = 0x5EC0A11D
DEMO_VERSION = "1.0.3"

# Each zone's game: its folder under game<N>/, the archive that installs it,
# the upgrade folder its file list lives in, and the program's folder.
GAMES = (
    {"zone": "game0", "archive": "Client.7z", "type": "7z", "upgrade": "upgrade",
     "system": "System-Sorvel", "link": "/parser?url=https://pan.example.com/s/sorvel-game0"},
    {"zone": "game1", "archive": "Client_h5.zip", "type": "zip", "upgrade": "upgrade2",
     "system": "system_H5", "link": "/parser?url=https://pan.example.com/s/sorvel-game1"},
)


def game_files(system, version):
    """The demo game's files at a version: a few small texts and a filler of
    random bytes, so the archive is over 1 MiB (smaller ones never count as
    complete in tmp/)."""
    filler = random.Random(version.split(".")[0]).randbytes(1100 * 1024)
    return {
        system + "/l2.ini": "[Game]\r\nVersion=%s\r\nLanguage=zh\r\n" % version,
        system + "/L2 Text/read me.txt": "demo game %s\n" % version,
        "Data/maps/world.dat": ("map tiles %s\n" % version) * 64,
        "Data/filler.dat": filler,
    }


def write_tree(folder, files):
    for name, content in files.items():
        path = os.path.join(folder, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode("utf-8"))


def file_list(files, version, seed, mask):
    """";VERSION=<v>" then "|<path>+<value>" per file, '\\' as separator."""
    parts = [";VERSION=" + version]
    for name in sorted(files):
        data = files[name]
        data = data if isinstance(data, bytes) else data.encode("utf-8")
        parts.append("%s+%d" % (name.replace("/", "\\"), zlib.crc32(data, seed) ^ mask))
    return "|".join(parts)


def games(out, settings):
    """Per zone: the archive of an older build (so the update after the
    install repairs something), the current files with their list and
    version.txt, and the resolver's redirect to the archive."""
    seed = int(settings.get("file_list_crc_seed", FILE_LIST_CRC_SEED))
    mask = int(settings.get("file_list_crc_mask", FILE_LIST_CRC_MASK))
    rules = {}
    for game in GAMES:
        zone = os.path.join(out, game["zone"])
        old = os.path.join(zone, "_old")
        write_tree(old, game_files(game["system"], "1.0.2"))
        archive = os.path.join(zone, game["archive"])
        subprocess.run(["7zz", "a", "-t" + game["type"], "-mx1", archive, "."], cwd=old, check=True,
                       stdout=subprocess.DEVNULL)
        shutil.rmtree(old)
        current = game_files(game["system"], DEMO_VERSION)
        upgrade = os.path.join(zone, game["upgrade"])
        write_tree(upgrade, current)
        with open(os.path.join(upgrade, "FileList.txt"), "w", encoding="utf-8") as f:
            f.write(file_list(current, DEMO_VERSION, seed, mask))
        with open(os.path.join(upgrade, "version.txt"), "w", encoding="utf-8") as f:
            f.write(DEMO_VERSION + "\n")
        rules[game["link"]] = {"redirect": "/%s/%s" % (game["zone"], game["archive"])}
    # The cloud drive's resolver answers each game's link with a redirect to
    # its archive.
    return rules


# Without the built sorvel-demo-game, the main program is a script that
# notes its start the same way.
DEMO_GAME_SCRIPT = """#!/bin/sh
echo "started $* cwd=$(pwd)" | tee -a demo_game.log
exec sleep 86400
"""


def main_program(out, demo_game):
    """The game's main program, kept current from game0/cdn/ by the launcher."""
    path = os.path.join(out, "game0", "cdn", "Lineage2.exe")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if demo_game:
        shutil.copyfile(demo_game, path)
    else:
        with open(path, "w", encoding="utf-8") as f:
            f.write(DEMO_GAME_SCRIPT)


def launcher_config(out):
    with open(os.path.join(out, "launcher", "Config.ini"), "w", encoding="utf-8", newline="\r\n") as f:
        f.write(CONFIG_INI)


def fonts(out):
    for variant, face in FONT_VARIANTS.items():
        folder = os.path.join(out, "fonts", variant)
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(os.path.join(DEJAVU, face), os.path.join(folder, "l2font.ttf"))


# The zones' news. Zone 0's is the news API (served from news.json behind
# the API's own path), zone 1's a static file under its folder "h5" that
# lists its items under "items". Dates come in each form the launcher
# knows, and in others; some items have no link (zone 1's then open its
# notice page). An item without a link says so with an empty "url", and
# only the last item writes "link": the launcher would take a later item's.
ZONE0_NEWS = {
    "code": 0,
    "news": [
        {"title": "\u4e00\u533a\u65b0\u670d\u5f00\u542f", "date": "2024-03-05",
         "url": "{{BASE}}/news/articles/zone0-1.html"},
        {"title": "\u7ef4\u62a4\u516c\u544a", "date": "2024-3-8", "url": ""},
        {"title": "\u6625\u5b63\u6d3b\u52a8", "date": "2024\u5e743\u670812\u65e5",
         "url": "{{BASE}}/news/articles/zone0-3.html"},
        {"title": "\u66f4\u65b0\u8bf4\u660e", "date": "\u6628\u5929", "url": ""},
        {"title": "\u5f80\u671f\u56de\u987e", "date": "2023-12-30",
         "link": "{{BASE}}/news/articles/zone0-5.html"},
    ],
}
ZONE1_NEWS = {
    "items": [
        {"title": "\u4e8c\u533a\u5f00\u670d\u516c\u544a", "date": "2024-04-01",
         "url": "{{BASE}}/news/articles/zone1-1.html"},
        {"title": "\u4e8c\u533a\u5145\u503c\u8bf4\u660e", "date": "2024\u5e744\u67082\u65e5", "url": ""},
        {"title": "\u4e8c\u533a\u7ef4\u62a4", "date": "2024-4-9"},
    ],
}


def news(out):
    """Both zones' news, the pages their links open and the API's path."""
    def write(path, value):
        full = os.path.join(out, "news", *path.split("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            # Non-ASCII text as \u escapes, as the operator's site writes it.
            json.dump(value, f, ensure_ascii=True, indent=1)
    write("api/launcher/news.json", ZONE0_NEWS)
    write("notice/h5/news.json", ZONE1_NEWS)
    articles = os.path.join(out, "news", "articles")
    os.makedirs(articles, exist_ok=True)
    for name in ("zone0-1", "zone0-3", "zone0-5", "zone1-1", "notice-h5"):
        with open(os.path.join(articles, name + ".html"), "w", encoding="utf-8") as f:
            f.write("<!doctype html><meta charset=utf-8><title>%s</title><p>%s</p>\n" % (name, name))
    return {"/news/api/launcher/news": {"redirect": "/news/api/launcher/news.json"},
            "/news/notice/h5/": {"redirect": "/news/articles/notice-h5.html"}}


def build(out, settings, video=False, demo_game=None):
    """Each part of the tree is built by one function of its own."""
    for name in FOLDERS:
        os.makedirs(os.path.join(out, name), exist_ok=True)
    launcher_config(out)
    rules = games(out, settings)
    rules.update(news(out))
    # Standing rules the server reads at its start.
    with open(os.path.join(out, "_fixture_rules.json"), "w", encoding="utf-8") as f:
        json.dump(rules, f, indent=1)
    main_program(out, demo_game)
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
    parser.add_argument("--demo-game", help="the built sorvel-demo-game, served as the main program")
    args = parser.parse_args()
    settings = {}
    if args.settings:
        with open(args.settings, encoding="utf-8") as f:
            settings = json.load(f)
    build(args.out, settings, args.video, args.demo_game)
    return 0


if __name__ == "__main__":
    sys.exit(main())
