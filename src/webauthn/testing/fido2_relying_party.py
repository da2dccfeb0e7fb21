# SPDX-License-Identifier: Apache-2.0
"""An independent relying party on python-fido2's Fido2Server: it makes the options, hands them
to `orvane webauthn create` and `get`, and verifies the responses with user verification
required. Exits 0 when every step verified; otherwise says what failed and exits 1.

    python3 fido2_relying_party.py ORVANE STATE_DIR [KEYS [PIN_FILE]]
"""
import enum
import json
import subprocess
import sys

try:
    from fido2.server import Fido2Server
    from fido2.utils import websafe_decode, websafe_encode
    from fido2.webauthn import PublicKeyCredentialRpEntity
    from fido2.client import ClientData
    from fido2.ctap2 import AttestationObject, AuthenticatorData
except ImportError as e:
    sys.exit("the Python module fido2 is missing (Debian package python3-fido2): %s" % e)

RP_ID = "example.com"
ORIGIN = "https://example.com"


def standard_json(value):
    """The library's option objects as the standard JSON: bytes in base64url, enums by value."""
    if isinstance(value, (bytes, bytearray)):
        return websafe_encode(bytes(value))
    if isinstance(value, enum.Enum):
        return value.value
    if isinstance(value, dict):
        return {k: standard_json(v) for k, v in value.items() if v is not None}
    if isinstance(value, (list, tuple)):
        return [standard_json(v) for v in value]
    return value


def orvane(argv, state_dir, keys, pin_file, action, options):
    # Software keys verify through the virtual authenticator's check; a token through its PIN,
    # so there the check only approves presence.
    uv = "verified" if keys == "software" else "approve"
    command = [argv, "--state-dir", state_dir, "--keys", keys, "--uv", uv, "--origin", ORIGIN]
    if pin_file:
        command += ["--pin-file", pin_file]
    done = subprocess.run(command + ["webauthn", action], input=json.dumps(standard_json(options)),
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError("orvane webauthn %s failed (%d): %s" % (action, done.returncode, done.stderr))
    return json.loads(done.stdout)


def main():
    argv, state_dir = sys.argv[1], sys.argv[2]
    keys = sys.argv[3] if len(sys.argv) > 3 else "software"
    pin_file = sys.argv[4] if len(sys.argv) > 4 else None
    server = Fido2Server(PublicKeyCredentialRpEntity(RP_ID, "Example"), attestation="direct")
    user = {"id": b"user-1", "name": "ann", "displayName": "Ann"}

    options, state = server.register_begin(user, user_verification="required", resident_key=True)
    created = orvane(argv, state_dir, keys, pin_file, "create", options)
    auth_data = server.register_complete(
        state, ClientData(websafe_decode(created["response"]["clientDataJSON"])),
        AttestationObject(websafe_decode(created["response"]["attestationObject"])))
    credential = auth_data.credential_data
    assert auth_data.is_user_verified(), "the registration is not user-verified"
    assert websafe_encode(credential.credential_id) == created["id"], "id is not the attested credential id"

    counters = []
    for allow in ([credential], []):
        options, state = server.authenticate_begin(allow, user_verification="required")
        got = orvane(argv, state_dir, keys, pin_file, "get", options)
        response = got["response"]
        assertion = AuthenticatorData(websafe_decode(response["authenticatorData"]))
        server.authenticate_complete(
            state, [credential], websafe_decode(got["rawId"]),
            ClientData(websafe_decode(response["clientDataJSON"])), assertion,
            websafe_decode(response["signature"]))
        assert assertion.is_user_verified(), "the assertion is not user-verified"
        assert websafe_decode(response["userHandle"]) == user["id"], "userHandle is not the user.id given"
        counters.append(assertion.counter)
    assert 0 < counters[0] < counters[1], "the counter did not go up: %s" % counters
    print("verified: a packed registration and two authentications, counters %s" % counters)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # noqa: BLE001 - every failure is the relying party's refusal
        sys.exit("relying party refused: %r" % e)
