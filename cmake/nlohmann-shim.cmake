# nlohmann/json is header-only. The cross build takes it from the build
# machine's /usr/include/nlohmann, through a folder that holds only that one
# link, so that no other header of the build machine is seen.
set(_shim ${CMAKE_BINARY_DIR}/nlohmann-shim)
if(NOT EXISTS ${_shim}/nlohmann/json.hpp)
  file(MAKE_DIRECTORY ${_shim})
  file(CREATE_LINK /usr/include/nlohmann ${_shim}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_shim})
unset(_shim)
