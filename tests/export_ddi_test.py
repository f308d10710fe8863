#!/usr/bin/env python3
"""korva-dict export --to ddi, validated against the official schema.

The bundled example and a few hostile dictionaries (markup characters,
quotes, "]]>", control characters, non-ASCII text; several kinds of record;
ranges; special values of each kind) are exported, each document validated
by xmllint against the DDI Codebook 2.5.1 schema in tests/data, and read back
with lxml to be compared, element by element, with the dictionary. A document
made invalid by hand must fail the same check.

    export_ddi_test.py KORVA_DICT SOURCE_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

from lxml import etree

KORVA_DICT, SOURCE = sys.argv[1], sys.argv[2]
SCHEMA = os.path.join(SOURCE, "tests", "data", "ddi-codebook-2.5.1", "schemas", "codebook.xsd")
NS = "ddi:codebook:2_5"
Q = "{" + NS + "}"
if shutil.which("xmllint") is None:
    sys.exit("xmllint is not installed: run setup.sh")

failures = []


def fail(case, what):
    failures.append(f"{case}: {what}")


def xml_text(text):
    """What a document can hold of `text`: control characters XML 1.0 has no
    place for become U+FFFD."""
    return "".join("\ufffd" if (ord(c) < 0x20 and c not in "\t\n\r") or c in "\ufffe\uffff" else c for c in text)


def validate(path):
    run = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", SCHEMA, path],
                         capture_output=True, text=True)
    return run.returncode, run.stderr


def expected(dictionary):
    """The document's content as the dictionary says it: the title, the record
    groups and the variables in walk order."""
    groups, variables, keys = [], [], []
    for depth, level in enumerate(dictionary["levels"]):
        del keys[depth:]
        keys.append([])
        for record in ([level["head"]] if "head" in level else []) + level.get("records", []):
            items = record.get("items", [])
            if not items:
                continue
            if record is level.get("head"):
                keys[depth] = ["V%d" % (len(variables) + 1 + k) for k in range(len(items))]
            group = "R%d" % (len(groups) + 1)
            group_attrs = {"ID": group}
            if any(keys):
                # The identifiers of the record's case: its level's and those above.
                group_attrs["keyvar"] = " ".join(key for level_keys in keys for key in level_keys)
            if record.get("typeCode"):
                group_attrs.update(rectype=record["typeCode"], rtypeloc=str(record.get("typeStart") or 1),
                                   rtypewidth=str(len(record["typeCode"].encode())), rtypevtype="character")
            groups.append((group_attrs, xml_text(record.get("label") or record.get("name", ""))))
            column = 1
            for item in items:
                start = item.get("start") or column
                length = item["length"]
                column = start + length
                numeric = item.get("contentType", "numeric") == "numeric"
                location = {"StartPos": str(start), "width": str(length), "fileid": "F1"}
                if length > 0:
                    location["EndPos"] = str(start + length - 1)
                values = item["valueSets"][0]["values"] if item.get("valueSets") else []
                units = {"UNITS": "REAL"} if item.get("decimals", 0) > 0 else {}
                ranges = {False: [], True: []}
                categories = []
                for value in values:
                    special = value.get("special")
                    for pair in value.get("pairs", []):
                        if pair.get("to"):
                            ranges[bool(special)].append(
                                dict(min=xml_text(pair.get("from", "")), max=xml_text(pair["to"]), **units))
                        else:
                            attrs = {"missing": "Y", "missType": str(special)} if special else {}
                            categories.append((attrs, xml_text(pair.get("from", "")),
                                               xml_text(value.get("label", "")) or None,
                                               xml_text(value.get("note", "")) or None))
                variables.append({
                    "attrs": {"ID": "V%d" % (len(variables) + 1), "name": xml_text(item["name"]), "files": "F1",
                              "dcml": str(item.get("decimals", 0)), "rectype": group},
                    "location": location,
                    "labl": xml_text(item.get("label", "")) or None,
                    "qstn": xml_text(item.get("question", "")) or None,
                    "universe": xml_text(item.get("universe", "")) or None,
                    "valrng": ranges[False],
                    "invalrng": ranges[True],
                    "catgry": categories,
                    "varFormat": "numeric" if numeric else "character",
                })
    if len(groups) < 2:
        for v in variables:
            del v["attrs"]["rectype"]
    return groups, variables


def compare(case, dictionary, path):
    root = etree.parse(path).getroot()
    if root.tag != Q + "codeBook" or root.get("version") != "2.5":
        fail(case, f"root {root.tag} {root.attrib}")
    title = root.findtext(f"{Q}stdyDscr/{Q}citation/{Q}titlStmt/{Q}titl")
    want = xml_text(dictionary.get("label") or dictionary.get("name", ""))
    if title != want:
        fail(case, f"title {title!r}, expected {want!r}")
    groups, variables = expected(dictionary)
    strc = root.find(f"{Q}fileDscr/{Q}fileTxt/{Q}fileStrc")
    if strc.get("type") != ("hierarchical" if len(groups) > 1 else "rectangular"):
        fail(case, f"fileStrc type {strc.get('type')} for {len(groups)} kinds of record")
    got_groups = [(dict(g.attrib), g.findtext(Q + "labl")) for g in strc.findall(Q + "recGrp")]
    if got_groups != (groups if len(groups) > 1 else []):
        fail(case, f"record groups {got_groups}, expected {groups}")
    got_vars = root.findall(f"{Q}dataDscr/{Q}var")
    if len(got_vars) != len(variables):
        fail(case, f"{len(got_vars)} variables, expected {len(variables)}")
    for var, want in zip(got_vars, variables):
        name = want["attrs"]["name"]
        got = {
            "attrs": dict(var.attrib),
            "location": dict(var.find(Q + "location").attrib),
            "labl": var.findtext(Q + "labl"),
            "qstn": var.findtext(f"{Q}qstn/{Q}qstnLit"),
            "universe": var.findtext(Q + "universe"),
            "valrng": [dict(r.attrib) for r in var.findall(f"{Q}valrng/{Q}range")],
            "invalrng": [dict(r.attrib) for r in var.findall(f"{Q}invalrng/{Q}range")],
            "catgry": [(dict(c.attrib), c.findtext(Q + "catValu"), c.findtext(Q + "labl"), c.findtext(Q + "txt"))
                       for c in var.findall(Q + "catgry")],
            "varFormat": var.find(Q + "varFormat").get("type"),
        }
        for key in want:
            if got[key] != want[key]:
                fail(case, f"variable {name!r}: {key} {got[key]!r}, expected {want[key]!r}")
        # The children stand in the order the schema requires.
        order = ["location", "labl", "qstn", "valrng", "invalrng", "universe", "catgry", "varFormat"]
        tags = [etree.QName(c).localname for c in var if isinstance(c.tag, str)]
        if tags != sorted(tags, key=order.index):
            fail(case, f"variable {name!r}: children in the order {tags}")


def export(dictionary_path, out, *extra):
    return subprocess.run([KORVA_DICT, "export", "--to", "ddi", *extra, "-o", out, dictionary_path],
                          capture_output=True, text=True)


def item(name, length, label="", values=None, **more):
    out = {"name": name, "label": label, "length": length}
    if values is not None:
        out["valueSets"] = [{"name": name + "_VS", "values": values}]
    out.update(more)
    return out


def value(label, *pairs, special=None):
    out = {"label": label, "pairs": [dict(zip(("from", "to"), p)) for p in pairs]}
    if special:
        out["special"] = special
    return out


HOSTILE = "a \"quoted\" it's <b>&amp; ]]> -- ?> \\ $x `y` | é ü 日本 😀"
CASES = {
    # One record: a rectangular file.
    "hostile-one-record": {
        "version": 1, "name": "HOSTILE", "label": HOSTILE,
        "levels": [{"name": "L", "head": {"name": "R", "label": "r<&>", "items": [
            item("A", 3, HOSTILE, [value("ranges \"1\"-'9'", ("1", "9")),
                                   dict(value(HOSTILE, ("10",)), note="note " + HOSTILE),
                                   value("miss ]]>", ("99",), special="MISSING"),
                                   value("n/a <>", ("98",), special="NOTAPPL"),
                                   value("default &", ("",), special="DEFAULT"),
                                   value("several", ("11",), ("12",), ("20", "29"))]),
            item("B", 4, "decimals", [value("low", ("0", "1000")), value("bad", ("9990", "9999"), special="MISSING")],
                 decimals=2),
            item("C", 5, "text <c>", [value("yes & no", ("Y",)), value("   ", (" ",), special="NOTAPPL")],
                 contentType="alpha"),
            item("D", 2, "", start=20, question="How many <rooms> & \"halls\"?", universe="Households ]]> all"),
        ]}}],
    },
    # Control characters and line ends in every kind of text.
    "control-characters": {
        "version": 1, "name": "CTRL\u0001", "label": "",
        "levels": [{"name": "L", "head": {"name": "R", "items": [
            item("X", 1, "bell\u0007 tab\t cr\r lf\n esc\u001b", [value("unit sep\u001f", ("1",)),
                                                              value("ok", ("2",))]),
            item("Y", 1, "clean", [value("vt\u000b", ("3",), special="MISSING")]),
            item("Z", 1, "clean too"),
        ]}}],
    },
    # Several kinds of record over two levels, type codes in column 3.
    "several-records": {
        "version": 1, "name": "HIER", "label": "Two levels",
        "levels": [
            {"name": "HH", "head": {"name": "HHID", "label": "Household 'id'", "typeCode": "H", "typeStart": 3,
                                    "items": [item("PROV", 2, "Province"), item("NUM", 3, "Number", start=4)]},
             "records": [{"name": "DWELL", "typeCode": "D", "typeStart": 3,
                          "items": [item("ROOMS", 2, "Rooms", [value("Rooms", ("1", "30")),
                                                              value("DK", ("98",), special="MISSING")], start=4)]},
                         {"name": "EMPTY", "typeCode": "E", "typeStart": 3}]},
            {"name": "PERSON", "head": {"name": "PERS", "label": "Person <rec>", "typeCode": "P", "typeStart": 3,
                                        "items": [item("SEX", 1, "Sex", [value("Male", ("1",)),
                                                                        value("Female", ("2",)),
                                                                        value("NA", ("",), special="NOTAPPL")],
                                                       start=4)]}},
        ],
    },
}

with tempfile.TemporaryDirectory() as tmp:
    paths = {"census": os.path.join(SOURCE, "examples", "census.json")}
    for name, dictionary in CASES.items():
        paths[name] = os.path.join(tmp, name + ".json")
        with open(paths[name], "w", encoding="utf-8") as f:
            json.dump(dictionary, f, ensure_ascii=False)
    for name, path in paths.items():
        with open(path, encoding="utf-8") as f:
            dictionary = json.load(f)
        out = os.path.join(tmp, name + ".xml")
        run = export(path, out)
        if run.returncode != 0:
            fail(name, f"export exit {run.returncode}: {run.stderr}")
            continue
        warned = "control character" in run.stderr
        if warned != (name == "control-characters"):
            fail(name, f"warning: {run.stderr!r}")
        if warned and run.stderr.count("\n") != 1:
            fail(name, f"more than one warning: {run.stderr!r}")
        rc, why = validate(out)
        if rc != 0:
            fail(name, f"xmllint refuses the document: {why}")
        compare(name, dictionary, out)
        # Standard output gets the same document.
        stdout = subprocess.run([KORVA_DICT, "export", "--to", "ddi", path], capture_output=True)
        with open(out, "rb") as f:
            if stdout.returncode != 0 or stdout.stdout != f.read():
                fail(name, "standard output differs from the file")

    # One warning: two variables and the title (told last, as it is written last).
    run = export(paths["control-characters"], os.path.join(tmp, "w.xml"))
    if "3 items ('X', ...)" not in run.stderr:
        fail("control-characters", f"warning {run.stderr!r}")

    # A document made invalid by hand fails the same check: each edit alone.
    with open(os.path.join(tmp, "census.xml"), encoding="utf-8") as f:
        good = f.read()
    edits = {
        "varFormat before location": lambda t: t.replace(
            '<location StartPos="2" EndPos="3" width="2" fileid="F1"/>',
            '<varFormat type="numeric"/>\n<location StartPos="2" EndPos="3" width="2" fileid="F1"/>', 1),
        "catgry before labl": lambda t: t.replace("<labl>Province</labl>", "<catgry><catValu>7</catValu></catgry>"
                                                   "<labl>Province</labl>", 1),
        "unknown missing": lambda t: t.replace('<catgry missing="Y"', '<catgry missing="maybe"', 1),
        "no titl": lambda t: t.replace("<titl>", "<subTitl>", 1).replace("</titl>", "</subTitl>", 1),
        "wrong namespace": lambda t: t.replace('xmlns="ddi:codebook:2_5"', 'xmlns="ddi:codebook:2_4"', 1),
    }
    for what, edit in edits.items():
        bad = edit(good)
        if bad == good:
            fail("invalid by hand", f"{what}: the edit changed nothing")
            continue
        path = os.path.join(tmp, "bad.xml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(bad)
        if validate(path)[0] == 0:
            fail("invalid by hand", f"{what}: xmllint accepts it")

    # A refused dictionary writes nothing: by the meaning check, or because
    # its records' type codes do not tell the data file's lines apart.
    def records(*codes):
        return [{"name": "R%d" % k, "items": [item("I%d" % k, 1, start=5)], **code} for k, code in enumerate(codes)]
    refusals = {
        "one name twice": ({"version": 1, "levels": [{"head": {"items": [item("A", 1), item("A", 1)]}}]},
                           "error:"),
        "no items": ({"version": 1, "levels": [{"name": "L"}]}, "no items to export"),
        "a type code missing": ({"version": 1, "levels": [{"records": records({"typeCode": "1"}, {})}]},
                                "either every record that has items has a type code, or none has"),
        "type codes in other columns": (
            {"version": 1, "levels": [{"records": records({"typeCode": "1"}, {"typeCode": "2", "typeStart": 2})}]},
            "stands in other columns"),
    }
    out = os.path.join(tmp, "refused.xml")
    for what, (dictionary, why) in refusals.items():
        refused = os.path.join(tmp, "refused.json")
        with open(refused, "w") as f:
            json.dump(dictionary, f)
        run = export(refused, out)
        if run.returncode != 1 or os.path.exists(out) or why not in run.stderr:
            fail("refused", f"{what}: exit {run.returncode}, output left: {os.path.exists(out)}; {run.stderr}")
    run = export(paths["census"], out, "--data", "census.dat")
    if run.returncode != 2 or os.path.exists(out):
        fail("--data", f"exit {run.returncode}: {run.stderr}")

for line in failures:
    print(line)
sys.exit(1 if failures else 0)
