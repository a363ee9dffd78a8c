"""Checks JSON objects, one per line of a file, against the tool's schema.

Usage: check_json_schema.py SCHEMA OBJECTS
Prints each object that does not fit, with the reason; exits 1 if any.
"""
import json
import sys

import jsonschema


def main():
    with open(sys.argv[1]) as f:
        schema = json.load(f)
    validator = jsonschema.Draft202012Validator(schema)
    bad = 0
    with open(sys.argv[2]) as f:
        for number, line in enumerate(f, 1):
            obj = json.loads(line)
            errors = sorted(validator.iter_errors(obj), key=lambda e: list(e.path))
            for e in errors:
                bad += 1
                where = "/".join(str(p) for p in e.absolute_path)
                print(f"object {number} ({obj.get('command')}): at /{where}: {e.message}")
    sys.exit(1 if bad else 0)


main()
