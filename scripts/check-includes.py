#!/usr/bin/env python3
"""Checks the direction of includes in src/ and that the core stays off the OS.

Every include points down: app -> usb, osc -> midi, analytics -> hub -> platform.
A module may include its own headers and those of modules below it; modules
on the same level (usb and osc, midi and analytics) do not include each other:
usb and osc meet through the inbound-packet interface and the way-out sinks
in hub. Only
src/platform/ (and the bus library in bmidi/) may include an OS header.
Prints each offending line and exits 1 when there is one.
"""
import pathlib
import re
import sys

LEVEL = {"platform": 0, "hub": 1, "midi": 2, "route": 2, "report": 2, "analytics": 2, "osc": 3, "usb": 3, "app": 4}

# Headers of an operating system or of an OS-level library the platform layer wraps.
OS_HEADER = re.compile(
    r"^(windows\.h|winsock2?\.h|ws2tcpip\.h|winhttp\.h|shellapi\.h|iphlpapi\.h|unistd\.h|fcntl\.h|poll\.h|"
    r"signal\.h|dlfcn\.h|pthread\.h|netdb\.h|ifaddrs\.h|spawn\.h|termios\.h|"
    r"(sys|arpa|netinet|net|linux|X11|curl|jack|systemd|avahi-[a-z]+|dbus)/.*|dns_sd\.h)$")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    src = root / "src"
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".hpp", ".cc") or not path.is_file():
            continue
        module = path.relative_to(src).parts[0]
        if module not in LEVEL:
            problems.append(f"{path.relative_to(root)}: folder '{module}' has no place in the module order")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            kind, header = match.groups()
            where = f"{path.relative_to(root)}:{number}: {line.strip()}"
            target = header.split("/")[0]
            if kind == '"' and "/" in header and target in LEVEL:
                if target != module and LEVEL[target] >= LEVEL[module]:
                    problems.append(f"{where}  ({module} may not include {target})")
            elif module != "platform" and OS_HEADER.match(header):
                problems.append(f"{where}  (OS header outside src/platform)")
    for problem in problems:
        print(problem)
    if problems:
        print(f"include check: {len(problems)} include(s) break the house rules", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
