#!/usr/bin/env bash
# Checks that the contract set build refuses a broken tree: a digest that does not match, a schema
# file missing from the manifest, a duplicate id, a keyword the validator does not implement, and
# a pattern RE2 cannot compile; and that the unchanged tree passes.
# The cases run side by side, each in a folder of its own (its copy of the tree, its build output
# and log), and report in order at the end.
# Usage: test-assemble.sh CONTRACTS_ROOT CHECK_TOOL
set -uo pipefail
root=$1
check=$2
script="$(cd "$(dirname "$0")" && pwd)/assemble.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

build() {  # build TREE -> 0 when both the assembly and the validator check pass
  /usr/bin/python3 "$script" build "$1" "$dir/out" >"$dir/log" 2>&1 &&
    "$check" "$1" "$dir/out/numeric-policy.json" "$dir/out/stamp" >>"$dir/log" 2>&1
}

expect() {  # expect NAME WANT(pass|fail) MESSAGE-PART; a failure ends the case with status 1
  local name=$1 want=$2 part=$3
  if build "$dir/tree"; then got=pass; else got=fail; fi
  if [[ $got != "$want" ]] || { [[ -n $part ]] && ! grep -q -- "$part" "$dir/log"; }; then
    echo "FAIL $name: wanted $want with '$part', got $got:"; sed 's/^/    /' "$dir/log"
    exit 1
  else
    echo "ok   $name"
  fi
}

# A real copy (links dereferenced), so that no edit below ever reaches the source tree.
fresh() { rm -rf "$dir/tree" && cp -rL "$root/." "$dir/tree"; }
manifest() { /usr/bin/python3 "$script" manifest "$dir/tree"; }

# Starts a case (a function of the steps below) in the background, in a fresh folder of its own.
cases=0
pids=()
start() {
  cases=$((cases + 1))
  mkdir -p "$work/$cases"
  (
    dir=$work/$cases
    fresh
    "$1"
  ) >"$work/$cases/report" 2>&1 &
  pids+=($!)
}

unchanged_tree() {
  expect "unchanged tree" pass ""
}
start unchanged_tree

digest_mismatch() {
  sed -i 's/"not": {}/"not": {"type": "null"}/' "$dir/tree/schemas/tasks/v1/tasks.schema.json"
  expect "digest mismatch" fail "digest mismatch for schemas/tasks/v1/tasks.schema.json"
}
start digest_mismatch

unlisted_schema_file() {
  echo '{"not": {}}' >"$dir/tree/schemas/tasks/v1/extra.schema.json"
  expect "unlisted schema file" fail "schema files not listed: schemas/tasks/v1/extra.schema.json"
}
start unlisted_schema_file

duplicate_id() {
  /usr/bin/python3 - "$dir/tree/schemas/tooling/schema-registry.json" <<'PY'
import json, sys
p = sys.argv[1]
reg = json.load(open(p))
reg["resources"].append(dict(reg["resources"][0]))
json.dump(reg, open(p, "w"), indent=2)
PY
  expect "duplicate id" fail "schema registry duplicate:"
}
start duplicate_id

unsupported_keyword() {
  sed -i 's/"not": {}/"not": {}, "unevaluatedProperties": false/' "$dir/tree/schemas/tasks/v1/tasks.schema.json"
  manifest
  expect "unsupported keyword" fail 'unsupported keyword "unevaluatedProperties"'
}
start unsupported_keyword

pattern_re2_refuses() {
  sed -i 's/"not": {}/"not": {}, "pattern": "(?<=a)b"/' "$dir/tree/schemas/tasks/v1/tasks.schema.json"
  manifest
  expect "pattern RE2 refuses" fail "does not compile"
}
start pattern_re2_refuses

not_offline_only() {
  sed -i 's/"offlineOnly": true/"offlineOnly": false/' "$dir/tree/schemas/tooling/schema-registry.json"
  expect "not offline-only" fail "schema registry is not offline-only"
}
start not_offline_only

# The numeric policy follows the schemas: numbers of branches told apart by a const member get
# that member as their selector; branches that nothing tells apart must not disagree.
policy_rows_with_selectors() {
  /usr/bin/python3 - "$dir/tree/schemas/tasks/v1/tasks.schema.json" <<'PY'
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
  if ! /usr/bin/python3 - "$dir/out/numeric-policy.json" <<'PY'
import json, sys
rows = [r for r in json.load(open(sys.argv[1]))["rows"] if r["entryUri"].endswith("tasks/v1/tasks#/$defs/Task")]
want = [("/n", "integer", "1", None, "a"), ("/n", "number", None, "0", "b")]
got = [(r["instancePointerPattern"], r["numericKind"], str(r.get("maximum")) if "maximum" in r else None,
        str(r.get("exclusiveMinimum")) if "exclusiveMinimum" in r else None, r["unionSelector"]["const"]) for r in rows]
assert got == want and all(r["unionSelector"]["instancePointer"] == "/kind" for r in rows), got
PY
  then
    echo "FAIL generated rows"
    exit 1
  else
    echo "ok   generated rows"
  fi
}
start policy_rows_with_selectors

ambiguous_policy_rows() {
  /usr/bin/python3 - "$dir/tree/schemas/tasks/v1/tasks.schema.json" <<'PY'
import json, sys
p = sys.argv[1]
doc = json.load(open(p))
doc["$defs"] = {"Task": {"anyOf": [{"properties": {"n": {"type": "integer", "maximum": 1}}},
                                   {"properties": {"n": {"type": "integer", "maximum": 2}}}]}}
json.dump(doc, open(p, "w"), indent=2)
PY
  manifest
  expect "ambiguous policy rows" fail "differ between branches"
}
start ambiguous_policy_rows

for ((i = 0; i < cases; i++)); do
  wait "${pids[$i]}" || failures=$((failures + 1))
  cat "$work/$((i + 1))/report"
done
exit $((failures > 0))
