#!/usr/bin/env python3
"""Trusts a certificate authority in one Wine prefix, for a test.

    WINEPREFIX=PREFIX python3 scripts/wine_trust_ca.py CA.pem

Writes the certificate into the prefix's registry, in the machine's ROOT
store (HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates),
where WinHTTP looks for trusted roots, and into nothing else: the host's
own store and every other prefix stay as they were. The store keeps each
certificate under its SHA-1 thumbprint as a serialized element whose one
property is the certificate itself. Run it while no program of the prefix
is running, or before its first start.
"""

import hashlib
import os
import ssl
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) != 2 or "WINEPREFIX" not in os.environ:
        sys.exit("usage: WINEPREFIX=PREFIX wine_trust_ca.py CA.pem")
    with open(sys.argv[1]) as source:
        der = ssl.PEM_cert_to_DER_cert(source.read())
    thumbprint = hashlib.sha1(der).hexdigest().upper()
    # CERT_CERT_PROP_ID (32), a version of 1, the length, the DER bytes.
    blob = (32).to_bytes(4, "little") + (1).to_bytes(4, "little") + len(der).to_bytes(4, "little") + der
    key = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + thumbprint
    text = "REGEDIT4\n\n[" + key + "]\n\"Blob\"=hex:" + ",".join(f"{b:02x}" for b in blob) + "\n"
    with tempfile.NamedTemporaryFile("w", suffix=".reg", delete=False) as reg:
        reg.write(text)
    try:
        subprocess.run(["wine", "regedit", "/S", reg.name], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        os.unlink(reg.name)
    print(thumbprint)


if __name__ == "__main__":
    main()
