#!/usr/bin/env node
// Independent verdicts for the library records' differential test.
//
//   node ajv-oracle.js NODE_MODULES CONTRACTS_ROOT CASES_JSON OUT_JSON [--why] [--formats]
//
// Loads every schema document of the contract set into ajv (JSON Schema 2020-12, strict mode, the
// "x-kiv-*" keywords declared as annotations) and validates each case {"id": schema id,
// "instance": JSON text}. Writes a list of booleans, one per case; with --why, the first error of
// each refused case is printed. Formats are left out unless --formats asks ajv-formats to assert
// them.
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, root, casesPath, outPath, ...flags] = process.argv.slice(2);
const why = flags.includes('--why');
const formats = flags.includes('--formats');
const Ajv2020 = require(path.join(modules, 'ajv/dist/2020')).default;
const addFormats = require(path.join(modules, 'ajv-formats')).default;

const ajv = new Ajv2020({strictSchema: true, strictNumbers: true, strictTypes: false, strictTuples: false,
                         strictRequired: false, allowUnionTypes: true,
                         validateFormats: formats, loadSchema: undefined});
addFormats(ajv);
const keywords = new Set();
function collect(node) {
  if (Array.isArray(node)) return node.forEach(collect);
  if (node === null || typeof node !== 'object') return;
  for (const [k, v] of Object.entries(node)) {
    if (k.startsWith('x-kiv-')) keywords.add(k);
    collect(v);
  }
}
const docs = [];
function walk(dir) {
  for (const e of fs.readdirSync(dir, {withFileTypes: true})) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p);
    else if (e.name.endsWith('.schema.json')) docs.push(JSON.parse(fs.readFileSync(p, 'utf8')));
  }
}
walk(path.join(root, 'schemas'));
docs.forEach(collect);
for (const k of keywords) ajv.addKeyword({keyword: k, schemaType: ['boolean', 'string', 'object', 'array']});
for (const d of docs) if (d && d.$id) ajv.addSchema(d);

const cases = JSON.parse(fs.readFileSync(casesPath, 'utf8'));
const out = cases.map((c) => {
  const v = ajv.getSchema(c.id);
  if (!v) throw new Error('unknown schema ' + c.id);
  const ok = v(JSON.parse(c.instance));
  if (!ok && why) console.log(JSON.stringify(v.errors.slice(-3)));
  return ok;
});
fs.writeFileSync(outPath, JSON.stringify(out));
