// Renders a song to a WAV file off the page's thread with the tarn tool itself
// (tarn-tool.js: `tarn render`, files in memory), so the file has the bytes that
// `tarn render` gives on any other build.
importScripts('tarn-tool.js');

onmessage = async (event) => {
  const { bytes, seed } = event.data;
  const errors = [];
  try {
    const tool = await createTarnTool({ print() {}, printErr: (line) => errors.push(line) });
    const args = ['render'];
    if (bytes) {
      tool.FS.writeFile('/song', new Uint8Array(bytes));
      args.push('/song');
    }
    args.push('-o', '/out.wav');
    if (seed !== null) args.push('--seed', String(seed));
    let status;
    try {
      status = tool.callMain(args);
    } catch (x) {
      status = typeof x?.status === 'number' ? x.status : 1;
      if (typeof x?.status !== 'number') errors.push(String(x));
    }
    if (status !== 0) {
      postMessage({ error: errors.join('\n') || `the render failed (status ${status})` });
      return;
    }
    const wav = tool.FS.readFile('/out.wav');
    postMessage({ wav: wav.buffer }, [wav.buffer]);
  } catch (x) {
    postMessage({ error: String(x) });
  }
};
