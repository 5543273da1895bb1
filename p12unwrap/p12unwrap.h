#pragma once
// p12unwrap: takes the password off a client-certificate bundle (PKCS#12),
// prints a summary of its certificate for the configuration scripts and
// writes key, certificate and CA certificates as files named after the
// bundle's index. Standalone: nothing here is shared with the upgrader.
#include <openssl/asn1.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

namespace qv::p12unwrap {

// Whole program: argv[1] bundle path, argv[2] output directory, argv[3]
// password (only when exactly three arguments are given). Writes the summary
// protocol to standard output and details of failures to standard error.
// Overwrites argv[3] in place once it has been read. Returns the exit status:
// 0 on success and when the bundle name carries no index, 1 otherwise (an
// output file or standard output that could not be written included).
[[nodiscard]] int Run(int argc, char** argv);

// Seconds since 1970 (UTC) of an ASN.1 UTCTime (type 23) or, for any other
// type, GeneralizedTime: YYMMDDhhmm / YYYYMMDDhhmm, optional ss with an
// ignored fraction, then "Z" or a +hhmm/-hhmm offset. Computed from the
// fields in 64-bit arithmetic, so it does not depend on the time zone of the
// process or on the width of time_t. Returns 0 for a null, too short or too
// long text, a non-digit field or a missing or unknown zone designator.
[[nodiscard]] int64_t get_time_from_ASN1(const ASN1_TIME* time);

enum class CommonNameResult {
  kFound,    // *common holds the name
  kMissing,  // the subject has no common name entry
  kEmpty,    // the entry exists but nothing is left before the first "/"
};

// Common name of `subject` as the one-line subject form shows it (values
// there escape "/" and "+" with a backslash; those two escapes are undone),
// cut at its first "/": "gw/primary" gives "gw", "a+b" stays "a+b". The
// first common name entry counts, wherever it stands in the name and
// however long the subject is. *common is only written for kFound.
[[nodiscard]] CommonNameResult FindCommonName(const X509_NAME* subject, std::string* common);

enum class RewriteResult {
  kOk,
  kPasswordReplacement,  // a part of the bundle cannot be carried over without the password
  kCannotOpen,           // the bundle cannot be replaced (not writable, no new file beside it)
  kWriteFailed,          // encoding, writing, flushing or renaming failed
};

// Replaces the file at `path` (through symbolic links, its target) with
// `p12` protected by the empty password instead of `password`. Nothing is
// lost: every safe and bag keeps its place and its attributes, whatever was
// encrypted is encrypted again by the same scheme, cipher, key derivation,
// iteration count and salt length, and the integrity check (MAC) keeps its
// digest, iteration count and salt length, or stays absent. The new bundle
// goes to a file beside the original, is flushed to storage and renamed
// over it, keeping the original's owner (when the caller may) and
// permission bits. On any failure - kPasswordReplacement when a part cannot
// be carried over (it does not open with `password`, or its scheme cannot be
// produced again) - the original stays as it was and no new file is left;
// `reason` holds a short explanation for the operator. `p12` is modified.
[[nodiscard]] RewriteResult RewriteBundleWithoutPassword(const std::string& path, PKCS12* p12,
                                                         const std::string& password,
                                                         std::string& reason);

// Releases OpenSSL's error state and configuration modules. Safe to call
// more than once.
void cleanup();

// Prints the failure marker "0" and calls cleanup().
void result_on_error();

}  // namespace qv::p12unwrap
