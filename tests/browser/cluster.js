// A throwaway PostgreSQL cluster for a journey that restarts its database:
// the shared cluster serves everyone else and must never go down. It lives
// in a temporary folder under build/, listens on a socket there only, and
// runs as the postgres user (PostgreSQL refuses to run as root).
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const PGBIN = process.env.DBSHEET_PGBIN || '/usr/lib/postgresql/15/bin';
const PORT = '5432';

function postgresUserExists() {
  try {
    execFileSync('id', ['-u', 'postgres'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Why a private cluster cannot be had here, or null when it can.
function unavailable() {
  if (!fs.existsSync(path.join(PGBIN, 'initdb'))) return `no initdb in ${PGBIN}`;
  if (process.getuid() !== 0) return 'not root: cannot run initdb as the postgres user';
  if (!postgresUserExists()) return 'no postgres user';
  return null;
}

// Runs a PostgreSQL program as the postgres user; on failure the error
// carries its log so that a broken start explains itself.
function asPostgres(program, args, logPath) {
  try {
    execFileSync('runuser', ['-u', 'postgres', '--', path.join(PGBIN, program), ...args], { stdio: 'pipe' });
  } catch (err) {
    const log = logPath && fs.existsSync(logPath) ? fs.readFileSync(logPath, 'utf8').slice(-2000) : '';
    throw new Error(`${program} ${args.join(' ')} failed: ${err.stderr || err.message}\n${log}`);
  }
}

// Starts a fresh cluster under `parent`; returns its socket folder and port
// (as DBSHEET_PGHOST and DBSHEET_PGPORT take them), restart() and stop().
function startCluster(parent) {
  fs.mkdirSync(parent, { recursive: true });
  const dir = fs.mkdtempSync(path.join(parent, 'pg-'));
  execFileSync('chown', ['postgres:postgres', dir]);
  const data = path.join(dir, 'data');
  const log = path.join(dir, 'pg.log');
  const options = `-c listen_addresses='' -c port=${PORT} -c unix_socket_directories='${dir}' -c fsync=off`;
  let running = false;
  const cluster = {
    host: dir,
    port: PORT,
    log,
    restart() {
      asPostgres('pg_ctl', ['-D', data, '-l', log, '-o', options, 'restart', '-m', 'fast', '-w', '-t', '60'], log);
    },
    stop() {
      if (running) {
        try {
          asPostgres('pg_ctl', ['-D', data, 'stop', '-m', 'immediate', '-w'], log);
        } catch {
          // Gone already; the folder goes anyway.
        }
        running = false;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    asPostgres('initdb', ['-D', data, '-A', 'trust', '-E', 'UTF8', '--locale=C.UTF-8', '-U', 'postgres'], null);
    asPostgres('pg_ctl', ['-D', data, '-l', log, '-o', options, 'start', '-w', '-t', '60'], log);
    running = true;
  } catch (err) {
    cluster.stop();
    throw err;
  }
  return cluster;
}

module.exports = { unavailable, startCluster };
