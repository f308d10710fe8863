#!/usr/bin/env python3
"""Checks dictionary files against the published JSON Schema.

Usage: validate_schema.py SCHEMA FILE... ; exits 1 naming the first file that
does not validate.
"""
import json
import sys

import jsonschema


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
