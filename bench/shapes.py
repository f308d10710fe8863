#!/usr/bin/env python3
"""Writes valid dictionaries of unusual shapes for the benchmarks.

Each shape is one that a reader in one pass finds harder than the usual
member order: something it would have to hold back, or one very long thing.

  shapes.py reverse IN OUT          IN with the members of every object in
                                    reverse order (loads IN whole)
  shapes.py minified IN OUT         IN on one line, without white space
  shapes.py no-dict-label IN OUT    IN without the dictionary's label line
  shapes.py no-content-type IN OUT  IN without any item's contentType
  shapes.py one-record N OUT        one record of N items, and no label on the
                                    dictionary, its level or the record
  shapes.py long-label BYTES OUT    one item whose label is BYTES long
  shapes.py long-label-sorted BYTES OUT
                                    the same with every object's keys in
                                    alphabetical order (as jq -S writes
                                    them): the label before the item's name
  shapes.py sorted-keys IN OUT      IN with every object's keys in alphabetical
                                    order, as json.dump(sort_keys=True,
                                    indent=2) and jq -S write it (loads IN whole)
  shapes.py unknown-members N OUT   one record of N items, each with ten small
                                    members the format does not know: five
                                    after its name, five after its value sets
  shapes.py huge-unknown BYTES OUT  one unknown member of BYTES, lists of
                                    lists, before the levels of a small file
  shapes.py explicit-start IN OUT   IN with every item's "start" and a "decimals"
                                    of 0 written out, as other tools write
                                    them: the start before the length, the
                                    decimals after it
  shapes.py one-vset N OUT          one value set of N values, every other one
                                    special: the text korva-generate's
                                    --one-vset writes, without holding it

The line-wise shapes expect IN in the files' usual layout, as korva-generate
writes it, and stream it. The generated shapes are written as they are made.
"""
import json
import sys


def reverse(value):
    if isinstance(value, dict):
        return {k: reverse(v) for k, v in reversed(list(value.items()))}
    if isinstance(value, list):
        return [reverse(v) for v in value]
    return value


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def dump(value, path, **options):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, **options)
        f.write("\n")


def filter_lines(src, dst, edit):
    """Writes IN's lines through `edit`, which may drop a line (None) or ask
    for the comma at the end of the line before to go ("uncomma")."""
    with open(src, encoding="utf-8") as i, open(dst, "w", encoding="utf-8") as o:
        held = None
        for number, line in enumerate(i, 1):
            line = edit(number, line)
            if line is None:
                continue
            if line == "uncomma":
                held = held.rstrip("\n").rstrip(",") + "\n"
                continue
            if held is not None:
                o.write(held)
            held = line
        if held is not None:
            o.write(held)


def minify(src, dst):
    """Writes IN, one member or element a line, on one line without white
    space: the blanks before each line and after each member's colon go."""
    with open(src, encoding="utf-8") as i, open(dst, "w", encoding="utf-8") as o:
        for line in i:
            bare = line.strip()
            if bare.startswith('"'):
                end = 1
                while bare[end] != '"':
                    end += 2 if bare[end] == "\\" else 1
                if bare.startswith('": ', end):
                    bare = bare[:end + 2] + bare[end + 3:]
            o.write(bare)
        o.write("\n")


def drop_dict_label(number, line):
    # The dictionary's own label is the only one indented by two blanks.
    return None if line.startswith('  "label": ') else line


def drop_content_type(number, line):
    bare = line.strip()
    if bare.startswith('"contentType": '):
        return None if bare.endswith(",") else "uncomma"
    for word in ("numeric", "alpha"):
        line = line.replace(f', "contentType": "{word}"', "")
    return line


def explicit_start(src, dst):
    column = [1]

    def edit(number, line):
        bare = line.lstrip(" ")
        if not bare.startswith('"length": '):
            return line
        indent = line[:len(line) - len(bare)]
        start = column[0]
        column[0] += int(bare[len('"length": '):].rstrip(",\n"))
        return f'{indent}"start": {start},\n{line}{indent}"decimals": 0,\n'

    filter_lines(src, dst, edit)


def item(number, label):
    name = f"Q{number:07d}"
    return {
        "name": name,
        "label": label,
        "length": 1,
        "contentType": "numeric",
        "valueSets": [{
            "name": name + "_VS1",
            "label": "Answer",
            "values": [
                {"label": "Yes", "pairs": [{"from": "1"}]},
                {"label": "No", "pairs": [{"from": "2"}]},
                {"label": "Not applicable", "special": "NOTAPPL", "pairs": [{"from": " "}]},
                {"label": "Don't know", "special": "MISSING", "pairs": [{"from": "9"}]},
            ],
        }],
    }


def one_record_of(name, items, dst):
    """A dictionary NAME of one level and one record holding ITEMS, each
    written on a line of its own; no label anywhere above the items."""
    with open(dst, "w", encoding="utf-8") as o:
        o.write('{\n  "version": 1,\n  "name": "' + name + '",\n  "levels": [\n    {\n'
                '      "name": "LEVEL1",\n      "head": { "name": "ID" },\n'
                '      "records": [\n        {\n          "name": "REC1",\n'
                '          "items": [\n')
        wrote = False
        for n, members in enumerate(items):
            o.write((",\n" if n else "") + "            " + json.dumps(members))
            wrote = True
        o.write(("\n" if wrote else "") + "          ]\n        }\n      ]\n    }\n  ]\n}\n")


def one_record(count, dst):
    one_record_of("ONERECORD", (item(n, f"Question {n}") for n in range(count)), dst)


def unknown_members(count, dst):
    before = [(f"tool{k}", k) for k in range(3)] + [("origin", "survey"), ("checked", True)]
    after = [("note", "as asked"), ("weight", 1.5), ("tags", ["a", "b"]), ("flags", {"q": 1}), ("spare", None)]

    def members(n):
        fields = list(item(n, f"Question {n}").items())
        return dict(fields[:1] + before + fields[1:] + after)

    one_record_of("UNKNOWN", (members(n) for n in range(count)), dst)


def huge_unknown(size, dst):
    row = json.dumps([[n, "cell", [n * 0.5, None, {"k": True}]] for n in range(20)])
    with open(dst, "w", encoding="utf-8") as o:
        o.write('{\n  "version": 1,\n  "name": "HUGEUNKNOWN",\n  "extra": [\n')
        for n in range(max(1, size // (len(row) + 6))):
            o.write(("    " if n == 0 else ",\n    ") + row)
        o.write('\n  ],\n  "levels": [\n    {\n      "name": "LEVEL1",\n'
                '      "head": { "name": "ID" },\n      "records": [\n        {\n'
                '          "name": "REC1",\n          "items": [\n')
        for n in range(1000):
            o.write("            " + json.dumps(item(n, f"Question {n}")))
            o.write(",\n" if n + 1 < 1000 else "\n")
        o.write("          ]\n        }\n      ]\n    }\n  ]\n}\n")


def long_label(size, dst, sort_keys=False):
    words = "household member age school work income dwelling water "
    label = (words * (size // len(words) + 1))[:size]
    dump({"version": 1, "name": "LONGLABEL",
          "levels": [{"name": "LEVEL1", "head": {"name": "ID"},
                      "records": [{"name": "REC1", "items": [item(1, label)]}]}]},
         dst, indent=2, sort_keys=sort_keys)


def one_vset(count, dst):
    pad = " " * 20
    with open(dst, "w", encoding="utf-8") as o:
        o.write('{\n  "version": 1,\n  "name": "ONEVSET",\n  "label": "",\n  "levels": [\n'
                '    {\n      "name": "",\n      "label": "",\n      "head": {\n'
                '        "name": "",\n        "label": "",\n        "items": []\n      },\n'
                '      "records": [\n        {\n          "name": "",\n          "label": "",\n'
                '          "items": [\n            {\n              "name": "BIG",\n'
                '              "label": "One very large value set",\n              "length": 7,\n'
                '              "contentType": "numeric",\n              "valueSets": [\n'
                '                {\n                  "name": "BIG_VS1",\n'
                '                  "label": "",\n                  "values": [\n')
        for n in range(count):
            o.write(pad + "{\n")
            if n % 2 == 1:
                keyword = "MISSING" if n % 4 == 1 else "NOTAPPL"
                o.write(f'{pad}  "label": "Special {n}",\n{pad}  "keyword": "{keyword}",\n'
                        f'{pad}  "special": "{keyword}",\n')
            else:
                o.write(f'{pad}  "label": "Value {n}",\n')
            o.write(f'{pad}  "pairs": [\n{pad}    {{\n{pad}      "from": "{n}"\n{pad}    }}\n{pad}  ]\n')
            o.write(pad + ("},\n" if n + 1 < count else "}\n"))
        o.write("                  ]\n                }\n              ]\n            }\n"
                "          ]\n        }\n      ]\n    }\n  ]\n}\n")


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    shape, src, dst = argv[1:]
    if shape == "reverse":
        dump(reverse(load(src)), dst, indent=2)
    elif shape == "minified":
        minify(src, dst)
    elif shape == "no-dict-label":
        filter_lines(src, dst, drop_dict_label)
    elif shape == "no-content-type":
        filter_lines(src, dst, drop_content_type)
    elif shape == "one-record":
        one_record(int(src), dst)
    elif shape == "long-label":
        long_label(int(src), dst)
    elif shape == "long-label-sorted":
        long_label(int(src), dst, sort_keys=True)
    elif shape == "sorted-keys":
        dump(load(src), dst, indent=2, sort_keys=True)
    elif shape == "unknown-members":
        unknown_members(int(src), dst)
    elif shape == "huge-unknown":
        huge_unknown(int(src), dst)
    elif shape == "explicit-start":
        explicit_start(src, dst)
    elif shape == "one-vset":
        one_vset(int(src), dst)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
