// A NATS client of the game: requests to a fixed list of topics, answers on a private
// reply subject, and the topics a page may listen to. It never publishes anywhere else.
import { decodeFrame, encodeFrame, privateReplySubject, randomId64, topicSubject } from './wire.js';

export class RequestTimeout extends Error {}

export class GameClient {
  // connection: a connected NatsConnection (nats-core); requestTopics: every topic this
  // client may send on, mapped to the topic its answers come back on.
  constructor(connection, { prefix, requestTopics }) {
    this.nc = connection;
    this.prefix = prefix;
    this.requestTopics = new Map(Object.entries(requestTopics));
    this.originProcess = randomId64();
    this.originBridge = randomId64();
    this.sequences = new Map();
    this.replySubject = privateReplySubject(prefix);
    this.pending = new Map();
    this.nextRequest = 1;
    this.counts = { sent: 0, answered: 0, timed_out: 0, dropped: 0 };
    this.nc.subscribe(this.replySubject, { callback: (err, msg) => err || this.onAnswer(msg) });
  }

  // Resolves once the server holds the reply subscription.
  ready() {
    return this.nc.flush();
  }

  onAnswer(msg) {
    // A no-responders status carries no frame.
    if (msg.data.length === 0) return;
    const frame = decodeFrame(msg.data);
    const payload = frame && frame.payload;
    const id = payload && typeof payload === 'object' ? payload.request_id : undefined;
    const waiting = typeof id === 'string' ? this.pending.get(id) : undefined;
    if (!waiting || frame.topic !== waiting.replyTopic) {
      this.counts.dropped++;
      return;
    }
    this.pending.delete(id);
    clearTimeout(waiting.timer);
    this.counts.answered++;
    waiting.resolve(payload);
  }

  // Sends one request and resolves with its answer (request_id included), or rejects
  // with RequestTimeout. Never re-sends: whether a request may be repeated is the
  // caller's to know.
  request(topic, body, { timeoutMs = 2000 } = {}) {
    const replyTopic = this.requestTopics.get(topic);
    if (replyTopic === undefined) {
      return Promise.reject(new Error(`not a request topic of this game: ${topic}`));
    }
    const requestId = `web-${this.nextRequest++}`;
    const sequence = (this.sequences.get(topic) || 0n) + 1n;
    this.sequences.set(topic, sequence);
    const frame = encodeFrame({
      originProcess: this.originProcess,
      originBridge: this.originBridge,
      sequence,
      topic,
      payload: { ...body, request_id: requestId },
    });
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(requestId);
        this.counts.timed_out++;
        reject(new RequestTimeout(`no answer to ${body.type} on ${topic} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(requestId, { resolve, timer, replyTopic });
      try {
        this.nc.publish(topicSubject(this.prefix, topic), frame, { reply: this.replySubject });
        this.counts.sent++;
      } catch (error) {
        clearTimeout(timer);
        this.pending.delete(requestId);
        reject(error);
      }
    });
  }

  // Calls handler(payload) for every frame published on the topic (a broadcast such as
  // the host's tick report); frames for another topic on that subject are ignored.
  listen(topic, handler) {
    return this.nc.subscribe(topicSubject(this.prefix, topic), {
      callback: (err, msg) => {
        if (err) return;
        const frame = decodeFrame(msg.data);
        if (frame && frame.topic === topic) handler(frame.payload);
      },
    });
  }
}
