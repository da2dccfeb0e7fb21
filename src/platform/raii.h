// SPDX-License-Identifier: Apache-2.0
#pragma once
// Owning pointers for the C libraries the library talks to: one deleter per C type, so a
// handle is released on every path out of a function without a cleanup label.
//
//   EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
//   if (!key) return opensslError("key generation");

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sqlite3.h>

#include <memory>

namespace orvane {

template <auto Free>
struct FreeWith {
  void operator()(auto* p) const { Free(p); }
};

// OPENSSL_free is a macro; this gives it an address.
inline void opensslFree(void* p) { OPENSSL_free(p); }

// OpenSSL
using EvpPkey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, FreeWith<ECDSA_SIG_free>>;
using BigNum = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using OsslParamBld = std::unique_ptr<OSSL_PARAM_BLD, FreeWith<OSSL_PARAM_BLD_free>>;
using OsslParams = std::unique_ptr<OSSL_PARAM, FreeWith<OSSL_PARAM_free>>;
using OpensslBuffer = std::unique_ptr<unsigned char, FreeWith<opensslFree>>;

// libcurl
using CurlEasy = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using CurlMulti = std::unique_ptr<CURLM, FreeWith<curl_multi_cleanup>>;
using CurlUrl = std::unique_ptr<CURLU, FreeWith<curl_url_cleanup>>;
using CurlSlist = std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>>;
using CurlText = std::unique_ptr<char, FreeWith<curl_free>>;

// sqlite3. close_v2 defers the close until the last statement is finalized, so the
// order in which a connection and its statements are destroyed does not matter.
using SqliteDb = std::unique_ptr<sqlite3, FreeWith<sqlite3_close_v2>>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, FreeWith<sqlite3_finalize>>;

}  // namespace orvane
