// Adds a certificate authority (DER on standard input) to the Wine prefix's trusted
// roots, the current user's and the machine's, as certutil -addstore does on Windows.
// Usage: trust_authority <CA.der

#include <windows.h>
#include <wincrypt.h>

#include <fcntl.h>
#include <io.h>

#include <array>
#include <cstdio>
#include <vector>

int main() {
    static_cast<void>(_setmode(_fileno(stdin), _O_BINARY));
    std::vector<BYTE> der;
    for (int c = 0; (c = std::getchar()) != EOF;) der.push_back(static_cast<BYTE>(c));
    int failures = 0;
    for (const DWORD location : std::array<DWORD, 2>{CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"ROOT");
        if (root == nullptr ||
            CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr) == 0) {
            std::printf("cannot add to the ROOT store %lx: error %lu\n", location, GetLastError());
            ++failures;
        }
        if (root != nullptr) CertCloseStore(root, 0);
    }
    if (failures == 0) std::puts("trusted");
    return failures == 0 ? 0 : 1;
}
