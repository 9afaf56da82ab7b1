// Drives `vexa_call mcp` with the MCP SDK's own client over stdio, against the real service on
// a free loopback port. Arguments: the vexa_call binary, the vexa_adapter binary.
// Exits 0 on success, 77 (skipped) when npm is missing or its registry cannot be reached, 1 on
// any failure.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { pathToFileURL } from 'node:url';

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

  // A tree whose outline is larger than the default budget, so that the root is a summary.
  const repo = join(scratch, 'repo');
  for (let pkg = 0; pkg < 12; ++pkg) {
    for (let file = 0; file < 30; ++file) {
      const methods = Array.from({ length: 20 }, (_, m) =>
        `  public int size${m}OfWidget(int count) {\n    return count;\n  }\n`).join('');
      const extra = pkg === 7 && file === 13
        ? '  public String[] getPoolNames() {\n    return null;\n  }\n' : '';
      const path = join(repo, 'src', `p${pkg}`, 'sub', `Widget${file}.java`);
      mkdirSync(dirname(path), { recursive: true });
      writeFileSync(path, `package p${pkg};\n\npublic class Widget${file} {\n${methods}${extra}}\n`);
    }
  }
  const target = join(repo, 'src', 'p7', 'sub', 'Widget13.java');
  const original = readFileSync(target, 'utf8');

  service = await startService();
  const { client, log } = await connect(Client, StdioClientTransport, service.address);
  const BUDGET = 65536;
  // Every answer within the budget, its text and its structured content each, and every path in
  // it one that exists.
  const call = async (name, args) => {
    const result = await client.callTool({ name, arguments: args });
    const bytes = (text) => Buffer.byteLength(text, 'utf8');
    assert.ok(bytes(textOf(result)) <= BUDGET, `${name}: text of ${bytes(textOf(result))} bytes`);
    const structured = JSON.stringify(result.structuredContent ?? {});
    assert.ok(bytes(structured) <= BUDGET, `${name}: structured content of ${bytes(structured)} bytes`);
    for (const path of JSON.stringify(result.structuredContent ?? {}).match(/"\/[^"]*"/g) ?? []) {
      const unquoted = JSON.parse(path);
      assert.ok(existsSync(unquoted) || unquoted.endsWith('.tessmend.bak'), `${name}: ${unquoted}`);
    }
    return result;
  };
  try {
    assert.equal(client.getServerVersion()?.name, 'vexa_call');

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name).sort(), [
      'call_hierarchy', 'edit_files', 'find_references', 'find_subtypes', 'find_symbol',
      'read_code', 'repo_map', 'search_code', 'system_health', 'system_warmup', 'undo_edit',
    ]);
    for (const tool of tools) {
      assert.ok(tool.title, `${tool.name} has a title`);
      assert.ok(tool.description.length > 100, `${tool.name} says what it reads, writes and costs`);
      assert.equal(tool.inputSchema.type, 'object', `${tool.name} takes an object`);
      assert.equal(tool.outputSchema?.type, 'object', `${tool.name} declares its output`);
      for (const hint of ['readOnlyHint', 'destructiveHint', 'idempotentHint', 'openWorldHint']) {
        assert.equal(typeof tool.annotations?.[hint], 'boolean', `${tool.name} sets ${hint}`);
      }
      assert.equal(tool.annotations.openWorldHint, false);
    }
    for (const name of ['edit_files', 'undo_edit']) {
      const writer = tools.find((tool) => tool.name === name);
      assert.equal(writer.annotations.readOnlyHint, false, name);
      assert.equal(writer.annotations.destructiveHint, true, name);
      assert.equal(writer.annotations.idempotentHint, false, name);
    }

    const health = await call('system_health', {});
    assert.ok(!health.isError, textOf(health));
    assert.equal(health.structuredContent.warmed_up, false);

    // Arguments are checked against the tool's own schema: a tool error the model can act on.
    const relative = await call('repo_map', { path: 'src' });
    assert.equal(relative.isError, true);
    assert.match(textOf(relative), /^argument `path` must be an absolute path/);
    const negative = await call('repo_map', { path: repo, max_bytes: -1 });
    assert.match(textOf(negative), /^argument `max_bytes` must be from 1024 to 524288, not -1/);

    // The scripted session: warm up, map the root, drill into a package, outline a file, find a
    // symbol by initials, edit it after a dry run, find it again, undo the edit.
    const warmup = await call('system_warmup', { project_root: repo });
    assert.ok(!warmup.isError, textOf(warmup));
    assert.equal(warmup.structuredContent.changed_count, 360);
    assert.equal(warmup.structuredContent.files.length, 20);

    const top = await call('repo_map', { path: repo });
    assert.equal(top.structuredContent.view, 'summary', textOf(top));
    // The most specific line that leads to the file, as an agent picks it: a directory that holds
    // it, or a page of an outline whose first and last files hold it between them.
    const inTreeOrder = (a, b) => a.replaceAll('/', '\x01') <= b.replaceAll('/', '\x01');
    const row = top.structuredContent.rows.filter((r) => target.startsWith(`${r.path}/`))
      .filter((r) => !r.cursor || (inTreeOrder(r.first, target) && inTreeOrder(target, r.last)))
      .sort((a, b) => b.path.length - a.path.length || !!b.cursor - !!a.cursor)[0];
    assert.ok(row, `a summary line leads to ${target}:\n${textOf(top)}`);

    const pkg = await call('repo_map', row.cursor ? { path: row.path, cursor: row.cursor } : { path: row.path });
    assert.ok(textOf(pkg).includes(target), textOf(pkg));

    const outline = await call('repo_map', { path: target });
    assert.equal(outline.structuredContent.view, 'outline');
    assert.ok(outline.structuredContent.files[0].declarations.some((d) => d.name === 'getPoolNames'));

    const found = await call('find_symbol', { query: 'gPN' });
    assert.ok(!found.isError, textOf(found));
    const hit = found.structuredContent.matches[0];
    assert.deepEqual([hit.name, hit.path, hit.match], ['getPoolNames', target, 'camel_case']);

    // What an edit needs to know first: the lines of the declaration, who calls it, where its
    // name occurs in code, and the lines that hold it.
    const lines = await call('read_code', { path: hit.path, start_line: hit.line, end_line: hit.end_line });
    assert.ok(lines.structuredContent.lines[0].includes('getPoolNames()'), textOf(lines));
    assert.equal(lines.structuredContent.end_line, hit.end_line);
    const callers = await call('call_hierarchy', { name: 'getPoolNames', direction: 'callers' });
    assert.ok(!callers.isError, textOf(callers));
    assert.equal(callers.structuredContent.resolution, 'name');
    const references = await call('find_references', { name: 'getPoolNames' });
    assert.deepEqual(references.structuredContent.references.map((r) => [r.path, r.kind]),
                     [[target, 'declaration']]);
    const searched = await call('search_code', { pattern: 'getPoolNames', in: 'code' });
    assert.deepEqual(searched.structuredContent.matches.map((m) => m.path), [target]);
    const subtypes = await call('find_subtypes', { name: 'Widget13' });
    assert.equal(subtypes.structuredContent.total, 0, textOf(subtypes));

    const edit = { file: hit.path, search: 'getPoolNames()', replace: 'getPoolNamesSorted()' };
    const preview = await call('edit_files', { edits: [edit], dry_run: true });
    assert.ok(!preview.isError, textOf(preview));
    assert.equal(preview.structuredContent.transaction, null);
    assert.equal(readFileSync(target, 'utf8'), original);
    const edited = await call('edit_files', { edits: [edit] });
    assert.ok(!edited.isError, textOf(edited));
    const [file] = edited.structuredContent.files;
    assert.deepEqual([file.file, file.backup_file, file.replacements],
                     [target, `${target}.tessmend.bak`, 1]);
    assert.deepEqual(edited.structuredContent.diffs, preview.structuredContent.diffs);
    assert.equal(readFileSync(target, 'utf8'), original.replace('getPoolNames()', 'getPoolNamesSorted()'));
    assert.equal(readFileSync(`${target}.tessmend.bak`, 'utf8'), original);

    const again = await call('find_symbol', { query: 'getPoolNamesSorted' });
    assert.equal(again.structuredContent.matches[0].match, 'exact');
    assert.equal(again.structuredContent.matches[0].path, target);

    const repeated = await call('edit_files', { edits: [edit] });
    assert.equal(repeated.isError, true);
    assert.match(textOf(repeated), /^Already applied: nothing to do\./);
    const ambiguous = await call('edit_files', { edits: [{ file: target, search: 'return count;', replace: 'return 0;' }] });
    assert.equal(ambiguous.isError, true);
    assert.match(textOf(ambiguous), /its search text occurs 20 times, 1 expected\. Nothing was written\./);

    const undone = await call('undo_edit', { transaction: edited.structuredContent.transaction });
    assert.ok(!undone.isError, textOf(undone));
    assert.equal(readFileSync(target, 'utf8'), original);
    const twice = await call('undo_edit', { transaction: edited.structuredContent.transaction });
    assert.match(textOf(twice), /^ADAPTER_UNDO_NOT_HELD: transaction no longer held/);

    // A call the client gives up on is cancelled; the session goes on.
    const controller = new AbortController();
    const abandoned = client.callTool({ name: 'repo_map', arguments: { path: repo } }, undefined,
                                      { signal: controller.signal });
    controller.abort('the test gave up on it');
    await assert.rejects(abandoned);
    assert.ok(!(await call('system_health', {})).isError);

    await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }),
                         (error) => error.code === -32602);
  } catch (error) {
    console.error(`vexa_call stderr:\n${log()}`);
    throw error;
  }

  // A service that is gone is a tool error that says what to do, not a protocol failure.
  const gone = `127.0.0.1:${await freePort()}`;
  const { client: orphan } = await connect(Client, StdioClientTransport, gone);
  const unreachable = await orphan.callTool({ name: 'system_health', arguments: {} });
  assert.equal(unreachable.isError, true);
  assert.match(textOf(unreachable), new RegExp(`^cannot connect to vexa_adapter at ${gone}: .*Next: start vexa_adapter`));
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
  if (status === 0) console.log('PASS: the SDK client ran an agent session through vexa_call mcp');
} catch (error) {
  console.error(`FAIL: ${error.stack ?? error}`);
}
clearTimeout(watchdog);
await cleanUp();
process.exit(status);
