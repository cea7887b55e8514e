#!/usr/bin/env python3
"""Which of a folder's tests must keep an executable of their own (kiv_test_group in KivTargets.cmake).

The tests of a folder that share their properties are built into one executable, and ctest runs
each case in a process of its own. What a source does to the whole process, then, reaches every
case of the executable, and what two sources define under the same name outside an anonymous
namespace becomes one definition. A test keeps its own executable when its sources (or the
_testing.h headers of src/ they include):
  - define main, or replace the global operator new or delete;
  - register a global test environment or an event listener, which run around every case;
  - set the sanitizers' defaults (__asan_default_options, __lsan_default_suppressions, ...);
  - copy or run again their own executable (/proc/self/exe);
  - define, outside an anonymous namespace, a class or a function of the same name as another
    test of its set (one of the two definitions would be dropped, or the link refused).

Input (argv[1]): one test a line, "<test>\t<set>\t<source>;<source>...", absolute paths.
Output: one line "<test>\t<reason>" for each test that keeps its own executable.
"""
import os
import re
import sys
from collections import defaultdict

PROCESS_WIDE = [
    (re.compile(r"(^|[^\w.>:])main\s*\("), "defines main"),
    (re.compile(r"\boperator\s+(new|delete)\b"), "replaces operator new or delete"),
    (re.compile(r"\bAddGlobalTestEnvironment\b"), "registers a global test environment"),
    (re.compile(r"\bTestEventListener\b|\blisteners\s*\(\s*\)"), "installs an event listener"),
    (re.compile(r"\b__(asan|lsan|ubsan|tsan)_default_\w+"), "sets the sanitizers' defaults"),
    (re.compile(r"/proc/self/exe"), "copies or runs its own executable"),
]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]*_testing\.h)"', re.M)
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof",
            "static_assert", "TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P",
            "INSTANTIATE_TEST_SUITE_P", "TYPED_TEST_SUITE", "REGISTER_TYPED_TEST_SUITE_P",
            "INSTANTIATE_TYPED_TEST_SUITE_P", "MOCK_METHOD"}


def code_of(text):
    """The text without comments, string and character literals, and preprocessor lines."""
    text = re.sub(r'R"(\w*)\(.*?\)\1"', '""', text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\\n])*'", "''", text)
    return re.sub(r"^\s*#[^\n]*", "", text, flags=re.M)


def outside_anonymous(code):
    """The code at namespace scope outside any anonymous namespace, with the head of each block."""
    kept, stack, pos = [], [], 0
    for m in re.finditer(r"\bnamespace\s*(\w+(?:::\w+)*)?\s*\{|\{|\}", code):
        open_here = all(kind == "named" for kind in stack)
        if open_here:
            kept.append(code[pos:m.start()])
        token = m.group(0)
        if token == "}":
            if stack:
                stack.pop()
        elif token.startswith("namespace"):
            stack.append("named" if m.group(1) else "anonymous")
        else:
            if open_here:
                kept.append("{")
            stack.append("block")
        pos = m.end()
    return "".join(kept)


def defined_names(code):
    names = set()
    for m in re.finditer(r"\b(?:class|struct|union|enum(?:\s+class)?)\s+(\w+)\s*(?:final\s*)?[:{]", code):
        names.add(m.group(1))
    for m in re.finditer(r"\b(\w+)\s*\(([^;{}()]|\([^;{}()]*\))*\)\s*(const\s*)?(noexcept\s*)?"
                         r"(->\s*[\w:<>, ]+)?\{", code):
        if m.group(1) not in KEYWORDS:
            names.add(m.group(1))
    return names


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tests = []
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            test, group, sources = line.rstrip("\n").split("\t")
            tests.append((test, group, [s for s in sources.split(";") if s]))
    apart = {}
    names = {}
    for test, group, sources in tests:
        files = []
        for source in sources:
            files.append(source)
            if os.path.exists(source):
                with open(source, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for header in INCLUDE.findall(text):
                    path = os.path.join(root, "src", header)
                    if os.path.exists(path):
                        files.append(path)
        own = set()
        for path in files:
            if not os.path.exists(path):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                code = code_of(f.read())
            for pattern, reason in PROCESS_WIDE:
                if pattern.search(code) and test not in apart:
                    apart[test] = f"{reason} ({os.path.basename(path)})"
            if path in sources:
                own |= defined_names(outside_anonymous(code))
        names[test] = own
    by_name = defaultdict(list)
    for test, group, _ in tests:
        if test in apart:
            continue
        for name in names[test]:
            by_name[(group, name)].append(test)
    for (group, name), holders in sorted(by_name.items()):
        if len(holders) > 1:
            for test in holders:
                apart.setdefault(test, f"defines {name} outside an anonymous namespace, as "
                                       + ", ".join(t for t in holders if t != test) + " does")
    for test, _, _ in tests:
        if test in apart:
            print(f"{test}\t{apart[test]}")


if __name__ == "__main__":
    main()
