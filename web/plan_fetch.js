// The plan request runs in a worker: it sends the request, reads, parses and
// checks the answer there, and hands the page the answer in pieces of bounded
// size, each one its own task, so a large answer never freezes the page. The
// page puts the pieces back into the answer as the server wrote it.

import { apiHeaders, failedReplyText, plannerDown, post } from './state.js';
import { answerFault, coverageFault, finiteList, missionFault, statsFault } from './plan.js';

// started: resolves true once the worker runs, false when it failed before that.
const PLAN_FETCH = { worker: null, started: null, seq: 0, jobs: new Map() };
// Entries of the answer's lists per piece the page is handed.
const PLAN_PIECE = 12000;

// The worker's whole script; it also runs answerFault and the checks it calls, joined in as text.
function planWorkerMain() {
  const dropped = new Set();
  const yieldTask = () => new Promise((resolve) => setTimeout(resolve, 0));
  const send = async (job) => {
    const { id, url, headers, body, piece } = job;
    // No answer at all (nor a body cut off on the way, a TypeError): the page says so in words.
    const unanswered = () => self.postMessage({ id, failed: 'unanswered', unanswered: true });
    const reply = await fetch(url, { method: 'POST', headers, body }).catch(() => null);
    if (!reply) return unanswered();
    let answer;
    try {
      if (!reply.ok) {
        // The page words it (failedReplyText): the server's sentence goes along.
        let said = null;
        try {
          const body = await reply.json();
          if (body && typeof body === 'object' && typeof body.error === 'string') said = body.error;
        } catch {
          // not JSON: the status says it
        }
        self.postMessage({ id, failed: `HTTP ${reply.status}`, status: reply.status, said });
        return;
      }
      answer = await reply.json();
    } catch (err) {
      if (err && err.name === 'TypeError') return unanswered();
      self.postMessage({ id, failed: err && err.message ? err.message : String(err) });
      return;
    }
    if (dropped.has(id)) return;
    if (answer && typeof answer === 'object' && typeof answer.error === 'string') {
      self.postMessage({ id, head: answer, done: true });
      return;
    }
    const fault = answerFault(answer);
    if (fault) {
      self.postMessage({ id, fault, done: true });
      return;
    }
    // The missions follow the rest in batches of about `piece` list entries;
    // a list longer than that, of a mission or of an object in it (the flight
    // trace), follows in pieces of its own.
    const missions = answer.missions;
    answer.missions = [];
    self.postMessage({ id, head: answer, done: !missions.length });
    const later = [];
    const take = (obj, mi, at) => {
      let weight = 0;
      for (const [key, v] of Object.entries(obj)) {
        if (Array.isArray(v) && v.length > piece) {
          later.push([mi, [...at, key], v]);
          obj[key] = [];
        } else if (Array.isArray(v)) weight += v.length;
        else if (!at.length && v && typeof v === 'object') weight += take(v, mi, [key]);
      }
      return weight;
    };
    const pieces = [];
    let batch = [];
    let weight = 0;
    missions.forEach((m, mi) => {
      weight += take(m, mi, []);
      batch.push(m);
      if (weight >= piece || mi === missions.length - 1) {
        pieces.push({ missions: batch });
        batch = [];
        weight = 0;
      }
    });
    for (const [mi, at, list] of later) {
      for (let from = 0; from < list.length; from += piece) pieces.push({ mi, at, items: list.slice(from, from + piece) });
    }
    for (let j = 0; j < pieces.length; j++) {
      // A newer request makes the rest worthless: a cancel is read between pieces.
      await yieldTask();
      if (dropped.has(id)) return;
      self.postMessage({ id, ...pieces[j], done: j === pieces.length - 1 });
    }
  };
  self.onmessage = (e) => {
    if (e.data.drop) dropped.add(e.data.drop);
    else send(e.data);
  };
  self.postMessage({ ready: true });
}

export function planWorker() {
  if (PLAN_FETCH.worker) return PLAN_FETCH.worker;
  const source = [finiteList, answerFault, missionFault, coverageFault, statsFault, planWorkerMain].map(String).join('\n') + '\nplanWorkerMain();\n';
  const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
  let started = null;
  PLAN_FETCH.started = new Promise((resolve) => { started = resolve; });
  PLAN_FETCH.worker = worker;
  worker.onmessage = (e) => {
    if (e.data.ready) started(true);
    else planPiece(e);
  };
  worker.onerror = (e) => {
    e.preventDefault();
    started(false);
    for (const job of PLAN_FETCH.jobs.values()) job.reject(new Error(e.message || 'the plan worker failed'));
    PLAN_FETCH.jobs.clear();
    PLAN_FETCH.worker = null;
    worker.terminate();
  };
  return worker;
}

// One message of the worker: a failure, a fault, the answer without its long lists, or a piece of one.
function planPiece(e) {
  const msg = e.data;
  const job = PLAN_FETCH.jobs.get(msg.id);
  if (!job) return;
  if (msg.failed !== undefined) {
    PLAN_FETCH.jobs.delete(msg.id);
    if (msg.unanswered) {
      job.reject(plannerDown());
      return;
    }
    const text = msg.status ? failedReplyText(msg.status, msg.said) : msg.failed;
    job.reject(Object.assign(new Error(text), { status: msg.status, said: msg.status === 403 || typeof msg.said === 'string' }));
    return;
  }
  if (msg.fault) job.fault = msg.fault;
  else if (msg.head !== undefined) job.answer = msg.head;
  else if (msg.missions) for (const m of msg.missions) job.answer.missions.push(m);
  else {
    let list = job.answer.missions[msg.mi];
    for (const key of msg.at) list = list[key];
    for (const item of msg.items) list.push(item);
  }
  if (msg.done) {
    PLAN_FETCH.jobs.delete(msg.id);
    job.resolve({ answer: job.answer, fault: job.fault || '' });
  }
}

// POST /api/plan through the worker. Resolves to {answer, fault} (fault: what
// keeps the answer from being drawn, or ''), or to null when a newer request
// replaced this one; rejects on a transport failure or a reply that is not JSON.
// Every request, the first at boot too, waits for the worker to start; only a
// worker that cannot start leaves the page to ask itself.
export async function planFetch(body) {
  planWorker();
  const started = await PLAN_FETCH.started;
  const worker = PLAN_FETCH.worker;
  if (!started || !worker) {
    const answer = await post('/api/plan', body);
    return { answer, fault: answer && typeof answer === 'object' && typeof answer.error === 'string' ? '' : answerFault(answer) };
  }
  for (const [id, job] of PLAN_FETCH.jobs) {
    worker.postMessage({ drop: id });
    job.resolve(null);
  }
  PLAN_FETCH.jobs.clear();
  const id = ++PLAN_FETCH.seq;
  return new Promise((resolve, reject) => {
    PLAN_FETCH.jobs.set(id, { resolve, reject, answer: null, fault: '' });
    worker.postMessage({
      id,
      url: new URL('/api/plan', window.location.href).href,
      headers: apiHeaders({ 'Content-Type': 'application/json' }),
      body: JSON.stringify(body), piece: PLAN_PIECE,
    });
  });
}
