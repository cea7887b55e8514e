#!/usr/bin/python3
"""Independent verdicts on control documents: schema_oracle.py SCHEMA_INC CASES_JSON OUT_JSON.

Reads the contract schema text out of the C++ fragment and judges each case (a JSON text) with
Debian's python3-jsonschema (Draft 2020-12, formats asserted where that package has a checker).
Writes a list of booleans, one per case.
"""
import json
import sys

import jsonschema


def main(schema_inc, cases_path, out_path):
    with open(schema_inc) as fh:
        text = fh.read()
    begin = text.index('R"json(') + len('R"json(')
    schema = json.loads(text[begin:text.index(')json"', begin)])
    v = jsonschema.Draft202012Validator(schema, format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER)
    with open(cases_path) as fh:
        cases = json.load(fh)
    with open(out_path, "w") as fh:
        json.dump([v.is_valid(json.loads(c)) for c in cases], fh)


if __name__ == "__main__":
    main(*sys.argv[1:])
