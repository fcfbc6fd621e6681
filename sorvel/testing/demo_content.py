#!/usr/bin/python3
"""Builds the launcher's demo content in a folder, for content_server.py to
serve (the tests and `scripts/run sorvel`):

    demo_content.py OUT_DIR [--settings content_settings.json]

Layout:
  launcher/  the launcher's Config.ini and its own builds
  game0/     the first zone's game: archive, file list, files, main program
  game1/     the second zone's game
  news/      the zones' news
  video/     the background videos
  fonts/     the font variants

Texts that name the server write "{{BASE}}" (in .ini and .json files), which
the server replaces by its own base URL.
"""
import argparse
import json
import os
import sys

FOLDERS = ("launcher", "game0", "game1", "news", "video", "fonts")


def build(out, settings):
    """Each part of the tree is built by one function of its own."""
    for name in FOLDERS:
        os.makedirs(os.path.join(out, name), exist_ok=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="the folder to fill (created when missing)")
    parser.add_argument("--settings", help="the build's content settings (JSON)")
    args = parser.parse_args()
    settings = {}
    if args.settings:
        with open(args.settings, encoding="utf-8") as f:
            settings = json.load(f)
    build(args.out, settings)
    return 0


if __name__ == "__main__":
    sys.exit(main())
