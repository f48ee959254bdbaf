// A loopback proxy of a test's own between the page and the server: the page
// is opened on the proxy's port under the planner's page name, and the
// browser sends and receives every request as it would from the server
// itself. A test that must hold, change or refuse a reply does it here, never
// inside the browser.
//
// The handler gets (request, forward): request is { method, path, url (a URL),
// headers, body (text), gone (resolves once the page gave it up unanswered) }; forward() sends it on to the server once and
// resolves to its reply { status, headers, body (Buffer), text(), json() }.
// The handler resolves to the reply the page gets ({ status, type, body }
// or forward()'s), or to DROP: the connection is closed with no answer (the
// page's fetch fails, as with the planner stopped). A
// request held (its promise not yet resolved) stays open until the test lets
// it go; one the page gave up meanwhile still reaches the server when forwarded.
import http from 'node:http';

export const DROP = Symbol('drop');

const HOP = ['connection', 'keep-alive', 'transfer-encoding', 'proxy-connection', 'upgrade'];

function sendOn(target, request, body) {
  const { base, origin } = target;
  const headers = { ...request.headers, host: new URL(origin).host };
  for (const name of HOP) delete headers[name];
  headers['content-length'] = String(body.length);
  // The page names its own origin on a write: the proxy's port, which the server does not know.
  if (headers.origin && headers.origin !== 'null') {
    const named = new URL(headers.origin);
    if (named.hostname === new URL(origin).hostname) headers.origin = origin;
  }
  const { port } = new URL(base);
  return new Promise((resolve, reject) => {
    const out = http.request({ host: '127.0.0.1', port, method: request.method, path: request.url, headers, agent: false }, (reply) => {
      const chunks = [];
      reply.on('data', (c) => chunks.push(c));
      reply.on('end', () => {
        const data = Buffer.concat(chunks);
        resolve({
          status: reply.statusCode, headers: reply.headers, body: data,
          text: () => data.toString('utf8'), json: () => JSON.parse(data.toString('utf8')),
        });
      });
      reply.on('error', reject);
    });
    out.on('error', reject);
    out.end(body);
  });
}

// Every connection carries one request: the browser sends a request again,
// unasked, when a connection it had used before closes with no answer, so a
// dropped one would reach the server after all.
function answer(response, reply) {
  try {
    response.shouldKeepAlive = false;
    if (reply === DROP) {
      response.socket.destroy();
      return;
    }
    if (Buffer.isBuffer(reply.body) && reply.headers) {
      const headers = { ...reply.headers };
      for (const name of HOP) delete headers[name];
      headers['content-length'] = String(reply.body.length);
      response.writeHead(reply.status, headers);
      response.end(reply.body);
      return;
    }
    const body = Buffer.from(reply.body || '');
    response.writeHead(reply.status || 200, { 'Content-Type': reply.type || 'application/json', 'Content-Length': body.length, 'Cache-Control': 'no-store' });
    response.end(body);
  } catch {
    // the page is gone: nobody to answer
  }
}

// `target()` names the server now: { base, origin, link } (the suite's, which
// change when it restarts).
export async function startProxy(target) {
  let handler = null;
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (c) => chunks.push(c));
    request.on('end', async () => {
      const body = Buffer.concat(chunks);
      const now = target();
      let sent = null;
      const forward = () => {
        sent = sent || sendOn(now, request, body);
        return sent;
      };
      // gone: resolves if the page gives the request up (its connection closed) before it is answered.
      const gone = new Promise((resolve) => { response.on('close', () => { if (!response.writableFinished) resolve(); }); });
      const seen = {
        method: request.method, path: request.url, url: new URL(request.url, now.base), headers: request.headers, body: body.toString('utf8'), gone,
      };
      let reply;
      try {
        reply = await (handler ? handler(seen, forward) : forward());
      } catch {
        reply = DROP;
      }
      answer(response, reply);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  const onPort = (address) => {
    const url = new URL(address);
    url.port = String(port);
    return url;
  };
  return {
    // The page's origin and access link through the proxy: the planner's page name, the proxy's port.
    get origin() { return onPort(target().origin).origin; },
    get link() { return onPort(target().link).href; },
    handle(fn) { handler = fn || null; },
    close() {
      server.closeAllConnections();
      server.close();
    },
  };
}
