// The little MessagePack the page needs: it writes maps of texts, integers and float32 sample
// arrays, and reads every value the server sends.

const textEncoder = new TextEncoder();
const textDecoder = new TextDecoder();

class Writer {
  constructor(size) {
    this.bytes = new Uint8Array(size);
    this.view = new DataView(this.bytes.buffer);
    this.at = 0;
  }
  room(n) {
    if (this.at + n <= this.bytes.length) return;
    const grown = new Uint8Array(Math.max(this.bytes.length * 2, this.at + n));
    grown.set(this.bytes);
    this.bytes = grown;
    this.view = new DataView(grown.buffer);
  }
  byte(b) { this.room(1); this.bytes[this.at++] = b; }
  header(small, base, n, codes) {
    if (n < small) return this.byte(base | n);
    if (n < 0x10000) { this.byte(codes[0]); this.room(2); this.view.setUint16(this.at, n); this.at += 2; return; }
    this.byte(codes[1]); this.room(4); this.view.setUint32(this.at, n); this.at += 4;
  }
  value(v) {
    if (typeof v === "string") {
      const b = textEncoder.encode(v);
      if (b.length < 32) this.byte(0xa0 | b.length);
      else this.header(0, 0, b.length, [0xda, 0xdb]);
      this.room(b.length); this.bytes.set(b, this.at); this.at += b.length;
    } else if (typeof v === "number" && Number.isInteger(v)) {
      this.room(9);
      if (v >= 0 && v < 128) this.byte(v);
      else if (v < 0 && v >= -32) this.byte(v & 0xff);
      else { this.byte(0xd3); this.view.setBigInt64(this.at, BigInt(v)); this.at += 8; }
    } else if (typeof v === "number") {
      this.byte(0xcb); this.room(8); this.view.setFloat64(this.at, v); this.at += 8;
    } else if (v instanceof Float32Array) {
      this.header(16, 0x90, v.length, [0xdc, 0xdd]);
      this.room(5 * v.length);
      for (const x of v) { this.bytes[this.at++] = 0xca; this.view.setFloat32(this.at, x); this.at += 4; }
    } else if (v !== null && typeof v === "object") {
      const entries = Object.entries(v);
      this.header(16, 0x80, entries.length, [0xde, 0xdf]);
      for (const [k, x] of entries) { this.value(k); this.value(x); }
    } else {
      throw new Error("cannot write " + typeof v + " as MessagePack");
    }
  }
}

export function encode(value) {
  const w = new Writer(64);
  w.value(value);
  return w.bytes.subarray(0, w.at);
}

export function decode(buffer) {
  const bytes = new Uint8Array(buffer);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let at = 0;
  const need = (n) => { if (at + n > bytes.length) throw new Error("truncated MessagePack message"); };
  const u = (n) => {
    need(n);
    const v = n === 1 ? view.getUint8(at) : n === 2 ? view.getUint16(at) : n === 4 ? view.getUint32(at)
      : Number(view.getBigUint64(at));
    at += n;
    return v;
  };
  const str = (n) => { need(n); const s = textDecoder.decode(bytes.subarray(at, at + n)); at += n; return s; };
  const bin = (n) => { need(n); const b = bytes.slice(at, at + n); at += n; return b; };
  const arr = (n) => { const a = []; for (let i = 0; i < n; i++) a.push(value()); return a; };
  const map = (n) => { const m = {}; for (let i = 0; i < n; i++) { const k = value(); m[k] = value(); } return m; };
  function value() {
    const b = u(1);
    if (b < 0x80) return b;
    if (b < 0x90) return map(b & 0x0f);
    if (b < 0xa0) return arr(b & 0x0f);
    if (b < 0xc0) return str(b & 0x1f);
    if (b >= 0xe0) return b - 0x100;
    switch (b) {
      case 0xc0: return null;
      case 0xc2: return false;
      case 0xc3: return true;
      case 0xc4: return bin(u(1));
      case 0xc5: return bin(u(2));
      case 0xc6: return bin(u(4));
      case 0xca: { need(4); const v = view.getFloat32(at); at += 4; return v; }
      case 0xcb: { need(8); const v = view.getFloat64(at); at += 8; return v; }
      case 0xcc: return u(1);
      case 0xcd: return u(2);
      case 0xce: return u(4);
      case 0xcf: return u(8);
      case 0xd0: { need(1); const v = view.getInt8(at); at += 1; return v; }
      case 0xd1: { need(2); const v = view.getInt16(at); at += 2; return v; }
      case 0xd2: { need(4); const v = view.getInt32(at); at += 4; return v; }
      case 0xd3: { need(8); const v = Number(view.getBigInt64(at)); at += 8; return v; }
      case 0xd9: return str(u(1));
      case 0xda: return str(u(2));
      case 0xdb: return str(u(4));
      case 0xdc: return arr(u(2));
      case 0xdd: return arr(u(4));
      case 0xde: return map(u(2));
      case 0xdf: return map(u(4));
      default: throw new Error("unsupported MessagePack byte 0x" + b.toString(16));
    }
  }
  return value();
}
