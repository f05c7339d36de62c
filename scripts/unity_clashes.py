#!/usr/bin/python3
"""Finds source files whose file-local names clash with another file of their unity batch.

    unity_clashes.py BUILD_DIR [--write]

BUILD_DIR is a build configured with -DVEYRA_UNITY=ON. Each target's batches are read from the
files cmake/veyra.cmake wrote there (unity/<target>_<n>.cpp, in order); a file that defines a
name that an earlier file of its batch also defines at file level (in an anonymous namespace, as
`static`, or as a namespace-scope constant) is added to cmake/unity_skip.txt, which takes it out
of the batches, and the batches are formed again until none clashes. Aliases with the same
definition do not clash. The scan reads the text, not the compiler's view: a clash it misses
shows as a "redefinition" error in the unity build; then rename the name or list the file.
"""
import collections
import glob
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIP_FILE = os.path.join(ROOT, 'cmake', 'unity_skip.txt')
MACRO = re.compile(r'^(BENCHMARK|TEST|TYPED_TEST|INSTANTIATE_|MATCHER|ACTION|MOCK_|GTEST_)')  # test macros
KEYWORDS = {'if', 'for', 'while', 'switch', 'catch', 'return', 'operator', 'const', 'noexcept',
            'override', 'sizeof', 'decltype', 'static_assert'}


def strip(text):
    """The code without comments, string and character literals, or preprocessor lines."""
    text = re.sub(r'R"(\w*)\((.*?)\)\1"', '""', text, flags=re.S)
    text = re.sub(r'//[^\n]*', '', text)
    text = re.sub(r'/\*.*?\*/', '', text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\\n])*'", "''", text)
    return re.sub(r'^\s*#.*$', '', text, flags=re.M)


def declared_name(stmt):
    m = re.match(r'(?:template\s*<.*?>\s*)?(?:class|struct|union|enum(?:\s+class)?)\s+(\w+)', stmt,
                 re.S)
    if m:
        return m.group(1)
    m = re.match(r'using\s+(\w+)\s*=', stmt)
    if m:
        return m.group(1)
    if re.match(r'(using|namespace|return|friend|typedef)\b', stmt):
        return None
    m = re.search(r'(\w+)\s*(?:\(|=|\[|$)', stmt)
    return m.group(1) if m and m.group(1) not in KEYWORDS else None


def file_local_names(path):
    """Names a file defines with internal linkage at namespace level, each with the named
    namespace it is in ("a::b::name"; a batch of several packages' files clashes only within
    one namespace)."""
    s = strip(open(path, errors='replace').read())
    names = set()
    stack = []  # ('ns', name), ('anon', '') or ('other', '') for each open brace
    start = 0
    for m in re.finditer(r'[{}]', s):
        seg = s[start:m.start()]
        start = m.end()
        kinds = [k for k, _ in stack]
        in_anon = bool(stack) and kinds[-1] == 'anon'
        at_ns = all(k in ('ns', 'anon') for k in kinds)
        scope = '::'.join(n for k, n in stack if k == 'ns')
        qual = (lambda n: scope + '::' + n) if scope else (lambda n: n)
        if at_ns:
            for stmt in seg.split(';'):
                stmt = stmt.strip()
                if stmt and (in_anon or re.match(r'(static|constexpr|const)\b', stmt)):
                    n = declared_name(stmt)
                    if n and not MACRO.match(n):
                        names.add(qual(n))
        if m.group() == '}':
            if stack:
                stack.pop()
            continue
        pre = seg.rstrip()
        named = re.search(r'(^|[;}\s])namespace\s+([\w:]+)\s*$', pre)
        if re.search(r'(^|[;}\s])namespace\s*$', pre):
            stack.append(('anon' if at_ns else 'other', ''))
        elif named:
            stack.append(('ns', named.group(2)) if at_ns else ('other', ''))
        elif re.search(r'extern\s+""\s*$', pre):
            stack.append(('ns', '') if at_ns else ('other', ''))
        else:
            last = re.split(r'[;}]', seg)[-1]
            if at_ns and (in_anon or re.match(r'\s*static\b', last)):
                k = re.search(r'(?:class|struct|union|enum(?:\s+class)?)\s+(\w+)[^;{}()]*$', pre)
                f = re.search(r'(\w+)\s*\([^;{}]*\)[^;{}()]*$', pre, re.S)
                n = k.group(1) if k else f.group(1) if f else None
                if n and n not in KEYWORDS and not MACRO.match(n):
                    names.add(qual(n))
            stack.append(('other', ''))
    aliases = {n: ' '.join(v.split()) for n, v in re.findall(r'using\s+(\w+)\s*=\s*([^;]+);', s)}
    return names, aliases


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    write = '--write' in sys.argv[2:]
    skips = []
    if os.path.exists(SKIP_FILE):
        skips = [l.strip() for l in open(SKIP_FILE) if l.strip() and not l.startswith('#')]
    skip = {os.path.join(ROOT, s) for s in skips}
    units = glob.glob(os.path.join(build, 'unity', '*_*.cpp'))
    if not units:
        sys.exit('no unity batches under %s: configure it with -DVEYRA_UNITY=ON' % build)

    def order(p):
        target, n = os.path.basename(p)[:-4].rsplit('_', 1)
        return target, int(n)

    targets = collections.defaultdict(list)
    batch = 0
    for u in sorted(units, key=order):
        files = [os.path.join(ROOT, f) for f in re.findall(r'#include "([^"]+)"', open(u).read())]
        batch = max(batch, len(files))
        targets[order(u)[0]] += files
    cache = {}

    def names(f):
        if f not in cache:
            cache[f] = file_local_names(f)
        return cache[f]

    def bare(n):
        return n.rsplit('::', 1)[-1]

    added = []
    again = True
    while again:
        again = False
        for srcs in targets.values():
            live = [s for s in srcs if s not in skip]
            for i in range(0, len(live), batch):
                seen = {}
                for f in live[i:i + batch]:
                    local, aliases = names(f)
                    hit = next((n for n in sorted(local) if n in seen and not (
                        bare(n) in aliases and aliases[bare(n)] == seen[n][1].get(bare(n)))), None)
                    if hit:
                        skip.add(f)
                        added.append((f, hit, seen[hit][0]))
                        again = True
                        break
                    for n in local:
                        seen.setdefault(n, (f, aliases))
                if again:
                    break
            if again:
                break
    for f, n, other in added:
        print('%s: %s also in %s' % (os.path.relpath(f, ROOT), n, os.path.relpath(other, ROOT)))
    if write and added:
        rel = sorted({os.path.relpath(f, ROOT) for f in skip if os.path.exists(f)})
        with open(SKIP_FILE, 'w') as out:
            out.write('# Compiled outside the unity batches (scripts/unity_clashes.py).\n')
            out.write(''.join(r + '\n' for r in rel))
    print('%d files clash (batches of %d)' % (len(added), batch))


if __name__ == '__main__':
    main()
