// SPDX-License-Identifier: Apache-2.0
// An independent relying party on @simplewebauthn/server: it makes the options, hands them to
// `orvane webauthn create` and `get`, and verifies the responses with user verification
// required. Exits 0 when every step verified; otherwise prints what failed and exits 1.
//
//   node node_relying_party.cjs ORVANE STATE_DIR [KEYS [PIN_FILE]]
'use strict';

const { execFileSync } = require('node:child_process');

let server;
try {
  server = require('@simplewebauthn/server');
} catch (e) {
  console.error('the npm package @simplewebauthn/server is missing (make deps installs it): ' + e.message);
  process.exit(1);
}

const [orvane, stateDir, keys = 'software', pinFile] = process.argv.slice(2);
const rpID = 'example.com';
// A port that is not the default: the client data must keep it.
const origin = 'https://login.example.com:8443';

// Software keys verify through the virtual authenticator's check; a token through its PIN, so
// there the check only approves presence.
function orvaneRun(args, input, uv = keys === 'software' ? 'verified' : 'approve') {
  const global = ['--state-dir', stateDir, '--keys', keys, '--uv', uv, '--origin', origin];
  if (pinFile) global.push('--pin-file', pinFile);
  const out = execFileSync(orvane, [...global, 'webauthn', ...args], { input, encoding: 'utf8' });
  return JSON.parse(out);
}

function check(condition, what) {
  if (!condition) throw new Error(what);
}

async function register(attestationType, wrapped) {
  const options = await server.generateRegistrationOptions({
    rpName: 'Example',
    rpID,
    userName: 'ann-' + attestationType,
    userDisplayName: 'Ann',
    attestationType,
    authenticatorSelection: { residentKey: 'required', userVerification: 'required' },
    supportedAlgorithmIDs: [-8, -7, -257],
  });
  const response = orvaneRun(['create'], JSON.stringify(wrapped ? { publicKey: options } : options));
  const verification = await server.verifyRegistrationResponse({
    response,
    expectedChallenge: options.challenge,
    expectedOrigin: origin,
    expectedRPID: rpID,
    requireUserVerification: true,
  });
  check(verification.verified, 'registration (' + attestationType + ') did not verify');
  const info = verification.registrationInfo;
  check(info.fmt === (attestationType === 'none' ? 'none' : 'packed'), 'attestation format ' + info.fmt);
  check(info.userVerified === true, 'the registration is not user-verified');
  check(info.credentialDeviceType === 'singleDevice' && !info.credentialBackedUp, 'the credential claims a backup');
  check(response.authenticatorAttachment === 'platform', 'authenticatorAttachment');
  check(response.response.publicKeyAlgorithm === -7, 'publicKeyAlgorithm');
  check(Buffer.from(response.response.userHandle || '', 'base64url').length === 0, 'a registration has no userHandle');
  return { credential: info.credential, userID: options.user.id };
}

async function authenticate(registered, discoverable) {
  const options = await server.generateAuthenticationOptions({
    rpID,
    userVerification: 'required',
    allowCredentials: discoverable ? [] : [{ id: registered.credential.id }],
  });
  const response = orvaneRun(['get'], JSON.stringify(options));
  const verification = await server.verifyAuthenticationResponse({
    response,
    expectedChallenge: options.challenge,
    expectedOrigin: origin,
    expectedRPID: rpID,
    credential: registered.credential,
    requireUserVerification: true,
  });
  check(verification.verified, 'authentication did not verify');
  const info = verification.authenticationInfo;
  check(info.userVerified === true, 'the assertion is not user-verified');
  check(info.newCounter > registered.credential.counter, 'the counter did not go up');
  check(response.response.userHandle === registered.userID, 'userHandle is not the user.id given');
  registered.credential.counter = info.newCounter;
  return info.newCounter;
}

(async () => {
  await register('direct', true);
  const registered = await register('none', false);
  const first = await authenticate(registered, false);
  const second = await authenticate(registered, true);
  check(second > first, 'two gets in a row: ' + first + ' then ' + second);
  console.log('verified: registrations none and packed, two authentications, counters ' + first + ' ' + second);
})().catch((e) => {
  console.error('relying party refused: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
