// SPDX-License-Identifier: Apache-2.0
#pragma once
// The key layer on a PKCS#11 token (the public factory is makePkcs11KeyLayer() in
// <orvane/platform.h>; this header states the model and adds what tests need).
//
// The module is loaded and the URI parsed by p11-kit. The module is initialised with OS
// locking, so it may be entered from several threads at once; the layer keeps a small pool
// of read-write sessions and gives each operation one of them, so concurrent ceremonies
// never share a session. The pool also keeps the login alive: a token forgets its login
// when the last session closes.
//
// Keys. The backend (makePkcs11KeyBackend() in <orvane/keys.h>) makes a P-256 pair on the
// token (CKM_EC_KEY_PAIR_GEN) in one call under its id: both halves token objects, CKA_ID the
// id's bytes and CKA_LABEL "orvane:<owner>:<id>"; the private half private, sensitive, not
// extractable, for signing only (CKA_DECRYPT, CKA_UNWRAP, CKA_DERIVE false), the public half
// for verifying only (CKA_ENCRYPT, CKA_WRAP, CKA_DERIVE false). find() looks the private key
// up by CKA_ID and reads the public point from the public object's CKA_EC_POINT.
//
// The key layer is an adapter over it: createRandomKey() makes the pair under a fresh
// temporary id ("new-<uuid>") with "orvane:<owner>:<creation tag>" as label, and itemAdd()
// files it by setting CKA_ID to the tag's bytes and CKA_LABEL to "orvane:<owner>:<tag>" on
// both objects.
//
// Removing an id destroys every object with that CKA_ID, and every object with a temporary
// id whose label names it (ours, or the bare tag earlier versions used): a key made and
// never filed goes with its tag. removeAllExcept() looks at every key object of the token
// and destroys those this installation made (its label prefix, or a temporary id, which no
// account ever uses) whose id is not kept; another program's keys on the token, and another
// installation's, are never touched.
//
// Signing checks the algorithm and the digest, asks the user check (kSignPrompt), then signs
// the digest with CKM_ECDSA and turns the token's r || s into DER.
//
// The PIN. Anything that touches private objects logs the token in first, once per process
// (again only after the token forgot it). The PIN comes from the PinProvider, goes straight
// to C_Login and is cleared; it is never logged, stored or kept. A token with a PIN pad
// (CKF_PROTECTED_AUTHENTICATION_PATH) logs in without asking the provider, and holds no lock
// the token's other calls need while the owner types on the pad.
//
// A token that is busy with another program (CKR_OPERATION_ACTIVE) is tried again after a
// short wait, a bounded number of times, and not once the operation's stop is requested
// (then "key token busy", kind keyUnavailable).
//
// Errors: token faults as <orvane/platform.h> lists them (domain kKeyTokenErrorDomain);
// a key that vanished from the token is not found (errSecItemNotFound), and a key whose
// object vanished between lookup and signature fails to sign with
// Error{"KeyLayer", errSecItemNotFound, "The device key is missing"}. Each fault that is not
// the owner's doing also writes one platform log line naming the module's reason.

#include <string_view>

#include "orvane/platform.h"

namespace orvane {

// makePkcs11KeyLayer() for the installation named `owner` (the platform passes one derived
// from its state folder): its keys are labelled "orvane:<owner>:<id>", and its backend's
// removeAllExcept() touches no key of another owner on the same token.
std::shared_ptr<KeyLayer> makePkcs11KeyLayer(std::string_view uri, std::shared_ptr<PinProvider> pinProvider,
                                             std::shared_ptr<UserCheck> userCheck, std::string_view owner);

}  // namespace orvane
