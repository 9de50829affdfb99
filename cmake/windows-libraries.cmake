# The libraries of the Windows build besides the system's own (WinHTTP,
# BCrypt): libgcrypt for Ed25519 and zlib, both linked statically, so that
# the executables need no DLL that Windows does not carry.
find_library(UPDATER_GCRYPT_LIBRARY NAMES libgcrypt.a REQUIRED)
find_library(UPDATER_GPG_ERROR_LIBRARY NAMES libgpg-error.a REQUIRED)
find_path(UPDATER_GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
add_library(Gcrypt::Gcrypt INTERFACE IMPORTED)
# libgpg-error reaches the sockets API; its DLL imports become ws2_32's.
set_target_properties(Gcrypt::Gcrypt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${UPDATER_GCRYPT_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES "${UPDATER_GCRYPT_LIBRARY};${UPDATER_GPG_ERROR_LIBRARY};ws2_32")

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
