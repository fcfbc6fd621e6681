#!/usr/bin/python3
"""The program's embedded pages against the page build they were made from:
every entry decompresses to the build's bytes, the policy's hash sources are
SHA-256 of the scripts in their order, embed_assets refuses a build with an
extra or a missing file, and the program's version is package.json's.

    page_assets_test.py ASSET_DUMP EMBED_ASSETS DIST ICONS PACKAGE_JSON QUILLET
"""
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile


def files_under(root):
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            full = os.path.join(folder, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, root)] = f.read()
    return found


def embed_error(embed, dist, icons, work):
    r = subprocess.run([embed, dist, icons, os.path.join(work, "table.cpp")], capture_output=True, text=True)
    return r.returncode, r.stderr.strip()


def main():
    dump, embed, dist, icons, package_json, program = sys.argv[1:7]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "dump")
        subprocess.run([dump, out], check=True)
        dumped = files_under(out)
        policy = dumped.pop(".policy").decode()
        built = files_under(dist)
        check(sorted(dumped) == sorted(built), f"entries {sorted(dumped)} != build {sorted(built)}")
        for name, data in built.items():
            check(dumped.get(name) == data, f"{name} differs from the build")

        def script(prefix):
            [name] = [n for n in built if re.fullmatch(rf"assets/{prefix}-[\w-]{{8}}\.js", n)]
            digest = hashlib.sha256(built[name]).digest()
            return "'sha256-" + base64.b64encode(digest).decode() + "'"

        hashes = " ".join(script(p) for p in ("mic-worklet", "console-worker", "index", "audio-worklet"))
        check(f"; script-src 'self' {hashes}; " in policy, f"policy {policy!r} lacks {hashes}")

        # A build with a file too many, and one with a file missing.
        extra = os.path.join(work, "extra")
        shutil.copytree(dist, extra)
        with open(os.path.join(extra, "assets", "stray.js"), "w") as f:
            f.write("1")
        code, err = embed_error(embed, extra, icons, work)
        check(code != 0 and "unexpected file in the page build: assets/stray.js" in err, f"extra file: {err!r}")
        missing = os.path.join(work, "missing")
        shutil.copytree(dist, missing)
        for name in os.listdir(os.path.join(missing, "assets")):
            if name.startswith("console-worker-"):
                os.remove(os.path.join(missing, "assets", name))
        code, err = embed_error(embed, missing, icons, work)
        check(code != 0 and "the page build lacks assets/console-worker-*.js" in err, f"missing file: {err!r}")
        check(not os.path.exists(os.path.join(work, "table.cpp")), "a refused build still wrote a table")

    with open(package_json) as f:
        version = json.load(f)["version"]
    shown = subprocess.run([program, "--version"], capture_output=True, text=True).stdout.strip()
    check(shown == f"quillet {version}", f"--version says {shown!r}, package.json {version}")

    for f in failures:
        print("FAILED:", f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
