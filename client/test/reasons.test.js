// The reasons and members the engine puts in its events, read from the engine's own C++
// source, against the ones the client's protocol types declare, read with the TypeScript
// compiler: a reason the engine gains and the types lack (or the other way round) fails here.
// The source is read where events are built (engine/src/publish) and, for the reasons in
// command answers, everywhere under engine/src; a reason written in a form this reader does not know is an error
// too, so that no new reason slips past it unread.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const ts = require('typescript');

const kRoot = path.resolve(__dirname, '../..');
const kPublish = path.join(kRoot, 'engine', 'src', 'publish');
const kProtocol = path.join(__dirname, '..', 'src', 'protocol.ts');

function sources(folder) {
  const files = [];
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const file = path.join(folder, entry.name);
    if (entry.isDirectory()) files.push(...sources(file));
    else if (/\.(cpp|hpp)$/.test(entry.name)) files.push(file);
  }
  return files.sort();
}

// The source without comments, so that a reason named in a comment counts for nothing.
function code(file) {
  return fs.readFileSync(file, 'utf8').replace(/\/\*[\s\S]*?\*\//g, '').replace(/\/\/[^\n]*/g, '');
}

// A reason written as a literal, or as a constant of the same file (constexpr ... kName = "x").
function resolve(text, token, where) {
  if (token.startsWith('"')) return token.slice(1, -1);
  const constant = new RegExp(`\\b${token}\\s*=\\s*"([^"]*)"`).exec(text);
  if (!constant) throw new Error(`${where}: reason ${token} is neither a literal nor a constant of the file`);
  return constant[1];
}

const kToken = '("[A-Za-z]*"|k[A-Z]\\w*)';

// What the engine emits, by event (and its "ignored" answers), with where each was found.
function engineReasons() {
  const found = { peerClosed: new Set(), upgradeTrialFinished: new Set(), tierRejected: new Set(), answers: new Set() };
  const peerClosedMembers = new Set();
  const unread = [];
  const publish = new Set(sources(kPublish));
  for (const file of sources(path.join(kRoot, 'engine', 'src'))) {
    const text = code(file);
    const name = path.relative(kRoot, file);
    const claimed = new Set(); // offsets of reason literals read by one of the forms below
    const collect = (set, regex, group = 1) => {
      for (const match of text.matchAll(regex)) {
        const offset = match.index + match[0].lastIndexOf(match[group]);
        set.add(resolve(text, match[group], `${name}:${offset}`));
        claimed.add(offset);
      }
    };
    // Command answers anywhere: {"ignored", true}, {"reason", X}, the ignored(X) helper, and
    // answers such as {"sent", false}, {"reason", X}.
    collect(found.answers, new RegExp(`\\{"\\w+",\\s*(?:true|false)\\},\\s*\\{"reason",\\s*${kToken}\\}`, 'g'));
    collect(found.answers, new RegExp(`\\bignored\\(${kToken}\\)`, 'g'));
    if (!publish.has(file)) continue;
    // A peer leaves with a reason: removed by reason, queued for removal with one, or its
    // pending create closed with a peerClosed of its own.
    collect(found.peerClosed, new RegExp(`\\bremove(?:_support_peers)?\\([^;()]*?,\\s*${kToken}`, 'g'));
    collect(found.peerClosed, new RegExp(`\\b(?:collected|removals)\\.emplace_back\\([^;]*?,\\s*${kToken}\\)`, 'g'));
    collect(found.peerClosed, new RegExp(`\\.removal\\s*=\\s*${kToken}`, 'g'));
    collect(found.peerClosed, new RegExp(`\\breason\\s*=\\s*${kToken};`, 'g'));
    collect(found.peerClosed, new RegExp(`"peerClosed",\\s*Json\\{\\{"reason",\\s*${kToken}`, 'g'));
    // The tier decision's removal(X), or removal(flag ? X : Y).
    collect(found.peerClosed, new RegExp(`\\bremoval\\((?:[\\w.]+\\s*\\?\\s*)?${kToken}`, 'g'));
    collect(found.peerClosed, new RegExp(`\\bremoval\\([\\w.]+\\s*\\?\\s*${kToken}\\s*:\\s*${kToken}\\)`, 'g'), 2);
    // An upgrade trial's end: the reason set on a trial_detail() before it is pushed.
    for (const block of text.matchAll(/trial_detail\([^;]*\);[\s\S]*?"upgradeTrialFinished"/g)) {
      for (const match of block[0].matchAll(new RegExp(`detail\\["reason"\\]\\s*=\\s*${kToken}`, 'g'))) {
        found.upgradeTrialFinished.add(resolve(text, match[1], name));
        claimed.add(block.index + match.index + match[0].lastIndexOf(match[1]));
      }
    }
    collect(found.tierRejected, new RegExp(`"tierRejected",\\s*Json\\{[^;]*?\\{"reason",\\s*${kToken}\\}`, 'g'));
    // Members of peerClosed: keys of an inline detail, or of the detail variable built for it.
    for (const match of text.matchAll(/"peerClosed",\s*Json\{(\{[^;]*)\);/g)) {
      for (const key of match[1].matchAll(/\{"(\w+)",/g)) peerClosedMembers.add(key[1]);
    }
    for (const match of text.matchAll(/"peerClosed",\s*std::move\((\w+)\)\)/g)) {
      const before = text.slice(Math.max(0, match.index - 800), match.index);
      const built = before.lastIndexOf(`Json ${match[1]}{`);
      if (built < 0) throw new Error(`${name}: the peerClosed detail ${match[1]} is not built within 800 characters`);
      const body = before.slice(built);
      for (const key of body.slice(0, body.indexOf(';')).matchAll(/\{"(\w+)",/g)) peerClosedMembers.add(key[1]);
      for (const key of body.matchAll(new RegExp(`\\b${match[1]}\\["(\\w+)"\\]\\s*=`, 'g'))) peerClosedMembers.add(key[1]);
    }
    // Any other reason set from a literal in the publisher is one this reader cannot place.
    for (const match of text.matchAll(/(?:\{"reason",\s*|\["reason"\]\s*=\s*)("[A-Za-z]+")/g)) {
      const offset = match.index + match[0].lastIndexOf(match[1]);
      if (!claimed.has(offset)) unread.push(`${name}: ${match[0]}`);
    }
  }
  return { found, peerClosedMembers, unread };
}

// The protocol module's types, through the compiler's checker.
function declared() {
  const program = ts.createProgram([kProtocol], { strict: true, target: ts.ScriptTarget.ES2022, noEmit: true });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(kProtocol);
  const exports = checker.getExportsOfModule(checker.getSymbolAtLocation(source));
  const typeNamed = (name) => checker.getDeclaredTypeOfSymbol(exports.find((s) => s.name === name));
  const members = (type) => (type.isUnion() ? type.types : [type]);
  const property = (type, name) => {
    const found = members(type).flatMap((member) => {
      const symbol = checker.getPropertyOfType(member, name);
      return symbol ? [checker.getTypeOfSymbolAtLocation(symbol, source)] : [];
    });
    return found;
  };
  const literals = (types) =>
    new Set(types.flatMap(members).flatMap((t) => (t.isStringLiteral() ? [t.value] : [])));
  const detail = (event) => property(property(typeNamed('Events'), event)[0], 'detail')[0];
  // Reasons in command answers: every literal reason of every command's result.
  const answers = new Set();
  for (const command of checker.getPropertiesOfType(typeNamed('Commands'))) {
    const result = property(checker.getTypeOfSymbolAtLocation(command, source), 'result')[0];
    for (const reason of literals(property(result, 'reason'))) answers.add(reason);
  }
  return {
    peerClosed: literals(property(detail('peerClosed'), 'reason')),
    upgradeTrialFinished: literals(property(detail('upgradeTrialFinished'), 'reason')),
    tierRejected: literals(property(detail('tierRejected'), 'reason')),
    answers,
    peerClosedMembers: new Set(checker.getPropertiesOfType(detail('peerClosed')).map((s) => s.name)),
  };
}

const sorted = (set) => [...set].sort();

test("the protocol types declare every reason and member the engine's source emits", () => {
  const engine = engineReasons();
  const types = declared();
  assert.deepEqual(engine.unread, [], 'reasons set in a form this reader does not know');
  const cases = [
    { what: 'peerClosed reasons', engine: engine.found.peerClosed, types: types.peerClosed },
    { what: 'upgradeTrialFinished reasons', engine: engine.found.upgradeTrialFinished, types: types.upgradeTrialFinished },
    { what: 'tierRejected reasons', engine: engine.found.tierRejected, types: types.tierRejected },
    { what: 'command answer reasons', engine: engine.found.answers, types: types.answers },
    { what: 'peerClosed detail members', engine: engine.peerClosedMembers, types: types.peerClosedMembers },
  ];
  for (const { what, engine: emitted, types: typed } of cases) {
    assert.ok(emitted.size > 0, `${what}: none found in the engine's source; the reader has lost them`);
    const lacking = sorted(emitted).filter((reason) => !typed.has(reason));
    const extra = sorted(typed).filter((reason) => !emitted.has(reason));
    assert.deepEqual({ lacking, extra }, { lacking: [], extra: [] }, `${what}: the types against the engine`);
  }
});
