#!/usr/bin/env python3
"""Lists which unit calls which, from the symbols of the built object files,
and fails when units call each other in a circle.

A unit is one source file of libufs/, driver/, tools/tarvik-fsck/ or
tools/tarvik-tune/. Unit A calls unit B when A's object file refers to a
symbol that B's defines. Units
that call each other in a circle (a strongly connected set of more than one
unit) are listed, with one call that closes each circle, and the exit status
is 1; so it is when a handler's unit (op_*) calls another's. Data symbols count as calls too: a unit that reads another's table
depends on it just the same.

    scripts/unit_calls.py [BUILD_DIR] [--edges] [--allow UNIT,UNIT,...]...

BUILD_DIR defaults to build/. --edges prints every unit-to-unit call.
--allow names one known circle by its exact set of units: that circle is
still listed, marked allowed, but does not fail the run. A circle with one
unit more or less is another circle and fails; so does an allowed circle
that is no longer there, so that its --allow goes with it.
"""
import os
import subprocess
import sys

UNIT_DIRS = ("libufs", "driver", os.path.join("tools", "tarvik-fsck"), os.path.join("tools", "tarvik-tune"))


def object_files(build):
    found = {}
    for root, _dirs, files in os.walk(os.path.join(build, "CMakeFiles")):
        for f in files:
            if not f.endswith(".cpp.o"):
                continue
            path = os.path.join(root, f)
            for d in UNIT_DIRS:
                marker = os.sep + d + os.sep
                if marker in path and ".dir" + os.sep in path:
                    # The test targets build the checker's sources again;
                    # the units are counted once, from their own target.
                    target = path.split(os.sep + "CMakeFiles" + os.sep, 1)[1].split(os.sep, 1)[0]
                    if target.endswith("_test.dir"):
                        continue
                    unit = os.path.join(d, f[: -len(".cpp.o")])
                    found.setdefault(unit, path)
    return found


def symbols(path):
    """The global symbols an object file defines and the ones it uses
    (mangled names, which hold no spaces)."""
    out = subprocess.run(["nm", "--format=posix", path], check=True, capture_output=True, text=True).stdout
    defined, used = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind == "U":
            used.add(name)
        elif kind in "TDBRu":
            # Weak symbols (V, W: inline functions, templates) are defined
            # in every unit that uses them: they are no call between units.
            defined.add(name)
    return defined, used


def demangle(name):
    out = subprocess.run(["c++filt", name], capture_output=True, text=True).stdout.strip()
    return out or name


def circles(nodes, edges):
    """Tarjan's strongly connected components, iteratively."""
    index, low, on_stack, stack, comps = {}, {}, set(), [], []
    counter = [0]
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    comp.append(w)
                    if w == node:
                        break
                if len(comp) > 1:
                    comps.append(sorted(comp))
    return comps


def main(argv):
    build = "build"
    show_edges = False
    allowed = []
    args = iter(argv[1:])
    for a in args:
        if a == "--edges":
            show_edges = True
        elif a == "--allow" or a.startswith("--allow="):
            names = a.split("=", 1)[1] if "=" in a else next(args, "")
            units = sorted(u for u in names.split(",") if u)
            if len(units) < 2:
                print(f"unit_calls: --allow needs the two or more units of one circle, not {names!r}", file=sys.stderr)
                return 2
            allowed.append(units)
        else:
            build = a
    objs = object_files(build)
    if not objs:
        print(f"unit_calls: no object files of the units under {build}/ (build first)", file=sys.stderr)
        return 2
    defined_by, uses = {}, {}
    for unit, path in objs.items():
        d, u = symbols(path)
        uses[unit] = u
        for s in d:
            defined_by.setdefault(s, unit)
    edges, why = {}, {}
    for unit, used in uses.items():
        for s in used:
            other = defined_by.get(s)
            if other is None or other == unit:
                continue
            edges.setdefault(unit, set()).add(other)
            why.setdefault((unit, other), s)
    if show_edges:
        for a in sorted(edges):
            for b in sorted(edges[a]):
                print(f"{a} -> {b}  ({demangle(why[(a, b)])})")
    comps = circles(objs.keys(), edges)
    # Handlers call shared cores, never another handler's unit.
    handler_calls = sorted((a, b) for a in edges for b in edges[a]
                           if os.path.basename(a).startswith("op_") and os.path.basename(b).startswith("op_"))
    for a, b in handler_calls:
        print(f"handler calls handler: {a} -> {b}  ({demangle(why[(a, b)])})")
    gone = [a for a in allowed if a not in comps]
    for a in gone:
        print("allowed circle is gone (drop its --allow): " + " ".join(a))
    failing = [c for c in comps if c not in allowed]
    if not failing and not handler_calls and not gone:
        for comp in comps:
            print("allowed circle: " + " ".join(comp))
        but = f" but {len(comps)} allowed" if comps else ""
        print(f"unit_calls: {len(objs)} units, no circles{but}, no handler calls a handler")
        return 0
    for comp in comps:
        members = set(comp)
        print(("allowed circle: " if comp in allowed else "circle: ") + " ".join(comp))
        for a in comp:
            for b in sorted(edges.get(a, ())):
                if b in members:
                    print(f"    {a} -> {b}  ({demangle(why[(a, b)])})")
    print(f"unit_calls: {len(failing)} circle(s) ({len(comps) - len(failing)} allowed, {len(gone)} allowed but gone) "
          f"and {len(handler_calls)} handler-to-handler call(s) among {len(objs)} units",
          file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
