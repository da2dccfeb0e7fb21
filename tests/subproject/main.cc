#include <orvane/orvane.h>

int main() { return orvane::OrvaneAPI::client().hasAccount() ? 1 : 0; }
