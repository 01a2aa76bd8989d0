// The reference sender of the drain benchmark: a WebSocket client written
// independently of the agent sends the same messages the agent would (the
// hello, then per call a text call frame and the audio as one binary
// message), all from memory, and closes with 1000.
//
//   node ws_client.mjs PORT CALLS KIB
import { WebSocket } from 'ws';

const [port, calls, kib] = process.argv.slice(2).map(Number);
const audio = Buffer.alloc(kib * 1024, 'a');
const frames = [];
for (let i = 0; i < calls; i++) {
  const uid = `bench:sys:${1000 + i}:${1700000000000 + i}`;
  frames.push(JSON.stringify({
    callUid: uid,
    envelope: { callUid: uid, system: 'sys', talkgroup: 1000 + i },
    type: 'call',
  }));
}

const ws = new WebSocket(`ws://127.0.0.1:${port}/`, { perMessageDeflate: false });
ws.on('open', () => {
  ws.send(JSON.stringify({ agentVersion: 'v0.0.0', dispatchCenterId: 'bench',
                           sourceId: 'bench', type: 'hello' }) + '\n');
});
ws.once('message', () => {
  for (const frame of frames) {
    ws.send(frame);
    ws.send(audio, { binary: true });
  }
  ws.close(1000);
});
ws.on('error', (err) => {
  console.error(`ws client: ${err.message}`);
  process.exitCode = 1;
});
