// Runs the tarn tool itself off the page's thread (tarn-tool.js, files in memory),
// so that what the page builds, imports, renders and learns about a song comes
// from the very code of `tarn build`, `tarn import`, `tarn render` and `tarn dump`.
//
// A request: { id, files: { PATH: ArrayBuffer }, commands: [[ARG, ...], ...],
//   facts: [SONG_PATH, SOURCE_PATH] (optional), read: [PATH, ...] }. The commands
// run in order, each in a fresh tool, and the first that fails ends the request.
// call: [FUNCTION, TEXT, TEXT] instead of facts calls another of the worker's
// functions (web_edited_source) the same way.
// The answer: { id, status, messages: [LINE, ...] (standard error of every
// command), facts (JSON text), files: { PATH: ArrayBuffer } }.
//
// A request { id, controls: BYTES, patch: true|false } answers { id, controls }:
// web_controls of one tool kept for these, as the patch editor asks at every turn.
importScripts('tarn-tool.js');

async function freshTool(files, messages) {
  const tool = await createTarnTool({ print() {}, printErr: (line) => messages.push(line) });
  for (const [path, bytes] of Object.entries(files)) {
    const slash = path.lastIndexOf('/');
    if (slash > 0) tool.FS.mkdirTree(path.slice(0, slash));
    tool.FS.writeFile(path, bytes);
  }
  return tool;
}

function run(tool, args, messages) {
  try {
    return tool.callMain(args);
  } catch (x) {
    if (typeof x?.status === 'number') return x.status;
    messages.push(String(x));
    return 1;
  }
}

let kept = null;

onmessage = async (event) => {
  const { id, commands = [], read = [] } = event.data;
  const call = event.data.call ?? (event.data.facts ? ['web_song_facts', ...event.data.facts] : null);
  if (event.data.controls) {
    try {
      kept ??= await createTarnTool({ print() {}, printErr() {} });
      const json = kept.ccall('web_controls', 'string', ['array', 'number'],
        [new Uint8Array(event.data.controls), event.data.patch ? 1 : 0]);
      postMessage({ id, controls: json });
    } catch (x) {
      postMessage({ id, status: 1, messages: [String(x)] });
    }
    return;
  }
  const files = Object.fromEntries(Object.entries(event.data.files ?? {}).map(([p, b]) => [p, new Uint8Array(b)]));
  const messages = [];
  const answer = { id, status: 0, messages, facts: null, files: {} };
  try {
    let tool = null;
    for (const args of commands) {
      tool = await freshTool(files, messages);
      answer.status = run(tool, args, messages);
      if (answer.status !== 0) break;
      // What a command wrote is there for the next one.
      for (const path of read) {
        if (tool.FS.analyzePath(path).exists) files[path] = tool.FS.readFile(path);
      }
    }
    if (answer.status === 0 && call) {
      tool = await freshTool(files, messages);
      answer.facts = tool.ccall(call[0], 'string', ['string', 'string'], call.slice(1));
    }
    const transfer = [];
    for (const path of read) {
      if (files[path]) {
        answer.files[path] = files[path].slice().buffer;
        transfer.push(answer.files[path]);
      }
    }
    postMessage(answer, transfer);
  } catch (x) {
    postMessage({ ...answer, status: 1, messages: [...messages, String(x)] });
  }
};
