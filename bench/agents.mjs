// Measures the MCP bridge on a large Java tree: the bytes of every tool's default answer, the
// calls an agent needs to reach a file's outline and a declaration, each tool's time against the
// service calls it makes, the bridge's peak memory, and the SDK's own client running a scripted
// agent session. Arguments: vexa_call, the service address, the tree, a 4x tree (or ""), the SDK
// directory (node_modules inside). Prints markdown tables.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [vexaCall, address, tree, bigTree, sdkDir] = process.argv.slice(2);
const [host, port] = [address.slice(0, address.lastIndexOf(':')), Number(address.slice(address.lastIndexOf(':') + 1))];
const RUNS = Number(process.env.AGENTS_BENCH_RUNS ?? 5);

// One envelope on a connection of its own, as the bridge sends it; resolves with the answer's
// size once its line has arrived.
function rawCall(action, payload) {
  return new Promise((resolve, reject) => {
    const socket = createConnection({ host, port });
    let size = 0;
    const started = process.hrtime.bigint();
    socket.on('connect', () => socket.write(`${JSON.stringify({
      version: 'v0', request_id: 'bench', trace_id: 'bench', source: 'bench', target: 'repo', action, payload,
    })}\n`));
    socket.on('data', (chunk) => {
      size += chunk.length;
      if (chunk.includes(10)) {
        socket.destroy();
        resolve({ ms: Number(process.hrtime.bigint() - started) / 1e6, bytes: size });
      }
    });
    socket.on('error', reject);
  });
}

// vexa_call mcp spoken to line by line, so that the bytes of each message are seen.
class Bridge {
  constructor() {
    this.child = spawn(vexaCall, ['mcp', '--addr', address], { stdio: ['pipe', 'pipe', 'ignore'] });
    this.pending = new Map();
    this.buffer = '';
    this.nextId = 1;
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      this.buffer += chunk;
      for (let lf = this.buffer.indexOf('\n'); lf >= 0; lf = this.buffer.indexOf('\n')) {
        const line = this.buffer.slice(0, lf);
        this.buffer = this.buffer.slice(lf + 1);
        const message = JSON.parse(line);
        const waiter = this.pending.get(message.id);
        if (waiter) {
          this.pending.delete(message.id);
          waiter({ message, bytes: Buffer.byteLength(line) });
        }
      }
    });
  }
  request(method, params) {
    const id = this.nextId++;
    const started = process.hrtime.bigint();
    return new Promise((resolve) => {
      this.pending.set(id, ({ message, bytes }) => resolve({
        message, bytes, ms: Number(process.hrtime.bigint() - started) / 1e6,
        text: message.result?.content?.[0]?.text ?? '',
        structured: message.result?.structuredContent,
        isError: message.result?.isError === true,
      }));
      this.child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
    });
  }
  call(name, args) { return this.request('tools/call', { name, arguments: args }); }
  async start() {
    await this.request('initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
    return this;
  }
  peakKiB() {
    const status = readFileSync(`/proc/${this.child.pid}/status`, 'utf8');
    return Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
  }
  close() { this.child.stdin.end(); }
}

// Tree order, as the bridge lists files: a directory's entries right after it.
const treeLess = (a, b) => a.replaceAll('/', '\u0000') < b.replaceAll('/', '\u0000');
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const kib = (bytes) => (bytes / 1024).toFixed(1);
const fixed = (ms) => ms.toFixed(0);

// Follows an agent's way from `root` to the outline that shows `file`: each answer's most
// specific line that holds it (with its cursor, for a page). Returns the calls made.
async function callsToOutline(bridge, root, file) {
  let args = { path: root };
  for (let calls = 1; calls <= 10; ++calls) {
    const answer = await bridge.call('repo_map', args);
    const page = answer.structured;
    if (page.view === 'outline') {
      if (page.files.some((block) => block.path === file && block.from_declaration === undefined)) return calls;
      if (!page.cursor) return Infinity;
      args = { ...args, cursor: page.cursor };
      continue;
    }
    const rows = page.rows.filter((row) => file === row.path || file.startsWith(`${row.path}/`))
      .filter((row) => row.next !== 'page' || (!treeLess(file, row.first) && !treeLess(row.last, file)))
      .sort((a, b) => b.path.length - a.path.length || (a.next === 'page' ? -1 : 1));
    if (rows.length === 0) {
      if (!page.cursor) return Infinity;
      args = { ...args, cursor: page.cursor };
      continue;
    }
    const row = rows[0];
    args = row.next === 'page' ? { path: row.path, cursor: row.cursor } : { path: row.path };
  }
  return Infinity;
}

async function main() {
  const loadavg = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`Tree: ${tree}; service at ${address}; ${RUNS} alternating runs each; load average ${loadavg}\n`);

  // Bytes of every tool's default answer, on a fresh bridge (and a fresh warm-up root spelling).
  const bridge = await new Bridge().start();
  const hashMap = join(tree, 'java.base/java/util/HashMap.java');
  const answers = [
    ['system_health', {}],
    ['system_warmup', { project_root: tree }],
    ['repo_map', { path: tree }],
    ['repo_map', { path: join(tree, 'java.base') }],
    ['repo_map', { path: join(tree, 'java.base/java/util') }],
    ['repo_map', { path: hashMap }],
    ['find_symbol', { query: 'gPN' }],
    ['find_symbol', { query: 'HashMap' }],
    ['find_symbol', { query: 'get' }],
    ['find_symbol', { query: 'nosuchnameatall' }],
    ['find_symbol', { query: 'HashMap.putVal', include_body: true, limit: 1 }],
    ['find_references', { name: 'putVal' }],
    ['find_references', { name: 'Node', kinds: ['new'] }],
    ['call_hierarchy', { name: 'putVal', direction: 'callers' }],
    ['call_hierarchy', { name: 'HashMap.putVal', direction: 'callees' }],
    ['call_hierarchy', { name: 'get', direction: 'callers' }],
    ['find_subtypes', { name: 'AbstractMap' }],
    ['read_code', { path: hashMap }],
    ['search_code', { pattern: 'putVal', in: 'code' }],
    ['search_code', { pattern: 'TODO', in: 'comments' }],
    ['edit_files', { edits: [{ file: hashMap, search: 'static final int MAXIMUM_CAPACITY = 1 << 30;', replace: 'static final int MAXIMUM_CAPACITY = 1 << 29;' }], dry_run: true }],
    ['edit_files', { edits: [{ file: hashMap, search: 'Node<K,V>', replace: 'Node<K, V>', occurrences: 'all' }], dry_run: true }],
    ['edit_files', { edits: [{ file: hashMap, search: 'return null;', replace: 'return null; // none' }] }],
  ];
  console.log('| Tool call (default max_bytes 65536) | text bytes | structuredContent bytes | JSON-RPC message bytes | within budget |');
  console.log('|---|---|---|---|---|');
  let worst = 0;
  for (const [name, args] of answers) {
    const answer = await bridge.call(name, args);
    const text = Buffer.byteLength(answer.text);
    const structured = answer.structured ? Buffer.byteLength(JSON.stringify(answer.structured)) : 0;
    worst = Math.max(worst, text, structured);
    const shown = JSON.stringify(args).replaceAll(tree, '$JDK');
    console.log(`| ${name} ${shown} | ${text} | ${structured} | ${answer.bytes} | ${text <= 65536 && structured <= 65536 ? 'yes' : 'NO'} |`);
  }
  console.log(`\nLargest text or structuredContent: ${worst} bytes (budget 65536).\n`);

  // Calls from the root to an outline, for HashMap and for a sample of every 50th file.
  const hashMapCalls = await callsToOutline(bridge, tree, hashMap);
  const every = { project_root: `${tree}/`, limit: 100000, max_bytes: 524288 };
  const warm = await bridge.call('system_warmup', every);
  const everyFile = [];
  for (let page = warm; ; page = await bridge.call('system_warmup', { ...every, cursor: page.structured.cursor })) {
    everyFile.push(...page.structured.files);
    if (!page.structured.cursor) break;
  }
  const sample = everyFile.filter((path, i) => i % 50 === 0 && path.endsWith('.java'));
  let deepest = 0;
  const histogram = {};
  for (const file of sample) {
    const calls = await callsToOutline(bridge, tree, file);
    if (calls === Infinity) continue;  // a file without declarations has no outline
    deepest = Math.max(deepest, calls);
    histogram[calls] = (histogram[calls] ?? 0) + 1;
  }
  const found = await bridge.call('find_symbol', { query: 'gPN', path: tree });
  const rank = found.structured.matches.findIndex((m) => m.name === 'getPoolNames');
  console.log('| Way | calls |');
  console.log('|---|---|');
  console.log(`| root to the outline of java.base/java/util/HashMap.java | ${hashMapCalls} |`);
  console.log(`| root to the outline of each of ${sample.length} files (every 50th) | at most ${deepest} (${Object.entries(histogram).map(([c, n]) => `${n} in ${c}`).join(', ')}) |`);
  console.log(`| query gPN to the declaration of getPoolNames | ${rank >= 0 ? 1 : 'not on the first page'} (match ${rank + 1} of the first page, ${found.structured.total_exact ? '' : 'more than '}${found.structured.total} in all) |`);
  for (const query of ['HashMap.putVal', 'HashMap#putVal', 'java.util.HashMap.putVal', 'putVal']) {
    const best = (await bridge.call('find_symbol', { query, path: tree, limit: 1 })).structured.matches[0];
    console.log(`| query ${query}: first match | 1 (${best.qualified_name}) |`);
  }
  console.log('');

  // Each tool's time against the raw service calls it makes, alternating.
  const timed = [
    ['system_health', {}, [['system.health', {}]]],
    ['system_warmup', { project_root: tree }, [['system.warmup', { project_root: `${tree}/./` }]]],
    ['repo_map', { path: tree }, [['code.declarations', { path: tree }]]],
    ['repo_map', { path: join(tree, 'java.base/java/util') }, [['code.declarations', { path: join(tree, 'java.base/java/util') }]]],
    ['find_symbol', { query: 'gPN', path: tree }, [['code.declarations', { path: tree, name: 'gPN', match: 'ranked', limit: 21 }]]],
    ['find_references', { name: 'putVal', path: tree }, [['code.references', { path: tree, name: 'putVal', limit: 1050 }]]],
    ['call_hierarchy', { name: 'putVal', direction: 'callers', path: tree }, [['code.calls', { path: tree, name: 'putVal', direction: 'callers' }]]],
    ['search_code', { pattern: 'putVal', path: tree }, [['code.search', { path: tree, pattern: 'putVal', limit: 1050 }]]],
    ['read_code', { path: hashMap, start_line: 600, end_line: 700 }, [['code.read', { path: hashMap, start_line: 600, end_line: 700 }]]],
    // The raw call makes the edit and the tool takes it back, so that every run edits.
    ['edit_files', { edits: [{ file: hashMap, search: 'MAXIMUM_CAPACITY = 1 << 29', replace: 'MAXIMUM_CAPACITY = 1 << 30' }] },
      [['code.edit', { edits: [{ file: hashMap, search: 'MAXIMUM_CAPACITY = 1 << 30', replace: 'MAXIMUM_CAPACITY = 1 << 29' }] }]]],
  ];
  console.log('| Tool | tool ms (median) | raw service calls | raw ms (median, in turn) | ratio | goal |');
  console.log('|---|---|---|---|---|---|');
  for (const [name, args, raws] of timed) {
    const tool = [];
    const raw = [];
    for (let run = 0; run < RUNS; ++run) {
      let sum = 0;
      for (const [action, payload] of raws) sum += (await rawCall(action, payload)).ms;
      raw.push(sum);
      tool.push((await bridge.call(name, args)).ms);
    }
    const t = median(tool);
    const r = median(raw);
    const goal = name === 'repo_map' && args.path === tree ? t <= 1.5 * r : t <= 1.2 * r + 20;
    console.log(`| ${name} ${JSON.stringify(args).replaceAll(tree, '$JDK')} | ${fixed(t)} | ${raws.map(([a]) => a).join(' + ')} | ${fixed(r)} | ${(t / r).toFixed(2)} | ${goal ? 'met' : 'missed'} |`);
  }
  bridge.close();

  // Peak memory of a bridge that maps a tree, against the size of the service's answer.
  console.log('\n| Peak memory of vexa_call mcp | answer of code.declarations | bridge peak RSS | ratio |');
  console.log('|---|---|---|---|');
  for (const [label, root] of [['JDK root', tree], ['4x JDK (hard links)', bigTree]]) {
    if (!root) continue;
    const fresh = await new Bridge().start();
    const answer = (await rawCall('code.declarations', { path: root })).bytes;
    const mapped = await fresh.call('repo_map', { path: root });
    if (mapped.isError) throw new Error(mapped.text);
    const peak = fresh.peakKiB();
    console.log(`| ${label}: repo_map | ${kib(answer / 1024)} MiB | ${kib(peak)} MiB | ${(peak * 1024 / answer).toFixed(2)}x |`);
    const fresh2 = await new Bridge().start();
    await fresh2.call('system_warmup', { project_root: root });
    const symbol = await fresh2.call('find_symbol', { query: 'gPN' });
    if (symbol.isError) throw new Error(symbol.text);
    const peak2 = fresh2.peakKiB();
    console.log(`| ${label}: find_symbol gPN | ${kib(answer / 1024)} MiB | ${kib(peak2)} MiB | ${(peak2 * 1024 / answer).toFixed(2)}x |`);
    fresh.close();
    fresh2.close();
  }

  // The scripted agent session through the SDK's own client.
  const fromSdk = createRequire(join(sdkDir, 'package.json'));
  const { Client } = await import(pathToFileURL(fromSdk.resolve('@modelcontextprotocol/sdk/client/index.js')));
  const { StdioClientTransport } = await import(pathToFileURL(fromSdk.resolve('@modelcontextprotocol/sdk/client/stdio.js')));
  const client = new Client({ name: 'agents-bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: vexaCall, args: ['mcp', '--addr', address], stderr: 'ignore' }));
  const steps = [];
  const step = async (label, name, args) => {
    const started = process.hrtime.bigint();
    const result = await client.callTool({ name, arguments: args });
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    const text = result.content.map((c) => c.text).join('');
    if (result.isError) throw new Error(`${label}: ${text}`);
    steps.push([label, name, Buffer.byteLength(text), Buffer.byteLength(JSON.stringify(result.structuredContent ?? {})), ms]);
    return result;
  };
  const root = `${tree}/.`;  // a root spelling of its own: its first warm-up lists every file
  await step('warm up', 'system_warmup', { project_root: root });
  const top = await step('map the root', 'repo_map', { path: root });
  const base = top.structuredContent.rows.find((row) => row.path === `${root}/java.base`);
  const pkg = await step('drill into java.base', 'repo_map', { path: base.path });
  const util = pkg.structuredContent.rows.find((row) => row.path === `${root}/java.base/java/util` || row.path === `${root}/java.base/java`);
  await step('drill into a package', 'repo_map', util.next === 'page' ? { path: util.path, cursor: util.cursor } : { path: util.path });
  await step('outline a file', 'repo_map', { path: `${root}/java.base/java/util/HashMap.java` });
  const gpn = await step('find by initials gPN', 'find_symbol', { query: 'gPN' });
  const hit = gpn.structuredContent.matches.find((m) => m.name === 'getPoolNames');
  const putVal = await step('find HashMap.putVal with its body', 'find_symbol', { query: 'HashMap.putVal', include_body: true, limit: 1 });
  const putValHit = putVal.structuredContent.matches[0];
  await step('its callers', 'call_hierarchy', { name: 'HashMap.putVal', direction: 'callers' });
  await step('what it calls', 'call_hierarchy', { name: 'HashMap.putVal', direction: 'callees' });
  await step('references to it', 'find_references', { name: 'putVal' });
  await step('subtypes of AbstractMap', 'find_subtypes', { name: 'AbstractMap' });
  await step('lines around it', 'read_code', { path: putValHit.path, start_line: putValHit.line - 10, end_line: putValHit.end_line });
  await step('search its comments', 'search_code', { pattern: 'putVal', in: 'comments' });
  const rename = { edits: [{ file: hit.path, search: 'getPoolNames()', replace: 'getPoolNamesCopy()' }] };
  await step('preview the edit', 'edit_files', { ...rename, dry_run: true });
  const edited = await step('edit the copy', 'edit_files', rename);
  const again = await step('find it again', 'find_symbol', { query: 'getPoolNamesCopy' });
  if (again.structuredContent.matches[0]?.path !== hit.path) throw new Error('the edited name was not found');
  await step('undo the edit', 'undo_edit', { transaction: edited.structuredContent.transaction });
  await client.close();
  console.log('\n| SDK session step | tool | text bytes | structuredContent bytes | ms |');
  console.log('|---|---|---|---|---|');
  for (const [label, name, text, result, ms] of steps) console.log(`| ${label} | ${name} | ${text} | ${result} | ${fixed(ms)} |`);
}

await main();
process.exit(0);
