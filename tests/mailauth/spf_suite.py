#!/usr/bin/python3
"""Runs the RFC 7208 SPF test suite (YAML scenarios, as Debian's python3-spf ships it) against
Brevlin's SPF evaluator: converts every scenario into the line format spf_suite_tool reads
and runs the tool, which prints the count passed and fails when any case fails.

Zone data conventions of the suite, as its own driver applies them:
- a name's SPF-type (99) entries count as TXT records only when the name lists no TXT entry
  (RFC 7208 looks at TXT only); they are then placed after the name's other entries;
- TXT "NONE" marks a name that exists without a TXT record;
- TIMEOUT alone fails every look-up at the name of a type not listed before it; a type
  whose value is TIMEOUT fails the look-ups of that type;
- a TXT given as a list of strings is one record of those strings, joined without spaces.

Usage: spf_suite.py TOOL [SUITE.yml[.gz]] [--convert-only OUT]
"""

import gzip
import os
import subprocess
import sys
import tempfile

import yaml

DEFAULT_SUITE = "/usr/share/doc/python3-spf/rfc7208-tests.yml.gz"


def field(value):
    """One field: bytes outside ! to ~, and %, as %XX; the empty text as a lone -."""
    data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    if not data:
        return "-"
    out = []
    for byte in data:
        if byte <= 0x20 or byte >= 0x7F or byte == 0x25 or (len(data) == 1 and byte == 0x2D):
            out.append("%%%02X" % byte)
        else:
            out.append(chr(byte))
    return "".join(out)


def zone_lines(name, entries):
    lines = []
    generated = []
    has_txt = any(isinstance(e, dict) and "TXT" in e for e in entries)
    for entry in entries:
        if entry == "TIMEOUT":
            lines.append(["Z", name, "TIMEOUT"])
            continue
        for kind, value in entry.items():
            if value == "TIMEOUT":
                lines.append(["Z", name, "TYPETIMEOUT", kind])
                continue
            if kind in ("TXT", "SPF"):
                strings = [value] if isinstance(value, str) else list(value)
                if kind == "SPF":
                    if not has_txt:
                        generated.append(["Z", name, "TXT", str(len(strings))] + strings)
                    continue
                if strings == ["NONE"]:
                    lines.append(["Z", name, "EXISTS"])
                    continue
                lines.append(["Z", name, "TXT", str(len(strings))] + strings)
            elif kind == "MX":
                lines.append(["Z", name, "MX", str(value[0]), value[1]])
            elif kind in ("A", "AAAA", "PTR", "CNAME"):
                lines.append(["Z", name, kind, value])
            else:
                raise ValueError("zone entry of unknown type %r at %s" % (kind, name))
    return lines + generated


def convert(suite_path):
    opener = gzip.open if suite_path.endswith(".gz") else open
    with opener(suite_path, "rb") as stream:
        scenarios = list(yaml.safe_load_all(stream))
    out = []
    for scenario in scenarios:
        if not scenario:
            continue
        out.append(["S", scenario.get("description", "")])
        for name, entries in (scenario.get("zonedata") or {}).items():
            out.extend(zone_lines(name, entries))
        for test_id, test in scenario["tests"].items():
            results = test["result"]
            if isinstance(results, str):
                results = [results]
            explanation = test.get("explanation")
            out.append(["T", test_id, str(test["host"]), test["helo"], test["mailfrom"],
                        "!" if explanation is None else "=" + explanation, ",".join(results)])
    return "".join(" ".join(field(f) if i > 0 else f for i, f in enumerate(line)) + "\n"
                   for line in out)


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    tool = argv[1]
    suite = argv[2] if len(argv) > 2 and not argv[2].startswith("--") else DEFAULT_SUITE
    text = convert(suite)
    if "--convert-only" in argv:
        with open(argv[argv.index("--convert-only") + 1], "w") as out:
            out.write(text)
        return 0
    with tempfile.NamedTemporaryFile("w", suffix=".spfsuite", delete=False) as out:
        out.write(text)
        path = out.name
    try:
        return subprocess.run([tool, path]).returncode
    finally:
        os.unlink(path)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
