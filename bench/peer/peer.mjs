// SPDX-License-Identifier: Apache-2.0
// A second relying party for the capacity bench: the nine device endpoints (and the remote
// sign-in start and finish that give the remote pair a session), the same JSON in and out as
// the reference server, its state in memory, and every WebAuthn check left to
// @simplewebauthn/server. It is what a small deployment on Node would run, so that the
// server's CPU per login has something honest to be set against.
//
//   node peer.mjs [--port N] [--origin O] [--rp-id ID]
//
// Prints the port it listens on (127.0.0.1 only) as one line once it accepts connections,
// and exits on SIGTERM or SIGINT. NODE_PATH must name the node_modules folder that holds the
// package (`make deps` puts it in build/node/node_modules).
import { createHmac, randomBytes, randomInt, timingSafeEqual } from 'node:crypto';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';

// ESM imports ignore NODE_PATH; require() honours it, and the package ships a CommonJS build.
const require = createRequire(import.meta.url);
let webauthn, helpers;
try {
  webauthn = require('@simplewebauthn/server');
  helpers = require('@simplewebauthn/server/helpers');
} catch (e) {
  process.stderr.write(`peer: the npm package @simplewebauthn/server is missing (make deps): ${e.message}\n`);
  process.exit(2);
}
const { verifyAuthenticationResponse, verifyRegistrationResponse } = webauthn;
const { isoCBOR, isoBase64URL } = helpers;

const args = process.argv.slice(2);
const flag = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const port = Number(flag('--port', '0'));
const rpID = flag('--rp-id', '127.0.0.1');
// The client writes the origin without a port: "https://" + the host of its base URL.
const origin = flag('--origin', `https://${rpID}`);

const kChallengeLifetimeMs = 300_000;
const kTokenLifetimeS = 3600;
const kMaxBody = 64 * 1024;
const secret = randomBytes(32);

// In memory, as the peer's whole point is a relying party that keeps nothing on disk.
const usersByName = new Map();   // name -> { id, name }
const credentials = new Map();   // uid -> { uid, user, keyHandle, publicKey (COSE), counter }
const challenges = new Map();    // text -> { purpose, uid, username, code, session, expires }
const codes = new Map();         // registration code -> { username, expires, used }
const sessions = new Map();      // remote session -> { username, accesscode, state, expires }
const deviceTokens = new Map();  // uid -> device token
let nextUserId = 1;

class Refusal extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}
const refuse = (status, message) => {
  throw new Refusal(status, message);
};

const id = (bytes) => {
  let text;
  do text = randomBytes(bytes).toString('base64url');
  while (text.startsWith('-'));
  return text;
};
const digits = (n) => Array.from({ length: n }, () => randomInt(10)).join('');

function text(body, key) {
  const v = body[key];
  if (typeof v !== 'string') refuse(400, `member ${key} is missing or not a string`);
  return v;
}
function optionalText(body, key) {
  const v = body[key];
  if (v === undefined || v === null) return undefined;
  if (typeof v !== 'string') refuse(400, `member ${key} is not a string`);
  return v;
}
function b64url(body, key) {
  const v = text(body, key);
  if (!isoBase64URL.isBase64URL(v)) refuse(400, `member ${key} is not base64url`);
  return v;
}

function jwt(credential, via) {
  const now = Math.floor(Date.now() / 1000);
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const head = part({ alg: 'HS256', typ: 'JWT' });
  const claims = part({
    iss: 'orvane-peer', sub: credential.user.name, uid: credential.uid, via, iat: now, exp: now + kTokenLifetimeS,
  });
  const mac = createHmac('sha256', secret).update(`${head}.${claims}`).digest('base64url');
  return `${head}.${claims}.${mac}`;
}

function issueChallenge(entry) {
  const challenge = id(32);
  challenges.set(challenge, { ...entry, expires: Date.now() + kChallengeLifetimeMs });
  return challenge;
}

// Spent by its first use, good or bad, as the reference server spends it.
function spendChallenge(challenge, purpose, uid) {
  const entry = challenges.get(challenge);
  if (!entry) refuse(401, 'unknown or already used challenge');
  challenges.delete(challenge);
  if (entry.expires < Date.now()) refuse(401, 'challenge expired');
  if (entry.purpose !== purpose || entry.uid !== uid) refuse(401, 'challenge was issued for another operation');
  return entry;
}

function credentialOf(uid) {
  const credential = credentials.get(uid);
  if (!credential) refuse(404, 'unknown credential');
  return credential;
}

function assertionChallenge(body, purpose, session) {
  const uid = text(body, 'uid');
  credentialOf(uid);
  return { challenge: issueChallenge({ purpose, uid, session }), rpId: rpID };
}

// The second step of every ceremony that ends in an assertion; answers the credential.
async function checkAssertion(body, purpose, session) {
  const uid = text(body, 'uid');
  const keyHandle = b64url(body, 'keyHandle');
  const challenge = text(body, 'challenge');
  const clientDataJSON = b64url(body, 'clientData');
  const authenticatorData = b64url(body, 'authData');
  const signature = b64url(body, 'signData');
  const credential = credentialOf(uid);
  if (keyHandle !== credential.keyHandle) refuse(401, 'key handle does not match the credential');
  const entry = spendChallenge(challenge, purpose, uid);
  if (entry.session !== session) refuse(401, 'challenge was issued for another session');
  let result;
  try {
    result = await verifyAuthenticationResponse({
      response: {
        id: keyHandle, rawId: keyHandle, type: 'public-key', clientExtensionResults: {},
        response: { clientDataJSON, authenticatorData, signature },
      },
      expectedChallenge: challenge,
      expectedOrigin: origin,
      expectedRPID: rpID,
      credential: { id: credential.keyHandle, publicKey: credential.publicKey, counter: credential.counter },
      requireUserVerification: false,
    });
  } catch (e) {
    refuse(401, e.message);
  }
  if (!result.verified) refuse(401, 'signature does not verify');
  // The package accepts a counter of 0 twice; the reference server wants it to rise.
  if (result.authenticationInfo.newCounter <= credential.counter) refuse(401, 'signature counter did not increase');
  credential.counter = result.authenticationInfo.newCounter;
  return credential;
}

// The client's attestation "none" carries a statement {alg, sig}: the signature of the new
// key over authenticatorData || SHA-256(clientData), which is exactly a packed
// self-attestation. The package refuses a "none" with a statement, so the format is renamed
// to "packed" (with the package's own CBOR codec) and the package checks that signature.
function asPackedSelfAttestation(attestationObject) {
  const decoded = isoCBOR.decodeFirst(isoBase64URL.toBuffer(attestationObject));
  if (!(decoded instanceof Map) || decoded.get('fmt') !== 'none') return attestationObject;
  const statement = decoded.get('attStmt');
  if (!(statement instanceof Map) || !statement.has('sig')) return attestationObject;
  decoded.set('fmt', 'packed');
  return isoBase64URL.fromBuffer(isoCBOR.encode(decoded));
}

const endpoints = {
  async '/registerRequest'(body) {
    const udata = optionalText(body, 'udata');
    const code = optionalText(body, 'registerCode');
    let username;
    if (code !== undefined) {
      const entry = codes.get(code);
      if (!entry || entry.used || entry.expires < Date.now()) refuse(401, 'unknown, used or expired registration code');
      if (udata !== undefined && udata !== entry.username) refuse(401, 'user name does not match the registration code');
      username = entry.username;
    } else if (udata !== undefined) {
      if (udata.length === 0 || udata.length > 128 || /[\x00-\x1f\x7f]/.test(udata)) {
        refuse(400, 'user name is empty, too long or has control characters');
      }
      if (usersByName.has(udata)) refuse(409, 'user name already taken');
      username = udata;
    } else {
      username = `user-${id(6)}`;
    }
    const uid = id(16);
    return { uid, challenge: issueChallenge({ purpose: 'register', uid, username, code }), rp: { id: rpID } };
  },

  async '/registerAttest'(body) {
    const uid = text(body, 'uid');
    const keyHandle = b64url(body, 'keyHandle');
    const challenge = text(body, 'challenge');
    const clientDataJSON = b64url(body, 'clientData');
    const attestData = b64url(body, 'attestData');
    const code = optionalText(body, 'registerCode');
    const entry = spendChallenge(challenge, 'register', uid);
    if (code !== entry.code) refuse(401, 'registration code does not match the challenge');
    let result;
    try {
      result = await verifyRegistrationResponse({
        response: {
          id: keyHandle, rawId: keyHandle, type: 'public-key', clientExtensionResults: {},
          response: { clientDataJSON, attestationObject: asPackedSelfAttestation(attestData) },
        },
        expectedChallenge: challenge,
        expectedOrigin: origin,
        expectedRPID: rpID,
        requireUserVerification: false,
      });
    } catch (e) {
      refuse(401, e.message);
    }
    if (!result.verified) refuse(401, 'attestation does not verify');
    const { credential } = result.registrationInfo;
    if (credential.id !== keyHandle) refuse(401, 'credential id does not match the key handle');
    for (const c of credentials.values()) if (c.keyHandle === keyHandle) refuse(409, 'key handle already registered');
    let user = usersByName.get(entry.username);
    if (code !== undefined) {
      const c = codes.get(code);
      if (!c || c.used || c.expires < Date.now() || !user) refuse(401, 'registration code expired or already used');
      c.used = true;
    } else {
      if (user) refuse(409, 'user name already taken');
      user = { id: nextUserId++, name: entry.username };
      usersByName.set(user.name, user);
    }
    const stored = { uid, user, keyHandle, publicKey: credential.publicKey, counter: credential.counter };
    credentials.set(uid, stored);
    return { jwt: jwt(stored, 'device'), username: user.name, uid };
  },

  async '/verifyRequest'(body) {
    return assertionChallenge(body, 'login');
  },

  async '/verifySign'(body) {
    const credential = await checkAssertion(body, 'login', undefined);
    return { jwt: jwt(credential, 'device'), username: credential.user.name, uid: credential.uid };
  },

  async '/registrationCodeRequest'(body) {
    return assertionChallenge(body, 'registrationCode');
  },

  async '/registrationCodeSign'(body) {
    const credential = await checkAssertion(body, 'registrationCode', undefined);
    const code = digits(10);
    codes.set(code, { username: credential.user.name, expires: Date.now() + 600_000, used: false });
    return { code };
  },

  async '/remoteLoginStart'(body) {
    const username = text(body, 'username');
    const session = id(16);
    // A name nobody has gets a session too, so the reply says nothing about who exists.
    sessions.set(session, { username, accesscode: null, state: 'pending', expires: Date.now() + 120_000, wrong: 0 });
    return { session, expiresIn: 120 };
  },

  async '/remoteVerifyRequest'(body) {
    const session = sessions.get(text(body, 'session'));
    const credential = credentialOf(text(body, 'uid'));
    if (!session || session.expires < Date.now() || session.username !== credential.user.name) {
      refuse(404, 'unknown or expired session');
    }
    if (session.state !== 'pending') refuse(409, 'session is not waiting for approval');
    return assertionChallenge(body, 'remote', body.session);
  },

  async '/remoteVerifySign'(body) {
    const sessionId = text(body, 'session');
    const credential = await checkAssertion(body, 'remote', sessionId);
    const session = sessions.get(sessionId);
    if (!session || session.expires < Date.now() || session.username !== credential.user.name) {
      refuse(404, 'unknown or expired session');
    }
    if (session.state !== 'pending') refuse(409, 'session is not waiting for approval');
    session.state = 'approved';
    session.accesscode = digits(6);
    session.credential = credential;
    return { accesscode: session.accesscode };
  },

  async '/remoteLoginFinish'(body) {
    const session = sessions.get(text(body, 'session'));
    const accesscode = text(body, 'accesscode');
    if (!session || session.expires < Date.now()) refuse(404, 'unknown or expired session');
    if (session.state !== 'approved') refuse(409, 'session is not approved');
    const a = Buffer.from(accesscode);
    const b = Buffer.from(session.accesscode);
    if (a.length !== b.length || !timingSafeEqual(a, b)) {
      if (++session.wrong >= 5) sessions.delete(body.session);
      refuse(401, 'wrong access code');
    }
    sessions.delete(body.session);
    return { jwt: jwt(session.credential, 'remote'), username: session.credential.user.name, uid: session.credential.uid };
  },

  async '/registerDevice'(body) {
    const uid = text(body, 'uid');
    const token = text(body, 'devicetoken');
    text(body, 'devicename');
    credentialOf(uid);
    deviceTokens.set(uid, token);
    return {};
  },
};

function reply(res, status, object) {
  const payload = JSON.stringify(object);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(payload) });
  res.end(payload);
}

const server = createServer((req, res) => {
  const endpoint = endpoints[req.url];
  if (req.method !== 'POST' || !endpoint) {
    req.resume();
    reply(res, 404, { message: 'not found' });
    return;
  }
  const chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size > kMaxBody) {
      reply(res, 413, { message: 'request body too large' });
      req.destroy();
      return;
    }
    chunks.push(chunk);
  });
  req.on('end', async () => {
    if (size > kMaxBody) return;
    let body;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      reply(res, 400, { message: 'body is not JSON' });
      return;
    }
    if (body === null || typeof body !== 'object' || Array.isArray(body)) {
      reply(res, 400, { message: 'body is not a JSON object' });
      return;
    }
    try {
      reply(res, 200, await endpoint(body));
    } catch (e) {
      if (e instanceof Refusal) reply(res, e.status, { message: e.message });
      else {
        process.stderr.write(`peer: ${e.stack}\n`);
        reply(res, 500, { message: 'internal server error' });
      }
    }
  });
});

// Expired challenges go, so that a long run does not grow the peer's memory.
setInterval(() => {
  const now = Date.now();
  for (const [k, v] of challenges) if (v.expires < now) challenges.delete(k);
}, 60_000).unref();

const stop = () => {
  server.close(() => process.exit(0));
  server.closeAllConnections();
  setTimeout(() => process.exit(0), 500).unref();
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
