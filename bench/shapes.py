#!/usr/bin/env python3
"""Writes valid dictionaries of unusual shapes for the benchmarks.

Each shape is one that a reader in one pass finds harder than the usual
member order: something it would have to hold back, or one very long thing.

  shapes.py reverse IN OUT          IN with the members of every object in
                                    reverse order (loads IN whole)
  shapes.py minified IN OUT         IN on one line, without white space
                                    (loads IN whole)
  shapes.py no-dict-label IN OUT    IN without the dictionary's label line
  shapes.py no-content-type IN OUT  IN without any item's contentType
  shapes.py one-record N OUT        one record of N items, and no label on the
                                    dictionary, its level or the record
  shapes.py long-label BYTES OUT    one item whose label is BYTES long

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


def one_record(count, dst):
    with open(dst, "w", encoding="utf-8") as o:
        o.write('{\n  "version": 1,\n  "name": "ONERECORD",\n  "levels": [\n    {\n'
                '      "name": "LEVEL1",\n      "head": { "name": "ID" },\n'
                '      "records": [\n        {\n          "name": "REC1",\n'
                '          "items": [\n')
        for n in range(count):
            o.write("            " + json.dumps(item(n, f"Question {n}")))
            o.write(",\n" if n + 1 < count else "\n")
        o.write("          ]\n        }\n      ]\n    }\n  ]\n}\n")


def long_label(size, dst):
    words = "household member age school work income dwelling water "
    label = (words * (size // len(words) + 1))[:size]
    dump({"version": 1, "name": "LONGLABEL",
          "levels": [{"name": "LEVEL1", "head": {"name": "ID"},
                      "records": [{"name": "REC1", "items": [item(1, label)]}]}]},
         dst, indent=2)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    shape, src, dst = argv[1:]
    if shape == "reverse":
        dump(reverse(load(src)), dst, indent=2)
    elif shape == "minified":
        dump(load(src), dst, separators=(",", ":"))
    elif shape == "no-dict-label":
        filter_lines(src, dst, drop_dict_label)
    elif shape == "no-content-type":
        filter_lines(src, dst, drop_content_type)
    elif shape == "one-record":
        one_record(int(src), dst)
    elif shape == "long-label":
        long_label(int(src), dst)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
