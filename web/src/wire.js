// The frame of docs/wire.md: a 29-byte header, the exact topic, one MessagePack value.
import { decode, encode } from '@msgpack/msgpack';

export const HEADER_BYTES = 29;

const utf8 = new TextEncoder();
const utf8Strict = new TextDecoder('utf-8', { fatal: true });

export function topicSubject(prefix, topic) {
  const bytes = utf8.encode(topic);
  const cut = bytes.length > 128;
  let subject = prefix;
  for (let i = 0; i < Math.min(bytes.length, 128); i++) {
    if (i % 8 === 0) subject += '.';
    const c = bytes[i];
    const kept = (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5a) ||
                 (c >= 0x61 && c <= 0x7a) || c === 0x5f || c === 0x2d;
    subject += kept ? String.fromCharCode(c)
                    : '%' + c.toString(16).toUpperCase().padStart(2, '0');
  }
  return subject + (cut ? '.+' : '.~');
}

function randomWords(count) {
  const words = new Uint32Array(count);
  crypto.getRandomValues(words);
  return words;
}

// Non-zero, from a cryptographic source, so that it meets no server's by chance.
export function randomId64() {
  for (;;) {
    const [high, low] = randomWords(2);
    const id = (BigInt(high) << 32n) | BigInt(low);
    if (id !== 0n) return id;
  }
}

export function privateReplySubject(prefix) {
  const hex = Array.from(randomWords(4), (w) => w.toString(16).padStart(8, '0')).join('');
  return `_reply.${prefix}.${hex}`;
}

export function encodeFrame({ originProcess, originBridge, sequence, topic, payload }) {
  const topicBytes = utf8.encode(topic);
  const body = encode(payload);
  const frame = new Uint8Array(HEADER_BYTES + topicBytes.length + body.length);
  const head = new DataView(frame.buffer, 0, HEADER_BYTES);
  head.setUint8(0, 1);
  head.setBigUint64(1, originProcess);
  head.setBigUint64(9, originBridge);
  head.setBigUint64(17, sequence);
  head.setUint32(25, topicBytes.length);
  frame.set(topicBytes, HEADER_BYTES);
  frame.set(body, HEADER_BYTES + topicBytes.length);
  return frame;
}

// Returns null for what a bridge would drop: a short frame, another version, a topic
// running past the end, a topic that is no UTF-8 text, a payload that is not one value.
export function decodeFrame(bytes) {
  if (bytes.length < HEADER_BYTES) return null;
  const head = new DataView(bytes.buffer, bytes.byteOffset, HEADER_BYTES);
  if (head.getUint8(0) !== 1) return null;
  const topicLength = head.getUint32(25);
  if (topicLength > bytes.length - HEADER_BYTES) return null;
  let topic;
  let payload;
  try {
    topic = utf8Strict.decode(bytes.subarray(HEADER_BYTES, HEADER_BYTES + topicLength));
    payload = decode(bytes.subarray(HEADER_BYTES + topicLength));
  } catch {
    return null;
  }
  return {
    originProcess: head.getBigUint64(1),
    originBridge: head.getBigUint64(9),
    sequence: head.getBigUint64(17),
    topic,
    payload,
  };
}
