// Runs the tarn tool itself off the page's thread (tarn-tool.js, files in memory),
// so that what the page builds, imports, renders and learns about a song comes
// from the very code of `tarn build`, `tarn import`, `tarn render` and `tarn dump`.
//
// A request: { id, files: { PATH: ArrayBuffer }, commands: [[ARG, ...], ...],
//   facts: [SONG_PATH, SOURCE_PATH] (optional), read: [PATH, ...] }. The commands
// run in order, each in a fresh tool, and the first that fails ends the request.
// The answer: { id, status, messages: [LINE, ...] (standard error of every
// command), facts (JSON text), files: { PATH: ArrayBuffer } }.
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

onmessage = async (event) => {
  const { id, commands = [], facts = null, read = [] } = event.data;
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
    if (answer.status === 0 && facts) {
      tool = await freshTool(files, messages);
      answer.facts = tool.ccall('web_song_facts', 'string', ['string', 'string'], facts);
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
