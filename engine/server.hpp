// The server's layout: the base URL, the client folder URL, how a path is
// written into a URL, and the text of a signature file.
#pragma once

#include <string>
#include <string_view>

namespace updater {

// "{scheme}://{SERVER_ADDRESS}:{SERVER_PORT}/", nothing escaped.
std::string build_server_base_url();

// The base URL followed by the access key and "/".
std::string client_folder_url(std::string_view base_url, std::string_view access_key);

// Percent-encodes the UTF-8 bytes of a manifest path: letters, digits and
// "-._~/" stay, every other byte becomes "%XX" in uppercase hexadecimal.
// Throws Failure when the text is not well-formed UTF-8.
std::string encode_url_path(std::string_view path);

// The signature text of a signature file's body: ill-formed UTF-8 bytes
// dropped, then Unicode white space trimmed from both ends.
std::string signature_text(std::string_view body);

}  // namespace updater
