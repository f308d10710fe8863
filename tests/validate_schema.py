#!/usr/bin/env python3
"""Checks dictionary files against the published JSON Schema.

Usage: validate_schema.py SCHEMA FILE... ; exits 1 naming the first file that
does not validate, and 77 (which ctest counts as skipped) when the jsonschema
module is not installed.
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("skipped: the jsonschema module is not installed (Debian: apt-get install python3-jsonschema)")
    sys.exit(77)


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    for path in argv[2:]:
        with open(path, encoding="utf-8-sig") as f:
            document = json.load(f)
        errors = list(validator.iter_errors(document))
        if errors:
            print(f"{path}: {errors[0].message} at {list(errors[0].absolute_path)}")
            return 1
        print(f"{path}: valid")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
