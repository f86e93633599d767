#!/usr/bin/env python3
"""Writes a sample kelpa.app of about SIZE_MIB MiB in about FILES files of incompressible data:
many small resources, a few large ones, executables, links, and an executable that appends the
time it was started (seconds since the epoch) to the file KELPA_SAMPLE_LAUNCH_RECORD names.

    make_release.py OUTPUT_DIR [SIZE_MIB] [FILES]
"""
import os
import sys

out = sys.argv[1]
size = int(sys.argv[2]) * 1024 * 1024 if len(sys.argv) > 2 else 512 * 1024 * 1024
files = int(sys.argv[3]) if len(sys.argv) > 3 else 10000

contents = os.path.join(out, "kelpa.app", "Contents")
os.makedirs(os.path.join(contents, "MacOS"))
with open(os.path.join(contents, "Info.plist"), "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
            "  <key>CFBundleExecutable</key>\n  <string>kelpa</string>\n"
            "  <key>CFBundleShortVersionString</key>\n  <string>9.0.0</string>\n</dict>\n</plist>\n")
launcher = os.path.join(contents, "MacOS", "kelpa")
with open(launcher, "w") as f:
    f.write('#!/bin/sh\ndate +%s.%N >> "${KELPA_SAMPLE_LAUNCH_RECORD:-/dev/null}"\n')
os.chmod(launcher, 0o755)

large = 10
large_total = size * 6 // 10
small = files - large - 2
small_each = (size - large_total) // small
written = 0
for i in range(large):
    folder = os.path.join(contents, "Frameworks", "Big%d.framework" % i, "Versions", "A")
    os.makedirs(folder)
    with open(os.path.join(folder, "Big%d" % i), "wb") as f:
        f.write(os.urandom(large_total // large))
    os.chmod(os.path.join(folder, "Big%d" % i), 0o755)
    os.symlink("A", os.path.join(contents, "Frameworks", "Big%d.framework" % i, "Versions", "Current"))
for i in range(small):
    folder = os.path.join(contents, "Resources", "r%03d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(folder)
    # sizes vary around the mean so that the archive is not uniform
    length = small_each // 2 + (i * 7919) % small_each
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(length))
