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
// A few calls in flight at a time, each next one sent as one is written out:
// the socket never waits for the client, and the client never holds the
// whole backlog masked in memory.
const inFlight = Number(process.env.WS_CLIENT_IN_FLIGHT || 4);
ws.once('message', () => {
  let next = 0;
  let done = 0;
  const sendOne = () => {
    const i = next++;
    ws.send(frames[i]);
    ws.send(audio, { binary: true }, () => {
      if (++done === calls) ws.close(1000);
      else if (next < calls) sendOne();
    });
  };
  while (next < Math.min(inFlight, calls)) sendOne();
});
ws.on('error', (err) => {
  console.error(`ws client: ${err.message}`);
  process.exitCode = 1;
});
