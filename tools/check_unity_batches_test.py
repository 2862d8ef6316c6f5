#!/usr/bin/env python3
"""Cases for check_unity_batches.py, judged by the compiler: each case is
two source files (and a header) compiled once each alone and once as one
unity batch. The batch keeps the files' meaning when it compiles and the
program prints what the separate build prints; the check must flag exactly
the cases where it does not.

Usage: check_unity_batches_test.py CXX
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_unity_batches  # noqa: E402

MAIN = '#include <cstdio>\nint b();\nint main() { std::printf("%d\\n", b()); }\n'

# name, header (h.h), a.cpp, b.cpp (b.cpp defines `int b()`)
CASES = [
    ("helpers of different names", "",
     "namespace { int one() { return 1; } }\nint a() { return one(); }\n",
     "namespace { int two() { return 2; } }\nint b() { return two(); }\n"),
    ("a helper of the same name and parameters", "",
     "namespace { int helper(int v) { return v; } }\nint a() { return helper(1); }\n",
     "namespace { int helper(int v) { return v + 1; } }\nint b() { return helper(1); }\n"),
    ("a helper of the same name that a later call prefers", "",
     "namespace q { namespace { int pick(int) { return 2; } } int a() { return pick(1); } }\n",
     "namespace q { namespace { int pick(long) { return 1; } } }\nint b() { return q::pick(1); }\n"),
    ("a helper of the same name after a constant with digit separators", "",
     "namespace { constexpr int kBig = 15'000; int helper(int v) { return v; } }\nint a() { return helper(kBig); }\n",
     "namespace { int helper(int v) { return v + 1; } }\nint b() { return helper(1); }\n"),
    ("a static constant of the same name", "",
     "static const int kLimit = 2;\nint a() { return kLimit; }\n",
     "static const int kLimit = 1;\nint b() { return kLimit; }\n"),
    ("a file-local helper hiding a header's function a later file calls",
     "#pragma once\nnamespace q { inline int g(long) { return 1; } }\n",
     "namespace q::x { namespace { int g(int) { return 2; } } int a() { return g(1); } }\n",
     '#include "h.h"\nnamespace q::x { int call() { return g(1); } }\nint b() { return q::x::call(); }\n'),
    ("a header of the earlier file adding an overload to a later helper",
     "#pragma once\nnamespace q { inline int g(int) { return 2; } }\n",
     '#include "h.h"\nint a() { return q::g(1); }\n',
     "namespace q { namespace { int g(long) { return 1; } } int call() { return g(1); } }\n"
     "int b() { return q::call(); }\n"),
    ("a file-scope using-directive", "",
     "namespace m { int h(int) { return 2; } }\nusing namespace m;\nint a() { return h(1); }\n",
     "int h(long) { return 1; }\nint b() { return h(1); }\n"),
    ("a macro left defined", "",
     "#define LIMIT 2\nint a() { return LIMIT; }\n",
     "#ifndef LIMIT\n#define LIMIT 1\n#endif\nint b() { return LIMIT; }\n"),
    ("a macro undefined at the end of its file", "",
     "#define LIMIT 2\nint a() { return LIMIT; }\n#undef LIMIT\n",
     "#ifndef LIMIT\n#define LIMIT 1\n#endif\nint b() { return LIMIT; }\n"),
    ("the same namespace alias in both files", "",
     "#include <string>\nnamespace str = std;\nint a() { return (int)str::string(\"ab\").size(); }\n",
     "#include <string>\nnamespace str = std;\nint b() { return (int)str::string(\"a\").size(); }\n"),
    ("helpers of the same name in unrelated namespaces", "",
     "namespace p { namespace { int helper() { return 2; } } int a() { return helper(); } }\n",
     "namespace r { namespace { int helper() { return 1; } } int b() { return helper(); } }\n"
     "int b() { return r::b(); }\n"),
    ("a type of the same name", "",
     "namespace { struct Row { int v = 2; }; }\nint a() { return Row{}.v; }\n",
     "namespace { struct Row { long v = 1; }; }\nint b() { return (int)Row{}.v; }\n"),
    ("a later file using a name as its own local", "",
     "namespace { int count() { return 2; } }\nint a() { return count(); }\n",
     "int b() { int count = 1; return count; }\n"),
]


def run(cmd, cwd):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)


def program_output(cxx, cwd, sources):
    exe = os.path.join(cwd, "prog")
    r = run([cxx, "-std=c++2b", "-o", exe, *sources, "main.cpp"], cwd)
    if r.returncode != 0:
        return None
    return run([exe], cwd).stdout


def main(argv):
    cxx = argv[1] if len(argv) > 1 else "c++"
    failures = 0
    for name, header, a, b in CASES:
        with tempfile.TemporaryDirectory() as d:
            for fname, text in (("h.h", header), ("a.cpp", a), ("b.cpp", b), ("main.cpp", MAIN)):
                with open(os.path.join(d, fname), "w") as f:
                    f.write(text)
            with open(os.path.join(d, "unity.cpp"), "w") as f:
                f.write('#include "a.cpp"\n#include "b.cpp"\n')
            alone = program_output(cxx, d, ["a.cpp", "b.cpp"])
            if alone is None:
                print(f"FAIL {name}: the files do not build alone")
                failures += 1
                continue
            changed = program_output(cxx, d, ["unity.cpp"]) != alone
            flagged = bool(check_unity_batches.check_batch(d, ["a.cpp", "b.cpp"]))
            verdict = "ok  " if flagged == changed else "FAIL"
            if flagged != changed:
                failures += 1
            print(f"{verdict} {name}: batch {'changes' if changed else 'keeps'} the meaning, "
                  f"check {'flags' if flagged else 'passes'} it")
    print(f"{len(CASES)} cases, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
