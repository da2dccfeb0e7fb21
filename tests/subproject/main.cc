// SPDX-License-Identifier: Apache-2.0
#include <orvane/orvane.h>

// Exits 1 if the default client already reports an account, else 0.
int main() { return orvane::OrvaneAPI::client().hasAccount() ? 1 : 0; }
