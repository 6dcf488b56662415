// The demo page: text-to-speech streamed or posted, speech-to-text from a file or the
// microphone, on the routes of the demo configuration. Same origin, so the WebSocket routes
// take the key as `auth_id` (a browser cannot set their headers).

import { decode, encode } from "./msgpack.js";

const RATE = 24000;
const CHUNK = 1920; // 80 ms, one model step
const MARKER_ID = 1;
const MAX_SILENCE_S = 30;
const KEY_STORE = "zorvi-demo-key";
const SAMPLING = { seed: 42, temperature: 0.8, top_k: 250 };

const $ = (id) => document.getElementById(id);

function status(el, text, state = "working") {
  el.textContent = text;
  el.dataset.state = state;
  el.classList.toggle("error", state === "failed");
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// --- The key ---------------------------------------------------------------------------------

const keyInput = $("key");
keyInput.value = localStorage.getItem(KEY_STORE) || "";
keyInput.addEventListener("input", () => localStorage.setItem(KEY_STORE, keyInput.value.trim()));

function key() {
  const k = keyInput.value.trim();
  if (!k) throw new Error("paste the API key first (it is in build/demo/api-key)");
  return k;
}

// --- Requests and sockets, with failures told as status and the server's text -----------------

async function request(path, options) {
  let reply;
  try {
    reply = await fetch(path, options);
  } catch {
    throw new Error(`cannot reach the server at ${location.host}: is it running?`);
  }
  if (!reply.ok) {
    const text = (await reply.text()).trim();
    const what = reply.status === 401 ? "the API key was refused" : text || "no text";
    throw new Error(`${reply.status} ${reply.statusText}: ${what}`.replace(/ +:/, ":"));
  }
  return reply;
}

async function json(reply) {
  try {
    return await reply.json();
  } catch {
    throw new Error(`the server's reply to ${new URL(reply.url).pathname} is not JSON`);
  }
}

function socketUrl(path, params) {
  const query = new URLSearchParams({ auth_id: key(), ...params });
  return `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}${path}?${query}`;
}

// The open socket; a refusal before it opens is an error. Browsers do not show the status of a
// refused upgrade, so the message names the usual causes.
function openSocket(path, params) {
  const ws = new WebSocket(socketUrl(path, params));
  ws.binaryType = "arraybuffer";
  return new Promise((resolve, reject) => {
    ws.onopen = () => resolve(ws);
    ws.onclose = (ev) =>
      reject(new Error(`the server did not open ${path} (close code ${ev.code}); the browser does ` +
        "not tell why: most often the API key was refused (401), or the server is not running"));
  });
}

function closeText(ev) {
  return `close code ${ev.code}${ev.reason ? ", " + ev.reason : ""}`;
}

function addWord(el, text, start, stop) {
  const span = document.createElement("span");
  span.className = "word";
  const time = document.createElement("small");
  time.textContent = start.toFixed(2);
  span.append(time, text);
  if (stop !== undefined) span.title = `${start.toFixed(2)} to ${stop.toFixed(2)} s`;
  el.append(span);
  return span;
}

function runButton(button, work) {
  button.addEventListener("click", async () => {
    if (button.disabled) return;
    button.disabled = true;
    try {
      await work();
    } finally {
      button.disabled = false;
    }
  });
}

// --- Server -----------------------------------------------------------------------------------

async function showServer() {
  const el = $("server");
  try {
    const build = await json(await request("/api/build_info"));
    const modules = await json(await request("/api/modules_info"));
    const slots = modules.map((m) => `${m.path}: ${m.used_slots} of ${m.total_slots} batch slots in use`);
    status(el, [`Server build ${build.git_describe} of ${build.build_date}.`, ...slots].join(" "), "done");
  } catch (e) {
    status(el, e.message, "failed");
  }
}

// --- Text-to-speech ---------------------------------------------------------------------------

const ttsAudio = $("tts-audio");
const ttsStatus = $("tts-status");
const ttsWords = $("tts-words");

function wavBlob(chunks, total) {
  const data = new DataView(new ArrayBuffer(44 + 2 * total));
  const text = (at, s) => [...s].forEach((c, i) => data.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF"); data.setUint32(4, 36 + 2 * total, true); text(8, "WAVE");
  text(12, "fmt "); data.setUint32(16, 16, true); data.setUint16(20, 1, true);
  data.setUint16(22, 1, true); data.setUint32(24, RATE, true); data.setUint32(28, 2 * RATE, true);
  data.setUint16(32, 2, true); data.setUint16(34, 16, true);
  text(36, "data"); data.setUint32(40, 2 * total, true);
  let at = 44;
  for (const chunk of chunks) {
    for (const x of chunk) {
      data.setInt16(at, Math.round(Math.max(-1, Math.min(1, x)) * 32767), true);
      at += 2;
    }
  }
  return new Blob([data], { type: "audio/wav" });
}

function played(seconds, words) {
  ttsAudio.dataset.seconds = seconds.toFixed(3);
  status(ttsStatus, `played ${seconds.toFixed(2)} s of audio, ${words} words; press play to hear it again`,
    "played");
}

// Streamed: PCM messages scheduled one after the other into the audio element as they come.
async function speakStreamed(text, voice) {
  const ctx = new AudioContext({ sampleRate: RATE });
  const sink = ctx.createMediaStreamDestination();
  ttsAudio.removeAttribute("src");
  ttsAudio.srcObject = sink.stream;
  ttsAudio.play().catch(() => {});
  const stop = () => {
    ctx.close();
    ttsAudio.srcObject = null;
  };
  let ws;
  try {
    ws = await openSocket("/api/tts_streaming", { voice, format: "PcmMessagePack", ...SAMPLING });
  } catch (e) {
    stop();
    throw e;
  }
  ws.send(text.split(/\s+/).join(" ")); // the server splits words at spaces only
  ws.send(new Uint8Array([0])); // the end of the text
  status(ttsStatus, "waiting for the first audio…");
  const chunks = [];
  let total = 0;
  let words = 0;
  let next = 0;
  let serverError = null;
  await new Promise((resolve, reject) => {
    ws.onmessage = (ev) => {
      if (typeof ev.data === "string") return;
      const m = decode(ev.data);
      if (m.type === "Audio") {
        const pcm = Float32Array.from(m.pcm);
        chunks.push(pcm);
        total += pcm.length;
        const buffer = ctx.createBuffer(1, pcm.length, RATE);
        buffer.copyToChannel(pcm, 0);
        const source = ctx.createBufferSource();
        source.buffer = buffer;
        source.connect(sink);
        next = Math.max(next, ctx.currentTime + 0.05);
        source.start(next);
        next += buffer.duration;
        status(ttsStatus, `playing as it comes: ${(total / RATE).toFixed(2)} s received`);
      } else if (m.type === "Text") {
        addWord(ttsWords, m.text, m.start_s, m.stop_s);
        words += 1;
      } else if (m.type === "Error") {
        serverError = m.message;
      }
    };
    ws.onclose = (ev) => {
      if (serverError) reject(new Error(`the server reported: ${serverError}`));
      else if (!total) {
        reject(new Error(`the server ended the stream without audio (${closeText(ev)}): ` +
          `is the voice "${voice}" known to it?`));
      } else if (!ev.wasClean) {
        reject(new Error(`the stream broke after ${(total / RATE).toFixed(2)} s of audio (${closeText(ev)})`));
      } else resolve();
    };
  }).catch((e) => {
    stop();
    throw e;
  });
  // Let the scheduled audio play out, then keep the whole of it in the element for replay.
  await sleep(Math.max(0, (next - ctx.currentTime) * 1000) + 100);
  stop();
  ttsAudio.src = URL.createObjectURL(wavBlob(chunks, total));
  played(total / RATE, words);
}

// Posted: the WAV file with its word times, played when it arrives.
async function speakPosted(text, voice) {
  const reply = await request("/api/tts", {
    method: "POST",
    headers: { "varnok-api-key": key(), "Content-Type": "application/json" },
    body: JSON.stringify({ text: [text], voice, ...SAMPLING, return_timestamps: true }),
  });
  const body = await json(reply);
  const bytes = Uint8Array.from(atob(body.wav), (c) => c.charCodeAt(0));
  const words = body.transcript.filter((w) => w.text.trim()); // the lead-in word has no text
  for (const w of words) addWord(ttsWords, w.text, w.start_s, w.stop_s);
  ttsAudio.srcObject = null;
  ttsAudio.src = URL.createObjectURL(new Blob([bytes], { type: "audio/wav" }));
  const ended = new Promise((resolve) => ttsAudio.addEventListener("ended", resolve, { once: true }));
  status(ttsStatus, "playing the posted WAV file…");
  try {
    await ttsAudio.play();
  } catch {
    status(ttsStatus, "the WAV file arrived: press play to hear it", "done");
  }
  await ended;
  played(ttsAudio.duration, words.length);
}

runButton($("tts-speak"), async () => {
  ttsWords.textContent = "";
  delete ttsAudio.dataset.seconds;
  const text = $("tts-text").value.trim();
  const voice = $("tts-voice").value.trim();
  try {
    if (!text) throw new Error("type a text to speak");
    key();
    status(ttsStatus, "asking the server…");
    await ($("tts-mode").value === "post" ? speakPosted : speakStreamed)(text, voice);
  } catch (e) {
    status(ttsStatus, e.message, "failed");
  }
});

// --- Speech-to-text ---------------------------------------------------------------------------

const asrStatus = $("asr-status");
const asrWords = $("asr-words");
const asrMarker = $("asr-marker");

// One connection: audio in 80 ms messages, words shown as they come, and at the end a marker
// followed by silence until the server echoes it, so that every word has come.
class Transcription {
  static async open(path) {
    const t = new Transcription();
    t.ws = await openSocket(path, {});
    t.pending = new Float32Array(0);
    t.sentSamples = 0;
    t.lastWord = null;
    t.ended = new Promise((resolve, reject) => {
      t.ws.onmessage = (ev) => t.receive(ev, resolve);
      t.ws.onclose = (ev) => {
        if (t.error === "no free channels") {
          reject(new Error("every batch slot is taken (no free channels): try again later"));
        } else if (t.error) {
          reject(new Error(`the server reported: ${t.error}`));
        } else reject(new Error(`the server closed the connection before the marker came back (${closeText(ev)})`));
      };
    });
    t.ended.catch(() => {});
    return t;
  }

  receive(ev, resolve) {
    if (typeof ev.data === "string") return;
    const m = decode(ev.data);
    if (m.type === "Word") {
      this.lastWord = addWord(asrWords, m.text, m.start_time);
    } else if (m.type === "EndWord" && this.lastWord) {
      this.lastWord.title = `ends at ${m.stop_time.toFixed(2)} s`;
    } else if (m.type === "Marker" && m.id === MARKER_ID) {
      const after = (performance.now() - this.markerSentAt) / 1000;
      status(asrMarker, `marker ${m.id}: sent after ${(this.sentSamples / RATE).toFixed(2)} s of audio, ` +
        `back ${after.toFixed(2)} s later`, "back");
      this.ws.onclose = null;
      this.ws.close();
      resolve();
    } else if (m.type === "Ready") {
      status(asrStatus, "the server is ready");
    } else if (m.type === "Error") {
      this.error = m.message;
    }
  }

  send(samples) {
    const joined = new Float32Array(this.pending.length + samples.length);
    joined.set(this.pending);
    joined.set(samples, this.pending.length);
    let at = 0;
    for (; at + CHUNK <= joined.length; at += CHUNK) this.sendAudio(joined.subarray(at, at + CHUNK));
    this.pending = joined.slice(at);
  }

  sendAudio(pcm) {
    if (this.ws.readyState !== WebSocket.OPEN) return;
    this.ws.send(encode({ type: "Audio", pcm }));
    this.sentSamples += pcm.length;
  }

  // The marker, then silence at real time until it is back.
  async finish() {
    if (this.pending.length) this.sendAudio(this.pending);
    this.pending = new Float32Array(0);
    if (this.ws.readyState === WebSocket.OPEN) {
      this.ws.send(encode({ type: "Marker", id: MARKER_ID }));
      this.markerSentAt = performance.now();
      status(asrMarker, `marker ${MARKER_ID} sent after ${(this.sentSamples / RATE).toFixed(2)} s of audio…`, "sent");
      this.flushSilence();
    }
    await this.ended;
  }

  async flushSilence() {
    const silence = new Float32Array(CHUNK);
    const start = performance.now();
    for (let i = 0; i < (MAX_SILENCE_S * RATE) / CHUNK; i++) {
      await sleep(start + (i * CHUNK * 1000) / RATE - performance.now());
      if (this.ws.readyState !== WebSocket.OPEN) return;
      this.ws.send(encode({ type: "Audio", pcm: silence }));
    }
    this.error = `the marker did not come back after ${MAX_SILENCE_S} s of silence`;
    this.ws.close();
  }
}

async function decodeFile(file) {
  let decoded;
  const ctx = new AudioContext();
  try {
    decoded = await ctx.decodeAudioData(await file.arrayBuffer());
  } catch {
    throw new Error(`the browser cannot read ${file.name} as audio`);
  } finally {
    ctx.close();
  }
  // Mixed down to mono and resampled to 24 kHz by an offline rendering.
  const offline = new OfflineAudioContext(1, Math.max(1, Math.ceil(decoded.duration * RATE)), RATE);
  const source = offline.createBufferSource();
  source.buffer = decoded;
  source.connect(offline.destination);
  source.start();
  return (await offline.startRendering()).getChannelData(0);
}

function startTranscript() {
  asrWords.textContent = "";
  status(asrMarker, "", "");
  return $("asr-route").value;
}

runButton($("asr-send-file"), async () => {
  const route = startTranscript();
  try {
    const file = $("asr-file").files[0];
    if (!file) throw new Error("choose an audio file first");
    status(asrStatus, `decoding ${file.name}…`);
    const pcm = await decodeFile(file);
    const t = await Transcription.open(route);
    const seconds = pcm.length / RATE;
    const start = performance.now();
    for (let at = 0; at < pcm.length; at += CHUNK) {
      await sleep(start + (at * 1000) / RATE - performance.now());
      if (t.ws.readyState !== WebSocket.OPEN) break;
      t.send(pcm.subarray(at, at + CHUNK));
      status(asrStatus, `streaming ${file.name} at real time: ${(Math.min(at + CHUNK, pcm.length) / RATE).toFixed(1)} ` +
        `of ${seconds.toFixed(1)} s`);
    }
    await t.finish();
    status(asrStatus, `transcribed ${seconds.toFixed(1)} s of ${file.name}`, "done");
  } catch (e) {
    status(asrStatus, e.message, "failed");
  }
});

let microphone = null;
const micButton = $("asr-mic");

async function startMicrophone() {
  key();
  const route = startTranscript();
  let media;
  try {
    media = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1 } });
  } catch {
    throw new Error("the browser gave no microphone (no device, or the permission was refused)");
  }
  const ctx = new AudioContext({ sampleRate: RATE });
  try {
    await ctx.audioWorklet.addModule("capture-worklet.js");
    const t = await Transcription.open(route);
    const node = new AudioWorkletNode(ctx, "capture");
    node.port.onmessage = (ev) => t.send(ev.data);
    ctx.createMediaStreamSource(media).connect(node);
    node.connect(ctx.destination); // outputs silence; keeps the node running
    microphone = { media, ctx, t };
    micButton.textContent = "Stop the microphone";
    status(asrStatus, "listening: speak, then stop the microphone");
    t.ended.catch((e) => { if (microphone && microphone.t === t) stopMicrophone(e); });
  } catch (e) {
    media.getTracks().forEach((track) => track.stop());
    ctx.close();
    throw e;
  }
}

async function stopMicrophone(failure) {
  const { media, ctx, t } = microphone;
  microphone = null;
  media.getTracks().forEach((track) => track.stop());
  ctx.close();
  micButton.textContent = "Start the microphone";
  try {
    if (failure) throw failure;
    status(asrStatus, "waiting for the last words…");
    await t.finish();
    status(asrStatus, `transcribed ${(t.sentSamples / RATE).toFixed(1)} s from the microphone`, "done");
  } catch (e) {
    status(asrStatus, e.message, "failed");
  }
}

runButton(micButton, async () => {
  try {
    if (microphone) await stopMicrophone();
    else await startMicrophone();
  } catch (e) {
    status(asrStatus, e.message, "failed");
  }
});

showServer();
