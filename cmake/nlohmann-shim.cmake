# Debian has no mingw-w64 nlohmann/json; the host's header-only copy serves, linked alone so no host header leaks in.
set(_shim ${CMAKE_BINARY_DIR}/nlohmann-shim)
if(NOT EXISTS ${_shim}/nlohmann/json.hpp)
  file(MAKE_DIRECTORY ${_shim})
  file(CREATE_LINK /usr/include/nlohmann ${_shim}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_shim})
unset(_shim)
