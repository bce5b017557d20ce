#!/usr/bin/env node
// A stand-in for the engine's control channel: announces "processReady", reports every command
// line it reads as a "standin.received" event, answers at once except commands named "hold",
// whose answers it keeps until it receives SIGUSR1. Ends when its standard input ends.
'use strict';

const readline = require('node:readline');

const write = (message) => process.stdout.write(`${JSON.stringify(message)}\n`);
const held = [];

process.on('SIGUSR1', () => {
  for (const id of held.splice(0)) write({ type: 'response', id, success: true, result: { released: true } });
});

write({ type: 'event', event: 'processReady', data: { protocolVersion: 1 } });
const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
  const { id, command } = JSON.parse(line);
  write({ type: 'event', event: 'standin.received', data: { id, command } });
  if (command === 'hold') held.push(id);
  else write({ type: 'response', id, success: true, result: { answered: command } });
});
lines.on('close', () => process.exit(0));
