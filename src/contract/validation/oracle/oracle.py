#!/usr/bin/python3
"""Independent verdicts for the contract validator's differential test.

  oracle.py CONTRACTS_ROOT CASES_JSON OUT_JSON

Loads every schema document of the contract set (schemas/ and framing/) into a store keyed by its
$id and validates each case {"id": schema id, "instance": JSON text} with Debian's
python3-jsonschema (Draft 2020-12, formats asserted where that package has a checker). Writes a
list of booleans, one per case.
"""
import json
import os
import sys

import jsonschema


def main(root, cases_path, out_path):
    store = {}
    for top in ("schemas", "framing"):
        for d, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if not f.endswith(".schema.json"):
                    continue
                with open(os.path.join(d, f)) as fh:
                    doc = json.load(fh)
                if isinstance(doc, dict) and "$id" in doc:
                    store[doc["$id"]] = doc
    def refuse(uri):
        raise jsonschema.RefResolutionError("offline oracle: %s is not in the contract set" % uri)

    # Nothing is ever fetched: a reference outside the store is an error.
    resolver = jsonschema.RefResolver("", {}, store=store, handlers={"http": refuse, "https": refuse})
    checker = jsonschema.Draft202012Validator.FORMAT_CHECKER
    validators = {}
    out = []
    with open(cases_path) as fh:
        cases = json.load(fh)
    for case in cases:
        v = validators.get(case["id"])
        if v is None:
            v = jsonschema.Draft202012Validator({"$ref": case["id"]}, resolver=resolver, format_checker=checker)
            validators[case["id"]] = v
        out.append(v.is_valid(json.loads(case["instance"])))
    with open(out_path, "w") as fh:
        json.dump(out, fh)


if __name__ == "__main__":
    main(*sys.argv[1:])
