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
// Keys. createRandomKey() makes a P-256 pair on the token (CKM_EC_KEY_PAIR_GEN): both halves
// token objects; the private half private, sensitive, not extractable, for signing only.
// The pair starts with a fresh random CKA_ID and the creation tag as CKA_LABEL; itemAdd()
// files it by setting CKA_ID (the tag's bytes) and CKA_LABEL (the tag) on both objects.
// itemCopyMatching() finds the private key by CKA_ID and reads the public point from the
// public object's CKA_EC_POINT; itemDelete() destroys every object with that CKA_ID.
//
// Signing checks the algorithm and the digest, asks the user check (kSignPrompt), then signs
// the digest with CKM_ECDSA and turns the token's r || s into DER.
//
// The PIN. Anything that touches private objects logs the token in first, once per process
// (again only after the token forgot it). The PIN comes from the PinProvider, goes straight
// to C_Login and is cleared; it is never logged, stored or kept. A token with a PIN pad
// (CKF_PROTECTED_AUTHENTICATION_PATH) logs in without asking the provider.
//
// Errors: token faults as <orvane/platform.h> lists them (domain kKeyTokenErrorDomain);
// a key that vanished from the token is not found (errSecItemNotFound), and a key whose
// object vanished between lookup and signature fails to sign with
// Error{"KeyLayer", errSecItemNotFound, "The device key is missing"}. Each fault that is not
// the owner's doing also writes one platform log line naming the module's reason.

#include "orvane/platform.h"
