// Drives `vexa_call mcp` with the MCP SDK's own client over stdio, against the real service on
// a free loopback port. Arguments: the vexa_call binary, the vexa_adapter binary.
// Exits 0 on success, 77 (skipped) when npm is missing or its registry cannot be reached, 1 on
// any failure.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

// While repo.map has no engine it answers ADAPTER_ROUTE_FAILED; set this to false once it has
// one, and the repo_map check demands a success.
const REPO_MAP_MAY_BE_UNSUPPORTED = true;

const SKIP = 77;
const [vexaCall, adapterBinary] = process.argv.slice(2);
const scratch = mkdtempSync(join(tmpdir(), 'vexa-mcp-test-'));
let service = null;
const clients = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts the service and waits for its start line; a port taken in between is picked again.
async function startService() {
  for (let attempt = 1; attempt <= 4; ++attempt) {
    const address = `127.0.0.1:${await freePort()}`;
    const child = spawn(adapterBinary, [], {
      env: { ...process.env, VEXA_ADAPTER_ADDR: address },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    const started = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), 20000);
      child.stdout.on('data', (chunk) => {
        out += chunk;
        if (out.includes(`vexa_adapter listening on ${address}\n`)) {
          clearTimeout(timer);
          resolve(true);
        }
      });
      child.stderr.on('data', (chunk) => (err += chunk));
      child.on('exit', () => {
        clearTimeout(timer);
        resolve(false);
      });
    });
    if (started) return { child, address };
    child.kill('SIGKILL');
    if (!err.includes('Address already in use')) throw new Error(`the service did not start: ${err}`);
  }
  throw new Error('no free port for the service');
}

async function connect(Client, StdioClientTransport, address) {
  const transport = new StdioClientTransport({
    command: vexaCall,
    args: ['mcp'],
    env: { VEXA_ADAPTER_ADDR: address },
    stderr: 'pipe',
  });
  let log = '';
  transport.stderr?.on('data', (chunk) => (log += chunk));
  const client = new Client({ name: 'vexa-mcp-test', version: '1.0.0' });
  clients.push(client);
  await client.connect(transport);
  return { client, log: () => log };
}

const textOf = (result) => result.content.map((block) => block.text).join('\n');

// CTest shows nothing of a skipped test's output; it lists the labels a test prints in the
// summary at the end of the run, so the reason goes there too.
function skip(text) {
  const reason = text.replace(/[;\r\n]/g, ' ');
  console.log(`SKIP: ${reason}`);
  console.log(`<CTestLabel>skipped McpBridge.SdkClientOverStdio: ${reason}</CTestLabel>`);
  return SKIP;
}

// npm's own retries take over a minute to give up on a registry that cannot be reached; one try
// each, with a bound on every request, tells that in seconds. A package already in npm's cache
// is taken from there without asking the registry.
const NPM_QUICK = ['--fetch-retries=0', '--loglevel=error'];

function npm(args, cwd, timeoutMs = 15000) {
  return spawnSync('npm', [...args, ...NPM_QUICK, `--fetch-timeout=${timeoutMs}`], {
    cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 180000,
  });
}

async function main() {
  if (spawnSync('npm', ['--version'], { stdio: 'ignore' }).error) {
    return skip('npm is not installed; this test fetches the MCP SDK client with it');
  }
  const sdk = join(scratch, 'sdk');
  mkdirSync(sdk);
  writeFileSync(join(sdk, 'package.json'), '{"name":"vexa-mcp-test","private":true}\n');
  const install = npm(
    ['install', '--no-audit', '--no-fund', '--prefer-offline', '@modelcontextprotocol/sdk@^1'],
    sdk);
  if (install.status !== 0) {
    // Only a registry that does not answer is a reason of the machine; any other failure fails.
    const registry = npm(['config', 'get', 'registry'], sdk).stdout.trim();
    const ping = npm(['ping'], sdk, 5000);
    if (ping.status !== 0) {
      const why = `${ping.stderr}${ping.error ?? ''}`.trim().split('\n')[0];
      return skip(`the npm registry ${registry} cannot be reached (${why})`);
    }
    assert.fail(`npm install of the SDK failed:\n${install.stdout}${install.stderr}`);
  }
  const fromSdk = createRequire(join(sdk, 'package.json'));
  const { Client } = await import(
    pathToFileURL(fromSdk.resolve('@modelcontextprotocol/sdk/client/index.js')));
  const { StdioClientTransport } = await import(
    pathToFileURL(fromSdk.resolve('@modelcontextprotocol/sdk/client/stdio.js')));

  const repo = join(scratch, 'repo');
  const main = join(repo, 'src', 'Main.java');
  mkdirSync(join(repo, 'src'), { recursive: true });
  const original = 'public class Main {\n  void greet() { System.out.println("hello"); }\n}\n';
  writeFileSync(main, original);

  service = await startService();
  const { client, log } = await connect(Client, StdioClientTransport, service.address);
  try {
    assert.equal(client.getServerVersion()?.name, 'vexa_call');

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name).sort(), [
      'graph_calls', 'patch_apply', 'repo_map', 'symbol_lookup', 'symbol_lookup_static',
      'symbol_resolve', 'system_health', 'system_warmup',
    ]);
    for (const tool of tools) {
      assert.ok(tool.description, `${tool.name} has a description`);
      assert.equal(tool.inputSchema.type, 'object', `${tool.name} takes an object`);
    }

    const health = await client.callTool({ name: 'system_health', arguments: {} });
    assert.ok(!health.isError, textOf(health));
    assert.equal(health.structuredContent.methods.length, 8);
    assert.deepEqual(JSON.parse(textOf(health)), health.structuredContent);

    const warmup = await client.callTool({ name: 'system_warmup', arguments: { project_root: repo } });
    assert.ok(!warmup.isError, textOf(warmup));
    assert.equal(warmup.structuredContent.status, 'ready');
    assert.equal(warmup.structuredContent.project_root, repo);

    const map = await client.callTool({ name: 'repo_map', arguments: { path: repo } });
    if (map.isError) {
      assert.ok(REPO_MAP_MAY_BE_UNSUPPORTED, `repo_map failed: ${textOf(map)}`);
      assert.equal(textOf(map), 'ADAPTER_ROUTE_FAILED: unsupported action');
    } else {
      for (const key of ['files', 'language', 'root']) {
        assert.ok(key in map.structuredContent, `repo_map answers "${key}"`);
      }
    }

    const patched = await client.callTool({
      name: 'patch_apply',
      arguments: { target: main, search_replace_blocks: [{ search: 'hello', replace: 'goodbye' }] },
    });
    assert.ok(!patched.isError, textOf(patched));
    assert.equal(patched.structuredContent.replacements, 1);
    assert.equal(readFileSync(main, 'utf8'), original.replace('hello', 'goodbye'));
    assert.equal(readFileSync(`${main}.tessmend.bak`, 'utf8'), original);

    const missed = await client.callTool({
      name: 'patch_apply',
      arguments: { target: main, search_replace_blocks: [{ search: 'absent text', replace: 'x' }] },
    });
    assert.equal(missed.isError, true);
    assert.match(textOf(missed), /^TESSMEND_SEARCH_MISS: search block not found in target file\n/);
    assert.equal(readFileSync(main, 'utf8'), original.replace('hello', 'goodbye'));

    await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }),
                         (error) => error.code === -32602);
  } catch (error) {
    console.error(`vexa_call stderr:\n${log()}`);
    throw error;
  }

  // A service that is gone is a tool error, not a protocol failure.
  const gone = `127.0.0.1:${await freePort()}`;
  const { client: orphan } = await connect(Client, StdioClientTransport, gone);
  const unreachable = await orphan.callTool({ name: 'system_health', arguments: {} });
  assert.equal(unreachable.isError, true);
  assert.match(textOf(unreachable), new RegExp(`^cannot connect to vexa_adapter at ${gone}: `));
  return 0;
}

async function cleanUp() {
  for (const client of clients) await client.close().catch(() => {});
  service?.child.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
}

const watchdog = setTimeout(async () => {
  console.error('FAIL: the test did not finish within 200 s');
  await cleanUp();
  process.exit(1);
}, 200000);

let status = 1;
try {
  status = await main();
  if (status === 0) console.log('PASS: the SDK client listed and called the tools of vexa_call mcp');
} catch (error) {
  console.error(`FAIL: ${error.stack ?? error}`);
}
clearTimeout(watchdog);
await cleanUp();
process.exit(status);
