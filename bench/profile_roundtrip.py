#!/usr/bin/env python3
"""The Python reference of the profile benchmark: PyYAML with the libyaml
C loader and dumper, load into a dict and dump again, as a user's script
would. Prints the seconds of the round trip and the size of its output.

Usage: profile_roundtrip.py FILE
"""
import sys
import time

import yaml

with open(sys.argv[1], "rb") as f:
    data = f.read()
start = time.perf_counter()
doc = yaml.load(data, Loader=yaml.CLoader)
doc["mixed-port"] = 7890
doc["allow-lan"] = False
out = yaml.dump(doc, Dumper=yaml.CDumper, allow_unicode=True, sort_keys=False)
print("%.6f %d" % (time.perf_counter() - start, len(out.encode("utf-8"))))
