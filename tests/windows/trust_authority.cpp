// Adds a certificate authority (DER on standard input) to the Wine prefix's trusted
// roots, the current user's and the machine's, or takes it out again, as certutil
// -addstore / -delstore would on Windows.
// Usage: trust_authority add|remove <CA.der

#include <windows.h>
#include <wincrypt.h>

#include <fcntl.h>
#include <io.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool add = std::strcmp(argv[1], "add") == 0;
    static_cast<void>(_setmode(_fileno(stdin), _O_BINARY));
    std::vector<BYTE> der;
    for (int c = 0; (c = std::getchar()) != EOF;) der.push_back(static_cast<BYTE>(c));
    PCCERT_CONTEXT authority =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (authority == nullptr) {
        std::printf("not a certificate: error %lu\n", GetLastError());
        return 1;
    }
    int failures = 0;
    for (const DWORD location : std::array<DWORD, 2>{CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"ROOT");
        if (root == nullptr) {
            std::printf("cannot open the ROOT store %lx: error %lu\n", location, GetLastError());
            ++failures;
            continue;
        }
        if (add) {
            if (CertAddCertificateContextToStore(root, authority, CERT_STORE_ADD_REPLACE_EXISTING, nullptr) == 0) {
                std::printf("cannot add to the ROOT store %lx: error %lu\n", location, GetLastError());
                ++failures;
            }
        } else {
            PCCERT_CONTEXT found = nullptr;
            while ((found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, authority,
                                                       nullptr)) != nullptr)
                CertDeleteCertificateFromStore(found);
        }
        CertCloseStore(root, 0);
    }
    CertFreeCertificateContext(authority);
    if (failures == 0) std::puts(add ? "trusted" : "removed");
    return failures == 0 ? 0 : 1;
}
