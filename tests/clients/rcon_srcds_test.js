// The npm package rcon-srcds against the real server (run by clients_test.py,
// which passes the port, the password and the expected outputs).
//
// This client reads one packet per socket read. After an answer split over
// several packets the end markers it sent are still on their way back, so
// every long answer gets a connection of its own, as its users do.
'use strict';
const path = require('path');
const Rcon = require(path.join(process.env.VYR_NPM_DIR, 'node_modules', 'rcon-srcds')).default;

const port = Number(process.env.VYR_RCON_PORT);
const password = process.env.VYR_RCON_PASSWORD;
const expected = JSON.parse(process.env.VYR_EXPECTED);

function check(ok, what) {
  if (!ok) throw new Error(what);
}

async function session(fn) {
  const rcon = new Rcon({ host: '127.0.0.1', port, encoding: 'utf8', timeout: 15000 });
  await rcon.authenticate(password);
  try {
    await fn(rcon);
  } finally {
    await rcon.disconnect();
  }
}

async function main() {
  await session(async (rcon) => {
    const status = await rcon.execute('status');
    check(status.includes('Игроков: 0/32'), 'status: ' + status);
    const small = await rcon.execute('emit 5');
    check(small === expected['5'], 'emit 5: ' + JSON.stringify(small));
    check((await rcon.execute('status')).includes('Игроков'), 'second status');
  });
  for (const bytes of ['4096', '10240']) {
    await session(async (rcon) => {
      const out = await rcon.execute('emit ' + bytes);
      check(out === expected[bytes], 'emit ' + bytes + ': ' + out.length + ' characters');
    });
  }
  const wrong = new Rcon({ host: '127.0.0.1', port, encoding: 'utf8', timeout: 15000 });
  let refused = false;
  try {
    await wrong.authenticate('wrong');
  } catch (e) {
    refused = /Unable to authenticate/.test(String(e));
  }
  check(refused, 'a wrong password was not refused');
  console.log('rcon-srcds: status, script command, 4096 and 10240 bytes, wrong password: ok');
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error('rcon-srcds: ' + (e && e.stack ? e.stack : e));
    process.exit(1);
  },
);
