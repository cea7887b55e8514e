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

# Each with whether it is looked for in the code alone (False: in string literals too).
PROCESS_WIDE = [
    (re.compile(r"(^|[^\w.>:])main\s*\("), True, "defines main"),
    (re.compile(r"\boperator\s+(new|delete)\b"), True, "replaces operator new or delete"),
    (re.compile(r"\bAddGlobalTestEnvironment\b"), True, "registers a global test environment"),
    (re.compile(r"TestEventListener\b|\blisteners\s*\(\s*\)"), True, "installs an event listener"),
    (re.compile(r"\b__(asan|lsan|ubsan|tsan)_default_\w+"), True, "sets the sanitizers' defaults"),
    (re.compile(r"/proc/self/exe"), False, "copies or runs its own executable"),
]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]*_testing\.h)"', re.M)
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof",
            "static_assert", "TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P",
            "INSTANTIATE_TEST_SUITE_P", "TYPED_TEST_SUITE", "REGISTER_TYPED_TEST_SUITE_P",
            "INSTANTIATE_TYPED_TEST_SUITE_P", "MOCK_METHOD"}


LEXEMES = re.compile(r'R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\''
                     r"|//[^\n]*|/\*.*?\*/", re.S)


def without_comments(text, strings_too):
    """The text without comments, and without the contents of string and character literals
    when strings_too."""
    def keep(m):
        lexeme = m.group(0)
        if lexeme.startswith("//") or lexeme.startswith("/*"):
            return " "
        return '""' if strings_too else lexeme
    return LEXEMES.sub(keep, text)


def code_of(text):
    """The code alone: no comments, literals or preprocessor lines."""
    return re.sub(r"^\s*#[^\n]*", "", without_comments(text, True), flags=re.M)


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
                text = f.read()
            code = code_of(text)
            searched = without_comments(text, False)
            for pattern, in_code, reason in PROCESS_WIDE:
                if pattern.search(code if in_code else searched) and test not in apart:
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
