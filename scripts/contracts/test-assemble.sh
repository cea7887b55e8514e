#!/usr/bin/env bash
# Checks that the contract set build refuses a broken tree: a digest that does not match, a schema
# file missing from the manifest, a duplicate id, a keyword the validator does not implement, and
# a pattern RE2 cannot compile; and that the unchanged tree passes.
# Usage: test-assemble.sh CONTRACTS_ROOT CHECK_TOOL
set -uo pipefail
root=$1
check=$2
script="$(cd "$(dirname "$0")" && pwd)/assemble.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

build() {  # build TREE -> 0 when both the assembly and the validator check pass
  /usr/bin/python3 "$script" build "$1" "$work/out" >"$work/log" 2>&1 &&
    "$check" "$1" "$work/out/numeric-policy.json" "$work/out/stamp" >>"$work/log" 2>&1
}

expect() {  # expect NAME WANT(pass|fail) MESSAGE-PART
  local name=$1 want=$2 part=$3
  if build "$work/tree"; then got=pass; else got=fail; fi
  if [[ $got != "$want" ]] || { [[ -n $part ]] && ! grep -q -- "$part" "$work/log"; }; then
    echo "FAIL $name: wanted $want with '$part', got $got:"; sed 's/^/    /' "$work/log"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# A real copy (links dereferenced), so that no edit below ever reaches the source tree.
fresh() { rm -rf "$work/tree" && cp -rL "$root/." "$work/tree"; }
manifest() { /usr/bin/python3 "$script" manifest "$work/tree"; }

fresh
: >"$work/log"
expect "unchanged tree" pass ""

fresh
sed -i 's/"not": {}/"not": {"type": "null"}/' "$work/tree/schemas/tasks/v1/tasks.schema.json"
expect "digest mismatch" fail "digest mismatch for schemas/tasks/v1/tasks.schema.json"

fresh
echo '{"not": {}}' >"$work/tree/schemas/tasks/v1/extra.schema.json"
expect "unlisted schema file" fail "schema files not listed: schemas/tasks/v1/extra.schema.json"

fresh
/usr/bin/python3 - "$work/tree/schemas/tooling/schema-registry.json" <<'PY'
import json, sys
p = sys.argv[1]
reg = json.load(open(p))
reg["resources"].append(dict(reg["resources"][0]))
json.dump(reg, open(p, "w"), indent=2)
PY
expect "duplicate id" fail "schema registry duplicate:"

fresh
sed -i 's/"not": {}/"not": {}, "unevaluatedProperties": false/' "$work/tree/schemas/tasks/v1/tasks.schema.json"
manifest
expect "unsupported keyword" fail 'unsupported keyword "unevaluatedProperties"'

fresh
sed -i 's/"not": {}/"not": {}, "pattern": "(?<=a)b"/' "$work/tree/schemas/tasks/v1/tasks.schema.json"
manifest
expect "pattern RE2 refuses" fail "does not compile"

fresh
sed -i 's/"offlineOnly": true/"offlineOnly": false/' "$work/tree/schemas/tooling/schema-registry.json"
expect "not offline-only" fail "schema registry is not offline-only"

# The numeric policy follows the schemas: numbers of branches told apart by a const member get
# that member as their selector; branches that nothing tells apart must not disagree.
fresh
/usr/bin/python3 - "$work/tree/schemas/tasks/v1/tasks.schema.json" <<'PY'
import json, sys
p = sys.argv[1]
doc = json.load(open(p))
doc["$defs"] = {"Task": {"type": "object", "oneOf": [
    {"properties": {"kind": {"const": "a"}, "n": {"type": "integer", "maximum": 1}}},
    {"properties": {"kind": {"const": "b"}, "n": {"type": "number", "exclusiveMinimum": 0}}}]}}
json.dump(doc, open(p, "w"), indent=2)
PY
manifest
expect "policy rows with selectors" pass ""
if ! /usr/bin/python3 - "$work/out/numeric-policy.json" <<'PY'
import json, sys
rows = [r for r in json.load(open(sys.argv[1]))["rows"] if r["entryUri"].endswith("tasks/v1/tasks#/$defs/Task")]
want = [("/n", "integer", "1", None, "a"), ("/n", "number", None, "0", "b")]
got = [(r["instancePointerPattern"], r["numericKind"], str(r.get("maximum")) if "maximum" in r else None,
        str(r.get("exclusiveMinimum")) if "exclusiveMinimum" in r else None, r["unionSelector"]["const"]) for r in rows]
assert got == want and all(r["unionSelector"]["instancePointer"] == "/kind" for r in rows), got
PY
then
  echo "FAIL generated rows"; failures=$((failures + 1))
else
  echo "ok   generated rows"
fi

fresh
/usr/bin/python3 - "$work/tree/schemas/tasks/v1/tasks.schema.json" <<'PY'
import json, sys
p = sys.argv[1]
doc = json.load(open(p))
doc["$defs"] = {"Task": {"anyOf": [{"properties": {"n": {"type": "integer", "maximum": 1}}},
                                   {"properties": {"n": {"type": "integer", "maximum": 2}}}]}}
json.dump(doc, open(p, "w"), indent=2)
PY
manifest
expect "ambiguous policy rows" fail "differ between branches"

exit $((failures > 0))
