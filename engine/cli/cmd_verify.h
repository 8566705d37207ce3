#pragma once

#include "cli/command.h"

namespace tvn {

// verify <archive-dir> [--full] [--hash-list <file> [--algorithm sha256|sha1|md5]]
//        [--require-signature] [--require-trusted-signature] [--trusted <fp>]...
//        [--history <file>]
// Verifies the archive (runVerify), applies the signature requirements (an invalid
// signature always fails) and compares a provider's hash listing. Returns 2 when
// the listing shows differing or missing files, else 0; a failed verification is
// reported (history record, porcelain result) and thrown again.
int cmdVerify(const Words& words);

// health <archive-dir> [--full] [--history <file>]
// Prints what the archive is, verifies it and grades it: 0 ok, 1 warn (status not
// complete, partial file list, zero-filled read errors, no PAR2 set checked), 2
// fail (the verification failed; reported, not thrown).
int cmdHealth(const Words& words);

}  // namespace tvn
