// Authenticode signatures of Windows installers, made and checked by
// osslsigncode.  Secrets stay in files: the child gets the key's and the
// password file's paths, never their contents, and no message quotes them.
#pragma once

#include <string>

struct SIGN_OPTIONS {
    std::string certificate;   // PEM or DER certificate chain file
    std::string key;           // private key file
    std::string passwordFile;  // the key's password, first line of a file; may be empty
    std::string timestampUrl;  // RFC 3161 time-stamp server; empty: no network at all
    bool Wanted() const
    {
        return !certificate.empty() || !key.empty() || !passwordFile.empty() || !timestampUrl.empty();
    }
};

// Checks the options before anything is packed: both files given and
// readable, osslsigncode present.
bool CheckSignOptions(const SIGN_OPTIONS& options, std::string* error);

// Signs the finished installer `input` into `output` (written under a
// temporary name and renamed, so it appears whole or not at all).
bool SignInstaller(const SIGN_OPTIONS& options, const std::string& input, const std::string& output,
                   std::string* error);

// Whether a PE image carries a certificate table (an Authenticode signature).
bool HasSignature(const std::string& path);

struct SIGNATURE_CHECK {
    bool sound = false;
    std::string signer;  // subject of the signing certificate
    std::string detail;  // why it is not sound
};

// Verifies the signature of a signed PE image; caFile names the trusted
// roots (empty: the system's).  False when osslsigncode cannot be run.
bool VerifySignature(const std::string& path, const std::string& caFile, SIGNATURE_CHECK* check, std::string* error);
